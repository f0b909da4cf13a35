#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive_builder.h"
#include "deflate/inflate_detail.h"
#include "deflate/zlib_deflate.h"

#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#define CKPT_ADDRESS_LIMIT_TESTS 1
#endif

namespace ckpt {

namespace {

using test_archive::deflate_with;

const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string text(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += "vertex " + std::to_string(rng() % 1000) + " ";
  s.resize(n);
  return s;
}
std::string noise(std::size_t n, unsigned seed = 2) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Wrapper {
  const char* name;
  int window_bits;
};
const Wrapper kWrappers[] = {{"raw", -15}, {"zlib", 15}, {"gzip", 31}};

TEST(Inflate, DecodesEveryWrapperWithAnyHint) {
  const std::string contents[] = {"", "x", text(70000), noise(20000), std::string(300000, '\0')};
  for (const Wrapper& w : kWrappers) {
    for (const std::string& content : contents) {
      const std::string packed = deflate_with(content, w.window_bits);
      const std::uint32_t exact = static_cast<std::uint32_t>(content.size());
      for (const std::uint32_t hint : {0u, 1u, exact, exact + 1, exact / 2, 0xFFFFFFFFu}) {
        Bytes out;
        ASSERT_TRUE(inflate_bytes(bytes_of(packed), packed.size(), out, hint))
            << w.name << " size " << content.size() << " hint " << hint;
        EXPECT_EQ(str(out), content) << w.name << " hint " << hint;
      }
    }
  }
}

TEST(Inflate, StreamBoundaries) {
  const std::string content = text(5000);
  for (const Wrapper& w : kWrappers) {
    const std::string packed = deflate_with(content, w.window_bits);
    Bytes out;
    const std::string trailing = packed + "trailing garbage \x01\x02\x03";
    ASSERT_TRUE(inflate_bytes(bytes_of(trailing), trailing.size(), out, 0)) << w.name;
    EXPECT_EQ(str(out), content) << w.name << ": bytes after the stream are ignored";

    for (const std::size_t keep : {std::size_t{1}, std::size_t{2}, packed.size() / 2,
                                   packed.size() - 1}) {
      EXPECT_FALSE(inflate_bytes(bytes_of(packed), keep, out, 0))
          << w.name << " cut to " << keep << " bytes";
    }

    std::string bad_check = packed;
    bad_check[bad_check.size() - (w.window_bits == 31 ? 8 : 1)] ^= 0x55;
    if (w.window_bits != -15) {
      EXPECT_FALSE(inflate_bytes(bytes_of(bad_check), bad_check.size(), out, 0))
          << w.name << ": checksum mismatch";
    }
  }

  Bytes out;
  EXPECT_FALSE(inflate_bytes(nullptr, 0, out, 0)) << "empty input";
  EXPECT_FALSE(inflate_bytes(nullptr, 0, out, 1000)) << "empty input with a hint";
  const std::string junk = "this is not deflate data at all";
  EXPECT_FALSE(inflate_bytes(bytes_of(junk), junk.size(), out, 0)) << "junk";

  const std::string two = test_archive::gzip_compress("first member") +
                          test_archive::gzip_compress("second member");
  ASSERT_TRUE(inflate_bytes(bytes_of(two), two.size(), out, 0));
  EXPECT_EQ(str(out), "first member") << "only the first gzip member";
}

// A raw stream whose first bytes also pass the zlib header check: the first
// attempt decodes a stored block of garbage and writes more than the true
// content before it runs out of input; the second attempt must start over.
std::string raw_stream_with_zlib_looking_header(std::string& content) {
  std::string first(0x0801, 'a');  // stored block, LEN 0x0801
  first[0] = 0x01;                 // read by the zlib attempt as its NLEN
  first[1] = 0x08;
  const std::string second = noise(3000, 7);
  content = first + second;
  std::string s("\x78\x01\x08\xFE\xF7", 5);  // 0x7801 % 31 == 0
  s += first;
  s += '\x01';  // final stored block
  s += static_cast<char>(second.size() & 0xFF);
  s += static_cast<char>(second.size() >> 8);
  s += static_cast<char>(~second.size() & 0xFF);
  s += static_cast<char>((~second.size() >> 8) & 0xFF);
  s += second;
  return s;
}

TEST(Inflate, SecondAttemptStartsOver) {
  std::string content;
  const std::string packed = raw_stream_with_zlib_looking_header(content);
  Bytes out;
  ASSERT_TRUE(inflate_bytes(bytes_of(packed), packed.size(), out,
                            static_cast<std::uint32_t>(content.size())));
  EXPECT_EQ(str(out), content);

  // The first attempt spills past a region of the exact size; that must not
  // be taken for "too small".
  std::vector<std::uint8_t> region(content.size());
  std::size_t produced = 0;
  ASSERT_EQ(inflate_into(bytes_of(packed), packed.size(), region.data(), region.size(), &produced),
            InflateResult::ok);
  EXPECT_EQ(produced, content.size());
  EXPECT_EQ(std::string(region.begin(), region.end()), content);
}

// Deflate streams written bit by bit, for inputs no encoder produces.
class BitWriter {
 public:
  void bits(unsigned value, int count) {  // least significant bit first
    for (int i = 0; i < count; ++i) {
      acc_ |= ((value >> i) & 1u) << used_;
      if (++used_ == 8) flush_byte();
    }
  }
  void code(unsigned codeword, int length) {  // Huffman codes: most significant bit first
    for (int i = length - 1; i >= 0; --i) bits((codeword >> i) & 1u, 1);
  }
  std::string finish() {
    if (used_ != 0) flush_byte();
    return out_;
  }

 private:
  void flush_byte() {
    out_ += static_cast<char>(acc_);
    acc_ = 0;
    used_ = 0;
  }
  std::string out_;
  unsigned acc_ = 0;
  int used_ = 0;
};

// Canonical codewords for a list of code lengths (0: no codeword).
std::vector<unsigned> canonical_codes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (const int l : lengths) ++count[l];
  count[0] = 0;
  unsigned next[16] = {};
  unsigned code = 0;
  for (int l = 1; l < 16; ++l) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  std::vector<unsigned> codes(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  }
  return codes;
}

void fixed_symbol(BitWriter& w, unsigned sym) {
  if (sym < 144) w.code(0x30 + sym, 8);
  else if (sym < 256) w.code(0x190 + sym - 144, 9);
  else if (sym < 280) w.code(sym - 256, 7);
  else w.code(0xC0 + sym - 280, 8);
}

// A final dynamic block header: HLIT, HDIST, a complete precode (symbols 0
// to 12 four bits long, 13 to 18 five) and the code lengths given as
// precode symbols, each with its extra bits.
struct LengthSymbol {
  unsigned sym;
  unsigned extra = 0;
};
void dynamic_header(BitWriter& w, unsigned hlit, unsigned hdist,
                    const std::vector<LengthSymbol>& lengths) {
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<int> pre(19);
  for (int s = 0; s < 19; ++s) pre[s] = s <= 12 ? 4 : 5;
  const std::vector<unsigned> pre_codes = canonical_codes(pre);
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(hlit, 5);
  w.bits(hdist, 5);
  w.bits(15, 4);  // all 19 precode lengths
  for (const int s : order) w.bits(static_cast<unsigned>(pre[s]), 3);
  for (const LengthSymbol& l : lengths) {
    w.code(pre_codes[l.sym], pre[l.sym]);
    if (l.sym == 16) w.bits(l.extra, 2);
    if (l.sym == 17) w.bits(l.extra, 3);
    if (l.sym == 18) w.bits(l.extra, 7);
  }
}

// Code lengths for 257 literal/length symbols and `dist` distance codes:
// 'a' (97) and each symbol in `more` one or two bits long as listed, the
// rest absent. Runs of zeros use symbol 18 (11 to 138 zeros).
std::vector<LengthSymbol> sparse_lengths(const std::vector<std::pair<unsigned, unsigned>>& used,
                                         std::size_t total) {
  std::vector<unsigned> lens(total, 0);
  for (const auto& u : used) lens[u.first] = u.second;
  std::vector<LengthSymbol> out;
  for (std::size_t i = 0; i < total;) {
    std::size_t run = 0;
    while (i + run < total && lens[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      out.push_back({18, static_cast<unsigned>(run - 11)});
      i += run;
    } else {
      out.push_back({lens[i]});
      ++i;
    }
  }
  return out;
}

// Streams that zlib rejects but a more lenient decoder (one that maps the
// reserved symbols to lengths and distances, or accepts headers zlib
// refuses) decodes. Decoding them must fail, whatever the hint: a faster
// decoder behind inflate_bytes may only ever agree with zlib.
TEST(Inflate, RejectsWhatOnlyALenientDecoderAccepts) {
  struct Case {
    const char* what;
    std::string stream;
    std::uint32_t lenient_size;  // what the lenient decoder produces
  };
  std::vector<Case> cases;
  for (const unsigned sym : {286u, 287u}) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_symbol(w, 'a');
    fixed_symbol(w, sym);
    w.code(0, 5);
    fixed_symbol(w, 256);
    cases.push_back({sym == 286 ? "fixed code, length symbol 286" : "fixed code, length symbol 287",
                     w.finish(), 259});
  }
  for (const unsigned dist : {30u, 31u}) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (int i = 0; i < 200; ++i) fixed_symbol(w, 'a' + i % 26);
    for (int i = 0; i < 150; ++i) {
      fixed_symbol(w, 285);
      w.code(0, 5);
    }
    fixed_symbol(w, 257);
    w.code(dist, 5);
    w.bits(0, 13);
    fixed_symbol(w, 256);
    cases.push_back({dist == 30 ? "fixed code, distance symbol 30" : "fixed code, distance symbol 31",
                     w.finish(), 200 + 150 * 258 + 3});
  }
  {
    // 288 literal/length and 32 distance codes: a complete code for each,
    // but more symbols than the format has.
    std::vector<LengthSymbol> lens;
    for (int i = 0; i < 288; ++i) lens.push_back({i < 144 ? 8u : i < 256 ? 9u : i < 280 ? 7u : 8u});
    for (int i = 0; i < 32; ++i) lens.push_back({5});
    BitWriter w;
    dynamic_header(w, 31, 31, lens);
    fixed_symbol(w, 'a');
    fixed_symbol(w, 256);
    cases.push_back({"288 literal/length and 32 distance codes", w.finish(), 1});
  }
  {
    // 'a' and end of block one bit each; the repeat that gives the one
    // distance code its length runs two lengths past the end of the lists.
    std::vector<LengthSymbol> lens = sparse_lengths({{97, 1}, {256, 1}}, 257);
    lens.push_back({16, 0});
    BitWriter w;
    dynamic_header(w, 0, 0, lens);
    w.code(0, 1);  // 'a'
    w.code(1, 1);  // end of block
    cases.push_back({"a repeat past the last code length", w.finish(), 1});
  }
  {
    // No distance code at all, yet a match.
    BitWriter w;
    dynamic_header(w, 1, 0, sparse_lengths({{97, 1}, {256, 2}, {257, 2}, {258, 0}}, 259));
    w.code(0, 1);  // 'a'
    w.code(3, 2);  // length 3
    w.code(0, 1);  // a distance from an empty code
    w.code(2, 2);  // end of block
    cases.push_back({"a match without distance codes", w.finish(), 4});
  }
  {
    // One distance code of one bit: only the codeword 0 exists.
    BitWriter w;
    dynamic_header(w, 1, 0, sparse_lengths({{97, 1}, {256, 2}, {257, 2}, {258, 1}}, 259));
    w.code(0, 1);
    w.code(3, 2);
    w.code(1, 1);  // the codeword a lone one-bit code lacks
    w.code(2, 2);
    cases.push_back({"the missing codeword of a one-code distance set", w.finish(), 4});
  }
  {
    // The same stream with the codeword that exists decodes: the
    // construction itself is sound.
    BitWriter w;
    dynamic_header(w, 1, 0, sparse_lengths({{97, 1}, {256, 2}, {257, 2}, {258, 1}}, 259));
    w.code(0, 1);
    w.code(3, 2);
    w.code(0, 1);
    w.code(2, 2);
    const std::string sound = w.finish();
    Bytes out;
    ASSERT_TRUE(inflate_bytes(bytes_of(sound), sound.size(), out, 4));
    EXPECT_EQ(str(out), "aaaa");
  }
  for (const Case& c : cases) {
    for (const std::uint32_t hint : {0u, c.lenient_size, c.lenient_size + 1, 1u << 20}) {
      Bytes out;
      EXPECT_FALSE(inflate_bytes(bytes_of(c.stream), c.stream.size(), out, hint))
          << c.what << ", hint " << hint;
      std::vector<std::uint8_t> region(std::max<std::uint32_t>(hint, 1));
      std::size_t produced = 0;
      EXPECT_EQ(inflate_into(bytes_of(c.stream), c.stream.size(), region.data(), hint, &produced),
                InflateResult::failed)
          << c.what << ", region of " << hint;
    }
  }
}

TEST(Inflate, FirstBufferIsBoundedByWhatTheInputCanHold) {
  // A forged hint is not trusted beyond what deflate can expand to.
  EXPECT_LE(inflate_initial_capacity(100, 0xFFFFFFFFu), 1u << 20);
  EXPECT_LE(inflate_initial_capacity(0, 0xFFFFFFFFu), 1u << 20);
  EXPECT_GE(inflate_initial_capacity(100, 0xFFFFFFFFu), 100u * 1032);
  // A plausible hint is taken as it is, 3x the input stands in for none.
  EXPECT_EQ(inflate_initial_capacity(1000, 500000), 500000u);
  EXPECT_EQ(inflate_initial_capacity(100000, 0), 300000u);
  EXPECT_EQ(inflate_initial_capacity(10, 0), 1024u);
  EXPECT_EQ(inflate_initial_capacity(10, 5), 1024u);
  // Never more than the largest allowed output.
  EXPECT_EQ(inflate_initial_capacity(std::size_t{1} << 40, 0), 0xFFFFFFFFu);

  const std::string packed = test_archive::raw_deflate("small content");
  Bytes out;
  ASSERT_TRUE(inflate_bytes(bytes_of(packed), packed.size(), out, 0xFFFFFFFFu));
  EXPECT_EQ(str(out), "small content");
  EXPECT_LE(out.capacity(), 1u << 20) << "forged hint allocated its size";
}

TEST(Inflate, ExactHintFillsOneBuffer) {
  const std::string content = text(1 << 20);
  for (const Wrapper& w : kWrappers) {
    const std::string packed = deflate_with(content, w.window_bits);
    Bytes out;
    ASSERT_TRUE(inflate_bytes(bytes_of(packed), packed.size(), out,
                              static_cast<std::uint32_t>(content.size())));
    EXPECT_EQ(out.size(), content.size());
    EXPECT_EQ(out.capacity(), content.size()) << w.name << ": the buffer was regrown";
  }
}

TEST(Inflate, GrowsFarBeyondTheFirstBuffer) {
  // 16 MiB of zeros deflate to about 16 KiB, so the hint-free first buffer
  // (3x the input) is doubled many times.
  const std::string content(16u << 20, '\0');
  const std::string packed = test_archive::raw_deflate(content, 9);
  Bytes out;
  ASSERT_TRUE(inflate_bytes(bytes_of(packed), packed.size(), out, 0));
  EXPECT_EQ(out.size(), content.size());
  EXPECT_EQ(str(out), content);
}

TEST(Inflate, OutputLimitAndChunking) {
  const std::string content = text(40000, 9);
  for (const Wrapper& w : kWrappers) {
    const std::string packed = deflate_with(content, w.window_bits);
    const std::uint64_t size = content.size();
    struct Case {
      std::uint64_t max_output;
      std::size_t chunk;
      std::uint32_t hint;
      bool ok;
    } cases[] = {
        {size, 0, 0, true},        {size, 0, 40000, true},   {size - 1, 0, 0, false},
        {size - 1, 0, 40000, false}, {100, 0, 0, false},       {size, 1, 0, true},
        {size, 7, 0, true},        {size - 1, 7, 0, false},  {size, 4096, 1, true},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(w.name) + " limit " + std::to_string(c.max_output) +
                               " chunk " + std::to_string(c.chunk) + " hint " +
                               std::to_string(c.hint);
      Bytes out;
      EXPECT_EQ(deflate_detail::inflate_bytes_with(bytes_of(packed), packed.size(), out, c.hint,
                                                   c.max_output, c.chunk),
                c.ok)
          << what;
      if (c.ok) {
        EXPECT_EQ(str(out), content) << what;
      } else {
        EXPECT_LE(out.capacity(), c.max_output) << what;
      }

      // A region larger than the output does not lift the limit.
      std::vector<std::uint8_t> region(content.size() + 100);
      std::size_t produced = 0;
      const InflateResult r = deflate_detail::inflate_into_with(
          bytes_of(packed), packed.size(), region.data(), region.size(), &produced, c.max_output,
          c.chunk);
      EXPECT_EQ(r, c.ok ? InflateResult::ok : InflateResult::failed) << what;
      if (c.ok) {
        EXPECT_EQ(std::string(region.begin(), region.begin() + produced), content) << what;
      }
      // A region too small: the full length is still learnt, within the limit.
      if (c.ok) {
        const InflateResult small = deflate_detail::inflate_into_with(
            bytes_of(packed), packed.size(), region.data(), 1000, &produced, c.max_output,
            c.chunk);
        EXPECT_EQ(small, InflateResult::too_small) << what;
        EXPECT_EQ(produced, content.size()) << what;
      }
    }
  }
}

TEST(Inflate, IntoFixedRegion) {
  const std::string content = text(10000, 3);
  const std::string packed = test_archive::raw_deflate(content);
  const std::string empty = test_archive::zlib_compress("");
  const std::string truncated = packed.substr(0, packed.size() - 3);
  struct Case {
    const char* what;
    const std::string* input;
    std::size_t capacity;
    InflateResult result;
    std::size_t produced;
  } cases[] = {
      {"room to spare", &packed, 20000, InflateResult::ok, content.size()},
      {"exact room", &packed, content.size(), InflateResult::ok, content.size()},
      {"one byte short", &packed, content.size() - 1, InflateResult::too_small, content.size()},
      {"no room", &packed, 0, InflateResult::too_small, content.size()},
      {"empty content, no room", &empty, 0, InflateResult::ok, 0},
      {"truncated, room to spare", &truncated, 20000, InflateResult::failed, 0},
      {"truncated and too small", &truncated, 100, InflateResult::failed, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> region(c.capacity + 1, 0xEE);
    std::size_t produced = 12345;
    EXPECT_EQ(inflate_into(bytes_of(*c.input), c.input->size(), region.data(), c.capacity,
                           &produced),
              c.result)
        << c.what;
    EXPECT_EQ(produced, c.produced) << c.what;
    EXPECT_EQ(region[c.capacity], 0xEE) << c.what << ": wrote past the region";
    if (c.result == InflateResult::ok) {
      EXPECT_EQ(std::string(region.begin(), region.begin() + produced),
                content.substr(0, produced))
          << c.what;
    }
  }
  std::size_t produced = 1;
  EXPECT_EQ(inflate_into(bytes_of(packed), packed.size(), nullptr, 0, &produced),
            InflateResult::too_small);
  EXPECT_EQ(produced, content.size());
  EXPECT_EQ(inflate_into(nullptr, 0, nullptr, 0, &produced), InflateResult::failed);
}

#ifdef CKPT_ADDRESS_LIMIT_TESTS
// Runs `work` in a child process whose address space may grow by `room`
// bytes only, so that a large allocation fails there; the child's exit
// status, or -1 when it did not exit.
int run_with_address_room(std::size_t room, const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Earlier tests may have raised the allocator's mmap threshold and left
    // free heap behind, where a large buffer would then fit without growing
    // the address space: fix the threshold and hand free memory back first.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + room;
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(90);
    _exit(work());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Heap bytes in use; zlib's stream state and window live there.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Calls `attempt` (which must throw std::bad_alloc) several times: 0 when
// it threw every time and the heap is back where it was, so every zlib
// stream was ended on the way out; 1 when it did not throw, 2 on a leak.
int throws_without_leaking(const std::function<void()>& attempt) {
  auto once = [&] {
    try {
      attempt();
    } catch (const std::bad_alloc&) {
      return true;
    }
    return false;
  };
  if (!once()) return 1;  // also settles the allocator's own bookkeeping
  const std::size_t before = heap_in_use();
  for (int i = 0; i < 20; ++i) {
    if (!once()) return 1;
  }
  // One leaked stream alone holds more than this (inflate: state and a
  // 32 KiB window; deflate: about 256 KiB).
  return heap_in_use() <= before + 16 * 1024 ? 0 : 2;
}

// When growing the output throws, the inflate stream is ended all the same
// (it leaked before), and so is the deflate stream when its output buffer
// cannot be had.
TEST(ZlibStreams, EndedWhenAnAllocationThrows) {
  // Each buffer that must fail is one allocation larger than the 64 MiB heaps
  // the allocator keeps for other threads, where a smaller one could be
  // served from space an earlier test reserved.
  const std::string input(80u << 20, '\0');
  const std::string packed = deflate_with(input, -15, 9);
  ASSERT_LT(packed.size(), 100000u);
  const std::size_t room = 8u << 20;
  EXPECT_EQ(run_with_address_room(room, [&] {
              return throws_without_leaking([&] {
                Bytes out;
                inflate_bytes(bytes_of(packed), packed.size(), out, 0);
              });
            }),
            0)
      << "inflate_bytes";
  for (const DeflateSettings settings : {DeflateSettings{1, -15, 8, 0}, DeflateSettings{9, 15, 8, 0}}) {
    EXPECT_EQ(run_with_address_room(room, [&] {
                return throws_without_leaking([&] {
                  Bytes out;
                  deflate_whole(ByteView{bytes_of(input), input.size()}, settings, UINT64_MAX, out);
                });
              }),
              0)
        << "deflate_whole level " << settings.level;
  }
}
#endif

}  // namespace
}  // namespace ckpt

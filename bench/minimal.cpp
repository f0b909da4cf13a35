// The benchmark's reference program: only the library work that the delta
// format needs, with no code of the extension, so that the extension's own
// overhead shows as a ratio against it.
//
//   minimal create BASE TARGET DELTA [--workers N] [--no-sync]
//   minimal apply BASE DELTA OUT [--no-sync]
//   minimal fingerprint FILE
//   minimal extract FILE OUT          (writes the uncompressed "model.dat")
//
// Every mode prints one line of key=value figures on stdout: phase times in
// seconds, sizes in bytes, and peak_rss_kb (the process's high-water mark).
// The fingerprint mode prints the hex digest first, on its own line.
//
// Buffers come from malloc and are filled by the code that sized them; pages
// of an output bound that are never written are never resident. Files are
// written like the extension writes them: a temporary file beside the target,
// flushed to disk, renamed over it (--no-sync leaves out the flush).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Creates and applies deltas between two model files, each 69 leading bytes followed by a ZIP
// archive, and can also hash or extract the main entry. walk indexes an archive as views into the
// file's buffer, and content_of yields the main entry's uncompressed bytes, which serve as the
// zstd prefix on both sides. run_create writes an 8-byte head, a deflated JSON manifest and a zstd
// frame; run_apply reads them in that order and rebuilds the archive around the decoded content.
// Views own nothing, so before a file's buffer is dropped its views must be cleared or copied.
// Errors end the process through fail or zcheck.
constexpr std::size_t kPreamble = 69;
const std::string kMain = "model.dat";

// --- plain buffers ---------------------------------------------------------

struct Buf {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Buf() = default;
  explicit Buf(std::size_t n) : data(static_cast<std::uint8_t*>(std::malloc(n ? n : 1))), size(n) {
    if (!data) {
      std::fprintf(stderr, "minimal: out of memory\n");
      std::exit(3);
    }
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  Buf(Buf&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr, o.size = 0; }
  // Swapping hands the old block to the right-hand side. In `file = Buf()` that is a temporary, so
  // the old block is freed at the end of the statement; the memory figures rely on this.
  Buf& operator=(Buf&& o) noexcept {
    std::swap(data, o.data);
    std::swap(size, o.size);
    return *this;
  }
  ~Buf() { std::free(data); }
};

// A borrowed range of bytes. Whatever it points into has to outlive it, or be copied first as
// own_views does.
struct View {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// std::exit does not unwind the stack, so buffers held by the callers are left to the system.
// Status 1 marks a failed run, 2 wrong usage and 3 a failed allocation.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "minimal: %s\n", what);
  std::exit(1);
}

std::uint32_t rd16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
// Reads byte by byte, so the address needs no alignment and the result is little-endian on any
// host. The top byte is widened to unsigned first, because shifting 0x80 or more by 24 would
// overflow an int.
std::uint32_t rd32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void wr32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The key includes its colon, as in "VmHWM:"; strtol then skips the blanks and stops before the
// unit. The result is -1 when the file cannot be opened or no line has the key.
long status_kb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) v = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return v;
}

// --- files ----------------------------------------------------------------

Buf read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) fail("cannot open input");
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot stat input");
  Buf b(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < b.size) {
    const ssize_t n = ::read(fd, b.data + got, b.size - got);
    if (n <= 0) fail("short read");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return b;
}

// Cleared by --no-sync while main parses the arguments, before any mode runs.
bool sync_writes = true;

// Writes the parts back to back, so a caller can join headers and payloads without copying them
// into one buffer. What the views point at must stay alive until this returns.
void write_file(const std::string& path, const std::vector<View>& parts) {
  // Lying in the same directory keeps the temporary file on the target's file system, which rename
  // needs. The process id keeps concurrent runs apart, and O_EXCL refuses a name already in use.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) fail("cannot create output");
  for (const View& v : parts) {
    std::size_t done = 0;
    while (done < v.size) {
      const ssize_t n = ::write(fd, v.data + done, v.size - done);
      if (n <= 0) fail("short write");
      done += static_cast<std::size_t>(n);
    }
  }
  // The flush comes before the rename, so that the final name does not come to stand for data that
  // has not reached the disk. close is checked too, since some file systems report a write error
  // only there.
  if (sync_writes && ::fsync(fd) != 0) fail("fsync failed");
  if (::close(fd) != 0) fail("close failed");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("rename failed");
}

// --- ZIP walk ---------------------------------------------------------------

struct Entry {
  std::string name;
  std::uint32_t method = 0, crc = 0, csize = 0, usize = 0;
  View local, central, payload;
};

// Owns the names and numbers but borrows the bytes. order keeps a repeated name each time it
// occurs, while entries holds one record for it.
struct Archive {
  View preamble;
  std::vector<std::string> order;
  std::map<std::string, Entry> entries;  // the last of a repeated name wins
};

// Offsets inside the archive count from the byte after the preamble, so all positions here are
// relative to zip. A damaged central directory ends the run, whereas a local header that is out of
// range merely leaves that entry's local and payload views empty.
Archive walk(const Buf& file) {
  if (file.size < kPreamble + 22) fail("not a model file");
  const std::uint8_t* zip = file.data + kPreamble;
  const std::size_t n = file.size - kPreamble;
  std::size_t eocd = n - 22;
  // The end record is 22 bytes plus a comment of at most 65535, so the backward search can stop
  // there. With n = 100000 it runs from 99978 down to 34443. The size test before the subtraction
  // keeps a small archive from wrapping below zero.
  const std::size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
  while (rd32(zip + eocd) != 0x06054B50) {
    if (eocd == lowest) fail("no end record");
    --eocd;
  }
  Archive a;
  a.preamble = {file.data, kPreamble};
  const std::size_t count = rd16(zip + eocd + 10);
  std::size_t p = rd32(zip + eocd + 16);
  for (std::size_t i = 0; i < count; ++i) {
    // The bound is tested first, so the signature is not read past the end. The second test below
    // covers the variable part, once the name, extra and comment lengths are known.
    if (p + 46 > n || rd32(zip + p) != 0x02014B50) fail("bad central directory");
    const std::size_t nl = rd16(zip + p + 28), el = rd16(zip + p + 30), cl = rd16(zip + p + 32);
    if (p + 46 + nl + el + cl > n) fail("bad central directory");
    Entry e;
    e.name.assign(reinterpret_cast<const char*>(zip + p + 46), nl);
    e.method = rd16(zip + p + 10);
    e.crc = rd32(zip + p + 16);
    e.csize = rd32(zip + p + 20);
    e.usize = rd32(zip + p + 24);
    e.central = {zip + p, 46 + nl + el + cl};
    const std::size_t lo = rd32(zip + p + 42);
    if (lo + 30 <= n && rd32(zip + lo) == 0x04034B50) {
      // The data's start has to be worked out from the local header's own name and extra lengths,
      // because the extra field there may differ in length from the one in the central directory.
      const std::size_t ll = 30 + rd16(zip + lo + 26) + rd16(zip + lo + 28);
      if (lo + ll <= n) {
        e.local = {zip + lo, ll};
        // The length comes from the central directory, since a local header may leave its size
        // fields zero when the sizes follow the data.
        if (lo + ll + e.csize <= n) e.payload = {zip + lo + ll, e.csize};
      }
    }
    p += e.central.size;
    a.order.push_back(e.name);
    a.entries[e.name] = e;
  }
  return a;
}

// The reference points into the archive's map. A missing main entry ends the run, so callers need
// not test for it.
const Entry& main_entry(const Archive& a) {
  const auto it = a.entries.find(kMain);
  if (it == a.entries.end()) fail("no model.dat");
  return it->second;
}

// The uncompressed "model.dat" content: a view into the file when stored,
// otherwise inflated into `owner`.
View content_of(const Entry& e, Buf& owner) {
  if (e.method == 0) return e.payload;
  owner = Buf(e.usize);
  z_stream zs{};
  // Negative window bits mean raw deflate, which is what ZIP entries hold, without zlib's header
  // and trailer.
  if (inflateInit2(&zs, -15) != Z_OK) fail("inflateInit2");
  zs.next_in = const_cast<Bytef*>(e.payload.data);
  zs.avail_in = static_cast<uInt>(e.payload.size);
  zs.next_out = owner.data;
  zs.avail_out = static_cast<uInt>(owner.size);
  const int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  // The output buffer is exactly the size the directory states, so a stream that wants more does
  // not reach its end, and one that gives less fails the count.
  if (rc != Z_STREAM_END || zs.total_out != e.usize) fail("inflate model.dat");
  return {owner.data, owner.size};
}

// --- small codecs -------------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four letters. A last single byte gives two letters and "==": 0x4D makes w =
// 0x4D0000, whose top two groups are 19 and 16, hence "TQ==". The 69-byte preamble divides by
// three and needs no padding.
void b64_append(std::string& out, View v) {
  std::size_t i = 0;
  for (; i + 3 <= v.size; i += 3) {
    const std::uint32_t w = (v.data[i] << 16) | (v.data[i + 1] << 8) | v.data[i + 2];
    out += kB64[w >> 18];
    out += kB64[(w >> 12) & 63];
    out += kB64[(w >> 6) & 63];
    out += kB64[w & 63];
  }
  if (i < v.size) {
    const std::uint32_t w = (v.data[i] << 16) | (i + 1 < v.size ? v.data[i + 1] << 8 : 0);
    out += kB64[w >> 18];
    out += kB64[(w >> 12) & 63];
    out += i + 1 < v.size ? kB64[(w >> 6) & 63] : '=';
    out += '=';
  }
}

// Characters outside the alphabet are skipped, padding included. For "TQ==" acc becomes 0x4D0 with
// 12 bits; the upper 8 give 0x4D and the 4 left over are dropped. Older bits shifted out of acc
// have already been written.
std::string b64_decode(const std::string& s) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const char* p = std::strchr(kB64, c);
    // strchr also matches the terminating zero of the table, so a zero character has to be ruled
    // out separately.
    if (c == '\0' || !p) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  // The character must be unsigned: as a signed char, the bytes of a UTF-8 name would be negative,
  // pass the test for control characters and be escaped. As it is they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Just enough JSON for the manifest: objects, arrays, strings, unsigned numbers.
struct Json {
  enum Kind { Null, Num, Str, Arr, Obj } kind = Null;
  std::uint64_t num = 0;
  std::string str;
  std::vector<Json> arr;
  std::vector<std::pair<std::string, Json>> obj;
  const Json* get(const char* key) const {
    for (const auto& kv : obj)
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
};

// Recursive descent over the range from p to end; each method leaves p just after what it has
// read. Malformed input ends the run through fail, so no error has to be passed back up.
struct JsonParser {
  const char* p;
  const char* end;
  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  // Returns the text with its escapes resolved, as UTF-8. The caller must stand on the opening
  // quote, and p ends up past the closing one.
  std::string string() {
    if (p >= end || *p != '"') fail("manifest: string expected");
    ++p;
    std::string s;
    while (p < end && *p != '"') {
      if (*p != '\\') {
        s += *p++;
        continue;
      }
      if (++p >= end) break;
      const char c = *p++;
      switch (c) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'u': {
          if (end - p < 4) fail("manifest: bad escape");
          // The four digits are copied out first, so that strtoul cannot read on into hex digits
          // that follow them in the text.
          std::uint32_t cp = static_cast<std::uint32_t>(std::strtoul(std::string(p, 4).c_str(), nullptr, 16));
          p += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const std::uint32_t lo = static_cast<std::uint32_t>(std::strtoul(std::string(p + 2, 4).c_str(), nullptr, 16));
            p += 6;
            // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          // Encodes the code point in one to four UTF-8 bytes. For example 0xE9 takes the second
          // case: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
          if (cp < 0x80) {
            s += static_cast<char>(cp);
          } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 63));
          } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 63));
            s += static_cast<char>(0x80 | (cp & 63));
          } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 63));
            s += static_cast<char>(0x80 | ((cp >> 6) & 63));
            s += static_cast<char>(0x80 | (cp & 63));
          }
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves after a
        // backslash.
        default: s += c;
      }
    }
    if (p >= end) fail("manifest: unterminated string");
    ++p;
    return s;
  }
  // Reads one value and stops behind it, calling itself for members and elements. The comma in
  // `return ++p, v` steps over the closing bracket before returning. Numbers are plain runs of
  // digits, with no sign, fraction or exponent.
  Json value() {
    ws();
    Json v;
    if (p >= end) fail("manifest: truncated");
    if (*p == '{') {
      v.kind = Json::Obj;
      ++p;
      ws();
      if (p < end && *p == '}') return ++p, v;
      for (;;) {
        ws();
        std::string k = string();
        ws();
        if (p >= end || *p++ != ':') fail("manifest: ':' expected");
        v.obj.emplace_back(std::move(k), value());
        ws();
        if (p < end && *p == ',') {
          ++p;
          continue;
        }
        if (p < end && *p == '}') return ++p, v;
        fail("manifest: bad object");
      }
    }
    if (*p == '[') {
      v.kind = Json::Arr;
      ++p;
      ws();
      if (p < end && *p == ']') return ++p, v;
      for (;;) {
        v.arr.push_back(value());
        ws();
        if (p < end && *p == ',') {
          ++p;
          continue;
        }
        if (p < end && *p == ']') return ++p, v;
        fail("manifest: bad array");
      }
    }
    if (*p == '"') {
      v.kind = Json::Str;
      v.str = string();
      return v;
    }
    if (*p >= '0' && *p <= '9') {
      v.kind = Json::Num;
      while (p < end && *p >= '0' && *p <= '9') v.num = v.num * 10 + static_cast<std::uint64_t>(*p++ - '0');
      return v;
    }
    fail("manifest: unexpected token");
  }
};

// --- frame settings -------------------------------------------------------------

int window_log_for(std::uint64_t base, std::uint64_t target) {
  int log = 27;
  while (log < 31 && (std::uint64_t{1} << log) < base + target) ++log;
  return log;
}

// Takes the raw return value of a zstd call; a value that is no error, such as a count of bytes
// left, passes through without effect.
void zcheck(std::size_t rc, const char* what) {
  if (ZSTD_isError(rc)) {
    std::fprintf(stderr, "minimal: %s: %s\n", what, ZSTD_getErrorName(rc));
    std::exit(1);
  }
}

// --- modes -----------------------------------------------------------------------

// The manifest, deflated at level 9: the target's order and its entries
// that the base lacks or holds with another CRC-32.
Buf make_manifest(const Archive& base, const Archive& target, std::size_t& manifest_size,
                  std::size_t& carried_stored) {
  std::string text = "{\"order\":[";
  for (std::size_t i = 0; i < target.order.size(); ++i) {
    if (i) text += ',';
    json_string(text, target.order[i]);
  }
  text += "],\"files\":{";
  bool first = true;
  carried_stored = 0;
  for (const auto& kv : target.entries) {
    const Entry& e = kv.second;
    // The main entry keeps its place in "order" but is not carried, because its content travels in
    // the zstd frame.
    if (e.name == kMain) continue;
    const auto b = base.entries.find(e.name);
    if (b != base.entries.end() && b->second.crc == e.crc) continue;
    if (!first) text += ',';
    first = false;
    json_string(text, e.name);
    text += ":{";
    // Keys are left out for empty views, and run_apply turns a missing key back into an empty
    // view. The key names have to agree with the ones it looks up.
    if (e.local.size) text += "\"hdr_l\":\"", b64_append(text, e.local), text += "\",";
    text += "\"hdr_c\":\"", b64_append(text, e.central), text += "\",";
    if (e.payload.size) text += "\"p\":\"", b64_append(text, e.payload), text += "\",";
    text += "\"m\":" + std::to_string(e.method) + ",\"c\":" + std::to_string(e.crc) +
            ",\"s\":" + std::to_string(e.csize) + ",\"u\":" + std::to_string(e.usize) + "}";
    carried_stored += e.payload.size;
  }
  text += "},\"h69\":\"";
  b64_append(text, target.preamble);
  text += "\"}";
  z_stream zs{};
  if (deflateInit(&zs, 9) != Z_OK) fail("deflateInit");
  // The bound is asked of the initialised stream, so it fits the chosen settings and one deflate
  // call with Z_FINISH can complete. This stream has the zlib wrapper, which run_apply expects
  // when it calls inflateInit.
  Buf manifest(deflateBound(&zs, static_cast<uLong>(text.size())));
  zs.next_in = reinterpret_cast<Bytef*>(&text[0]);
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = manifest.data;
  zs.avail_out = static_cast<uInt>(manifest.size);
  const int zrc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (zrc != Z_STREAM_END) fail("deflate manifest");
  manifest_size = zs.total_out;
  return manifest;
}

// Views into a file that is about to be freed: what the rest of the work
// needs of it (names and CRC-32s) is already owned by the Archive.
void forget_views(Archive& a) {
  a.preamble = {};
  for (auto& kv : a.entries) kv.second.local = kv.second.central = kv.second.payload = {};
}

// Each file is freed as soon as its content is inflated; the target's
// manifest is made before that, while its entries can still be read.
int run_create(const char* base_path, const char* target_path, const std::string& delta_path, int workers) {
  const auto t0 = Clock::now();
  Buf base_file = read_file(base_path);
  double t_read = since(t0);

  auto t1 = Clock::now();
  Archive base = walk(base_file);
  Buf base_owner, target_owner;
  const View base_content = content_of(main_entry(base), base_owner);
  // A stored base is used in place as the prefix, so its file has to stay. Otherwise the file goes
  // before the target is read, and the two need not be in memory together.
  if (main_entry(base).method != 0) {
    forget_views(base);
    base_file = Buf();
  }
  double t_inflate = since(t1);

  const auto t_target = Clock::now();
  Buf target_file = read_file(target_path);
  t_read += since(t_target);

  const auto t3 = Clock::now();
  Archive target = walk(target_file);
  std::size_t manifest_size = 0, carried_stored = 0;
  // Has to come before the target file is dropped below, since it copies header and payload bytes
  // out of it.
  const Buf manifest = make_manifest(base, target, manifest_size, carried_stored);
  const double t_manifest = since(t3);

  t1 = Clock::now();
  const View target_content = content_of(main_entry(target), target_owner);
  if (main_entry(target).method != 0) {
    forget_views(target);
    target_file = Buf();
  }
  t_inflate += since(t1);

  const long rss_before_frame = status_kb("VmRSS:");
  const auto t2 = Clock::now();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) fail("ZSTD_createCCtx");
  zcheck(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1), "level");
  // Long distance matching lets even level 1 find matches far back in the base, where its ordinary
  // tables would no longer reach.
  zcheck(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), "ldm");
  zcheck(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log_for(base_content.size, target_content.size)),
         "windowLog");
  zcheck(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "checksum");
  zcheck(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers), "nbWorkers");
  // Stating the size up front puts it in the frame header, where run_apply reads it to allocate
  // the output in one piece. It must equal the number of bytes fed in.
  zcheck(ZSTD_CCtx_setPledgedSrcSize(cctx, target_content.size), "pledged size");
  // The prefix is referenced, not copied, and holds for one frame, so the base content must live
  // until the loop ends. Raw content mode keeps zstd from taking a base that happens to begin like
  // a dictionary for one.
  zcheck(ZSTD_CCtx_refPrefix_advanced(cctx, base_content.data, base_content.size, ZSTD_dct_rawContent), "prefix");
  Buf frame(ZSTD_compressBound(target_content.size));
  ZSTD_inBuffer in{target_content.data, target_content.size, 0};
  ZSTD_outBuffer out{frame.data, frame.size, 0};
  // One call may return before the frame is complete, above all with workers; zero means that it
  // is finished and flushed. The test for a full buffer comes after that, so a frame that fills
  // the buffer exactly still counts.
  for (;;) {
    const std::size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    zcheck(left, "compress");
    if (left == 0) break;
    if (out.pos == out.size) fail("frame outgrew its bound");
  }
  ZSTD_freeCCtx(cctx);
  const std::size_t frame_size = out.pos;
  const double t_frame = since(t2);
  const long hwm_after_frame = status_kb("VmHWM:");
  base_owner = Buf();
  target_owner = Buf();

  const auto t4 = Clock::now();
  // The first four bytes spell the "NEV2" that run_apply checks, followed by the manifest's length
  // in little-endian order. A manifest of 1000 bytes thus puts the frame at offset 1008.
  std::uint8_t head[8] = {0x4E, 0x45, 0x56, 0x32};
  wr32(head + 4, static_cast<std::uint32_t>(manifest_size));
  write_file(delta_path, {{head, 8}, {manifest.data, manifest_size}, {frame.data, frame_size}});
  const double t_write = since(t4);

  std::printf(
      "mode=create workers=%d read=%.3f inflate=%.3f frame=%.3f manifest=%.3f write=%.3f total=%.3f "
      "frame_bytes=%zu manifest_bytes=%zu delta_bytes=%zu carried_stored=%zu rss_before_frame_kb=%ld "
      "hwm_after_frame_kb=%ld peak_rss_kb=%ld\n",
      workers, t_read, t_inflate, t_frame, t_manifest, t_write, since(t0), frame_size, manifest_size,
      8 + manifest_size + frame_size, carried_stored, rss_before_frame, hwm_after_frame, status_kb("VmHWM:"));
  return 0;
}

// One entry of the rebuilt archive: its headers (copied so the offsets and
// sizes can be patched) and a view of its stored data.
struct OutEntry {
  std::string local, central;
  View data;
};

// A local header for use when the base's own cannot be read: 30 fixed bytes, the 9-byte name and
// 20 bytes of extra field make 59. The extra field starts at 39 with id 1 and a data length of 16.
// CRC and sizes stay zero until run_apply patches them.
std::string synth_local() {
  std::string h(59, '\0');
  const std::uint8_t fixed[] = {0x50, 0x4B, 0x03, 0x04, 45, 0, 6, 0, 8, 0, 0, 0, 0, 0x20};
  std::memcpy(&h[0], fixed, sizeof fixed);
  h[26] = 9;
  h[28] = 20;
  std::memcpy(&h[30], "model.dat", 9);
  h[39] = 1;
  h[41] = 16;
  return h;
}

// The matching central record has 46 fixed bytes and the name, 55 in all, with no extra field. Its
// sizes, CRC and local offset are filled in by run_apply.
std::string synth_central() {
  std::string h(55, '\0');
  const std::uint8_t fixed[] = {0x50, 0x4B, 0x01, 0x02, 0, 0, 20, 0, 6, 0, 8, 0, 0, 0, 0, 0x20};
  std::memcpy(&h[0], fixed, sizeof fixed);
  h[28] = 9;
  std::memcpy(&h[46], "model.dat", 9);
  return h;
}

// Copies what the rebuild takes from a file (preamble, headers, the stored
// data of every entry but the main one) into `store`, so the file can go.
void own_views(Archive& a, std::deque<std::string>& store) {
  auto own = [&](View& v) {
    store.emplace_back(reinterpret_cast<const char*>(v.data), v.size);
    v = {reinterpret_cast<const std::uint8_t*>(store.back().data()), v.size};
  };
  own(a.preamble);
  for (auto& kv : a.entries) {
    own(kv.second.local);
    own(kv.second.central);
    if (kv.first == kMain) {
      // The main payload has been inflated by now and will be replaced, so copying it would only
      // cost memory.
      kv.second.payload = {};
    } else {
      own(kv.second.payload);
    }
  }
}

// The base file is freed once its content is inflated, the delta and the
// base content once the frame is decoded, the content once it is deflated.
int run_apply(const char* base_path, const char* delta_path, const std::string& out_path) {
  const auto t0 = Clock::now();
  Buf base_file = read_file(base_path);
  Buf delta = read_file(delta_path);
  const double t_read = since(t0);

  const auto t1 = Clock::now();
  Archive base = walk(base_file);
  Buf base_owner;
  const View base_content = content_of(main_entry(base), base_owner);
  std::deque<std::string> base_store;
  // Unlike run_create, this needs the base's headers and payloads again for the rebuild, so they
  // are copied before the file goes. For a stored main entry the file stays and the views keep
  // pointing into it.
  if (main_entry(base).method != 0) {
    own_views(base, base_store);
    base_file = Buf();
  }
  const double t_inflate = since(t1);

  const auto t2 = Clock::now();
  if (delta.size < 8 || std::memcmp(delta.data, "NEV2", 4) != 0) fail("not a delta");
  const std::size_t m = rd32(delta.data + 4);
  // The check above guarantees at least 8 bytes, so the subtraction cannot wrap. A length of 0 is
  // accepted and leaves the manifest null, and the rebuild then follows the base's order.
  if (m > delta.size - 8) fail("manifest runs past the end");
  Json manifest;
  std::deque<std::string> decoded;  // owns carried header and payload bytes; stable addresses
  if (m) {
    std::string text;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) fail("inflateInit");
    zs.next_in = const_cast<Bytef*>(delta.data + 8);
    zs.avail_in = static_cast<uInt>(m);
    int rc = Z_OK;
    // The manifest's inflated size is not recorded, so it is gathered in pieces of 64 KiB. Input
    // that stops early ends the loop with a code other than Z_STREAM_END and is refused below.
    while (rc == Z_OK) {
      char chunk[1 << 16];
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      text.append(chunk, sizeof chunk - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) fail("inflate manifest");
    JsonParser jp{text.data(), text.data() + text.size()};
    manifest = jp.value();
  }
  const double t_manifest = since(t2);

  const auto t3 = Clock::now();
  const View frame{delta.data + 8 + m, delta.size - 8 - m};
  const unsigned long long stated = ZSTD_getFrameContentSize(frame.data, frame.size);
  const bool known = stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR;
  // The frame normally states its content size. Without one, three times the base is a first guess
  // that the loop below enlarges as needed.
  Buf content(known ? static_cast<std::size_t>(stated) : 3 * base_content.size + 1024);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) fail("ZSTD_createDCtx");
  // The decoder's default limit is 27, while window_log_for may go up to 31, so larger windows
  // would be refused without this.
  zcheck(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 31), "windowLogMax");
  // Must be the same bytes that run_create used as prefix. The frame carries a checksum, so a
  // different base that still decodes can be caught by zcheck.
  zcheck(ZSTD_DCtx_refPrefix_advanced(dctx, base_content.data, base_content.size, ZSTD_dct_rawContent), "prefix");
  ZSTD_inBuffer in{frame.data, frame.size, 0};
  ZSTD_outBuffer out{content.data, content.size, 0};
  for (;;) {
    const std::size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    zcheck(rc, "decompress");
    if (rc == 0) break;
    // Doubles the buffer and keeps what has been decoded. The move swaps the blocks, so the old
    // one is freed with bigger, and out has to be pointed at the new one; out.pos remains valid.
    if (out.pos == out.size) {
      Buf bigger(content.size * 2);
      std::memcpy(bigger.data, content.data, out.pos);
      content = std::move(bigger);
      out.dst = content.data;
      out.size = content.size;
    } else if (in.pos == in.size) {
      fail("frame cut short");
    }
  }
  ZSTD_freeDCtx(dctx);
  const std::size_t content_size = out.pos;
  base_owner = Buf();  // the base content has served as the prefix
  delta = Buf();       // the frame was the last use of the delta's bytes
  const double t_frame = since(t3);

  const auto t4 = Clock::now();
  uLong crc = crc32(0, nullptr, 0);
  // crc32 takes a 32-bit length, so the content goes through in pieces of at most 1 GiB; 2.5 GiB
  // would take three calls, each continuing from the last result.
  for (std::size_t off = 0; off < content_size;) {
    const std::size_t n = std::min<std::size_t>(content_size - off, 1u << 30);
    crc = crc32(crc, content.data + off, static_cast<uInt>(n));
    off += n;
  }
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  Buf deflated(deflateBound(&zs, static_cast<uLong>(content_size)));
  zs.next_in = content.data;
  zs.avail_in = static_cast<uInt>(content_size);
  zs.next_out = deflated.data;
  zs.avail_out = static_cast<uInt>(deflated.size);
  const int zrc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (zrc != Z_STREAM_END) fail("deflate model.dat");
  const std::size_t deflated_size = zs.total_out;
  content = Buf();
  const double t_deflate = since(t4);

  const auto t5 = Clock::now();
  std::vector<std::string> order;
  std::map<std::string, Entry> carried;
  std::string preamble;
  if (const Json* o = manifest.get("order"); o && o->kind == Json::Arr) {
    for (const Json& s : o->arr)
      if (s.kind == Json::Str) order.push_back(s.str);
  }
  if (const Json* h = manifest.get("h69"); h && h->kind == Json::Str) preamble = b64_decode(h->str);
  if (const Json* f = manifest.get("files"); f && f->kind == Json::Obj) {
    for (const auto& kv : f->obj) {
      if (kv.second.kind != Json::Obj) continue;
      Entry e;
      e.name = kv.first;
      // Decodes one member into `decoded` and returns a view of it. A missing key or one that is
      // no string gives an empty view, which the size tests further down deal with.
      auto bytes = [&](const char* key) -> View {
        const Json* v = kv.second.get(key);
        if (!v || v->kind != Json::Str) return {};
        decoded.push_back(b64_decode(v->str));
        return {reinterpret_cast<const std::uint8_t*>(decoded.back().data()), decoded.back().size()};
      };
      e.local = bytes("hdr_l");
      e.central = bytes("hdr_c");
      e.payload = bytes("p");
      carried[e.name] = e;
    }
  }
  // Without an order in the manifest, the base's order is kept and carried names it lacks are
  // added at the end, in sorted order because they come from a map.
  if (order.empty()) {
    order = base.order;
    for (const auto& kv : carried)
      if (std::find(order.begin(), order.end(), kv.first) == order.end()) order.push_back(kv.first);
  }
  if (std::find(order.begin(), order.end(), kMain) == order.end()) order.push_back(kMain);

  // The data views point into deflated, decoded, and the base's file or its copies, so those must
  // stay alive until write_file returns.
  std::vector<OutEntry> out_entries;
  std::uint32_t offset = 0;
  bool main_written = false;
  for (const std::string& name : order) {
    OutEntry oe;
    if (name == kMain) {
      // A repeated main name is written once, at its first place.
      if (main_written) continue;
      main_written = true;
      const Entry& b = main_entry(base);
      if (b.local.size >= 30 && b.central.size >= 46) {
        oe.local.assign(reinterpret_cast<const char*>(b.local.data), b.local.size);
        oe.central.assign(reinterpret_cast<const char*>(b.central.data), b.central.size);
      } else {
        oe.local = synth_local();
        oe.central = synth_central();
      }
      auto* l = reinterpret_cast<std::uint8_t*>(&oe.local[0]);
      auto* c = reinterpret_cast<std::uint8_t*>(&oe.central[0]);
      // CRC, compressed size and uncompressed size lie at 14, 18 and 22 in a local header and two
      // bytes further on in a central one, hence the different offsets below.
      wr32(l + 14, static_cast<std::uint32_t>(crc));
      wr32(l + 18, static_cast<std::uint32_t>(deflated_size));
      wr32(l + 22, static_cast<std::uint32_t>(content_size));
      const std::size_t nl = rd16(l + 26), el = rd16(l + 28);
      // If the first extra record has id 1, ZIP64, and room for two 64-bit sizes, those are
      // zeroed, because the sizes now stand in the 32-bit fields and old ones would contradict
      // them. With a 9-byte name the id is at 39 and bytes 43 to 58 are cleared.
      if (oe.local.size() >= 30 + nl + 20 && el >= 20 && l[30 + nl] == 1 && l[31 + nl] == 0) {
        std::memset(l + 30 + nl + 4, 0, 16);
      }
      wr32(c + 16, static_cast<std::uint32_t>(crc));
      wr32(c + 20, static_cast<std::uint32_t>(deflated_size));
      wr32(c + 24, static_cast<std::uint32_t>(content_size));
      oe.data = {deflated.data, deflated_size};
    } else {
      auto it = carried.find(name);
      const Entry* e = nullptr;
      // A carried entry takes precedence over the base's, since it is in the manifest because the
      // base lacks it or has another CRC-32.
      if (it != carried.end()) {
        e = &it->second;
      } else if (auto b = base.entries.find(name); b != base.entries.end()) {
        e = &b->second;
      }
      // A name found in neither place, or one without complete headers, is left out. The length
      // test also makes the patch at offset 42 below stay inside the central header.
      if (!e || e->local.size < 30 || e->central.size < 46) continue;
      oe.local.assign(reinterpret_cast<const char*>(e->local.data), e->local.size);
      oe.central.assign(reinterpret_cast<const char*>(e->central.data), e->central.size);
      oe.data = e->payload;
    }
    // The entry's own start is recorded before offset moves past it: after a 59-byte header and
    // 1000 bytes of data the next one starts at 1059. Offsets leave out the preamble, as walk
    // expects.
    wr32(reinterpret_cast<std::uint8_t*>(&oe.central[0]) + 42, offset);
    offset += static_cast<std::uint32_t>(oe.local.size() + oe.data.size);
    out_entries.push_back(std::move(oe));
  }
  std::string central;
  for (const OutEntry& oe : out_entries) central += oe.central;
  std::uint8_t end[22] = {0x50, 0x4B, 0x05, 0x06};
  // The entry count is stored twice, for this disk and for the whole archive, low byte first. The
  // comment length in the last two bytes stays zero, so walk finds this record at its first try.
  end[8] = end[10] = static_cast<std::uint8_t>(out_entries.size());
  end[9] = end[11] = static_cast<std::uint8_t>(out_entries.size() >> 8);
  wr32(end + 12, static_cast<std::uint32_t>(central.size()));
  // After the loop offset is the length of all headers and data, which is where the central
  // directory begins.
  wr32(end + 16, offset);
  std::vector<View> parts;
  if (preamble.size() == kPreamble) {
    parts.push_back({reinterpret_cast<const std::uint8_t*>(preamble.data()), preamble.size()});
  } else {
    parts.push_back(base.preamble);
  }
  // The views of the headers are taken only now that out_entries has stopped growing; growth moves
  // the strings, and short ones hold their characters in the object itself.
  for (const OutEntry& oe : out_entries) {
    parts.push_back({reinterpret_cast<const std::uint8_t*>(oe.local.data()), oe.local.size()});
    parts.push_back(oe.data);
  }
  parts.push_back({reinterpret_cast<const std::uint8_t*>(central.data()), central.size()});
  parts.push_back({end, sizeof end});
  write_file(out_path, parts);
  const double t_write = since(t5);

  std::printf(
      "mode=apply read=%.3f inflate=%.3f manifest=%.3f frame=%.3f deflate=%.3f write=%.3f total=%.3f "
      "content_bytes=%zu peak_rss_kb=%ld\n",
      t_read, t_inflate, t_manifest, t_frame, t_deflate, t_write, since(t0), content_size, status_kb("VmHWM:"));
  return 0;
}

int run_fingerprint(const char* path) {
  const auto t0 = Clock::now();
  Buf file = read_file(path);
  const double t_read = since(t0);
  const auto t1 = Clock::now();
  Archive a = walk(file);
  Buf owner;
  const View content = content_of(main_entry(a), owner);
  if (main_entry(a).method != 0) {
    forget_views(a);
    file = Buf();
  }
  const double t_inflate = since(t1);
  const auto t2 = Clock::now();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // The hash covers the uncompressed content, so the same model deflated differently gives the
  // same digest.
  if (EVP_Digest(content.data, content.size, md, &md_len, EVP_sha256(), nullptr) != 1) fail("sha256");
  const double t_hash = since(t2);
  for (unsigned int i = 0; i < md_len; ++i) std::printf("%02x", md[i]);
  std::printf("\nmode=fingerprint read=%.3f inflate=%.3f hash=%.3f total=%.3f peak_rss_kb=%ld\n", t_read,
              t_inflate, t_hash, since(t0), status_kb("VmHWM:"));
  return 0;
}

// The file is kept until the end, since for a stored entry content is a view into it.
int run_extract(const char* path, const std::string& out_path) {
  const Buf file = read_file(path);
  const Archive a = walk(file);
  Buf owner;
  const View content = content_of(main_entry(a), owner);
  write_file(out_path, {content});
  std::printf("mode=extract content_bytes=%zu\n", content.size);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: minimal create BASE TARGET DELTA [--workers N] [--no-sync]\n"
               "       minimal apply BASE DELTA OUT [--no-sync]\n"
               "       minimal fingerprint FILE\n"
               "       minimal extract FILE OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int workers = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options may stand anywhere among the arguments. A --workers without a value falls through to
    // the positional ones, and text that is no number gives 0, with which zstd compresses in the
    // calling thread.
    if (a == "--workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (a == "--no-sync") {
      sync_writes = false;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage();
  const std::string& mode = args[0];
  // Each mode needs its exact number of arguments, the mode itself included; anything else prints
  // the usage and returns 2.
  if (mode == "create" && args.size() == 4) return run_create(args[1].c_str(), args[2].c_str(), args[3], workers);
  if (mode == "apply" && args.size() == 4) return run_apply(args[1].c_str(), args[2].c_str(), args[3]);
  if (mode == "fingerprint" && args.size() == 2) return run_fingerprint(args[1].c_str());
  if (mode == "extract" && args.size() == 3) return run_extract(args[1].c_str(), args[2]);
  return usage();
}

// Times inflate_bytes and inflate_into on the forged streams of
// test/cpp/forged_streams.h (sound stored streams full of false block
// starts) against the same calls with zlib alone, on the same stream and
// hint, and checks that both give the same verdict and bytes.
//
//   g++ -std=c++17 -O2 -Iext/checkpoint_core -Itest/cpp bench/forged_inflate.cpp
//       ext/checkpoint_core/deflate/inflate.cpp ext/checkpoint_core/deflate/decode/*.cpp
//       ext/checkpoint_core/common/thread*.cpp ext/checkpoint_core/common/cpu_quota.cpp
//       -lz -pthread -o build/bench/forged_inflate
//   build/bench/forged_inflate [--runs N] [--mib M] [--hints 1,2,10,100,1000] [--threads T]
//   build/bench/forged_inflate --model PATH [--mib M] [--hints H]
//   taskset -c 0,1 build/bench/forged_inflate ...    # on 2 cores
//
// A hint is a multiple of the content's size, capped where the decode caps
// it (about 1032 times the input). The region given to inflate_into is the
// hint's size, as the model readers size it. Prints the median time of
// each call in ms and its ratio to zlib's; a ratio above 3 is marked "!".
// --model writes a model file whose model.dat is the first forged stream,
// stating the first hint times its size, and exits: time the extension's
// geometry_sha256 on it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "deflate/inflate_detail.h"
#include "common/thread_budget.h"
#include "archive_builder.h"
#include "bench_support.h"
#include "forged_streams.h"

namespace {

using ckpt::Bytes;
using ckpt::deflate_detail::ParallelTrial;

const ParallelTrial kZlibOnly{std::numeric_limits<std::size_t>::max(), {0, 0, 0}, false};
constexpr std::uint64_t kMaxOutput = 0xFFFFFFFFu;

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::uint32_t hint_for(const forged_streams::Forged& f, double multiple) {
  const double want = static_cast<double>(f.content.size()) * multiple;
  const double cap = std::min<double>(static_cast<double>(f.stream.size()) * 1032.0 + 65536.0, 4294967295.0);
  return static_cast<std::uint32_t>(std::min(want, cap));
}

template <typename F>
double median_seconds(int runs, F f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const double t0 = bench_support::now();
    f();
    t.push_back(bench_support::now() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// Returns false when a verdict or the bytes differ.
bool compare(const forged_streams::Forged& f, double multiple, int runs, int& over) {
  const std::uint32_t hint = hint_for(f, multiple);
  const std::uint8_t* in = bytes_of(f.stream);
  const std::size_t size = f.stream.size();

  Bytes ref, got;
  bool ref_ok = false, ok = false;
  const double zb = median_seconds(runs, [&] {
    ref_ok = ckpt::deflate_detail::inflate_bytes_with(in, size, ref, hint, kMaxOutput, 0, kZlibOnly);
  });
  const double pb = median_seconds(runs, [&] { ok = ckpt::inflate_bytes(in, size, got, hint); });
  if (ok != ref_ok || ref != got) {
    std::printf("%s x%g: inflate_bytes DIFFERS from zlib's\n", f.name.c_str(), multiple);
    return false;
  }

  Bytes region_ref(hint), region(hint);
  std::size_t ref_n = 0, n = 0;
  ckpt::InflateResult ref_r{}, r{};
  const double zi = median_seconds(runs, [&] {
    ref_r = ckpt::deflate_detail::inflate_into_with(in, size, region_ref.data(), region_ref.size(), &ref_n,
                                                    kMaxOutput, 0, kZlibOnly);
  });
  const double pi = median_seconds(runs, [&] { r = ckpt::inflate_into(in, size, region.data(), region.size(), &n); });
  if (r != ref_r || n != ref_n ||
      (r == ckpt::InflateResult::ok && !same_prefix(region.data(), region_ref.data(), n))) {
    std::printf("%s x%g: inflate_into DIFFERS from zlib's\n", f.name.c_str(), multiple);
    return false;
  }
  const double rb = pb / zb, ri = pi / zi;
  over += (rb > 3) + (ri > 3);
  std::printf("  %-52s x%-5g %s bytes: zlib %8.3f ours %8.3f (%5.2f%s)  into: zlib %8.3f ours %8.3f (%5.2f%s)\n",
              f.name.c_str(), multiple, ref_ok ? "ok  " : "fail", zb * 1e3, pb * 1e3, rb, rb > 3 ? "!" : " ",
              zi * 1e3, pi * 1e3, ri, ri > 3 ? "!" : " ");
  return true;
}

std::vector<double> parse_list(const char* s) {
  std::vector<double> out;
  for (const char* p = s; *p != 0;) {
    char* end = nullptr;
    out.push_back(std::strtod(p, &end));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

bool write_model(const char* path, const forged_streams::Forged& f, double multiple) {
  ckpt::test_archive::Entry e;
  e.name = "model.dat";
  e.method = 8;
  e.data = f.stream;
  e.crc32 = ckpt::test_archive::crc32_of(f.content);
  e.uncompressed_size = hint_for(f, multiple);
  const std::string file = ckpt::test_archive::build({e}).bytes;
  std::ofstream out(path, std::ios::binary);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::size_t mib = 1;
  unsigned threads = 0;
  std::vector<double> hints = {1, 2, 10, 100, 1000};
  const char* model = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--hints" && i + 1 < argc) {
      hints = parse_list(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else {
      std::fprintf(stderr, "usage: forged_inflate [--runs N] [--mib M] [--hints H,...] [--threads T] [--model PATH]\n");
      return 2;
    }
  }
  const std::vector<forged_streams::Forged> table = forged_streams::forged_table(mib << 20);
  if (model != nullptr) {
    if (!write_model(model, table.front(), hints.front())) return 1;
    std::printf("%s: %s, %zu bytes deflated, stating %u bytes\n", model, table.front().name.c_str(),
                table.front().stream.size(), hint_for(table.front(), hints.front()));
    return 0;
  }
  ckpt::ThreadBudget share(threads != 0 ? threads : ckpt::thread_budget());
  std::printf("forged streams of %zu MiB, %u threads, median of %d runs (ms; ratio to zlib)\n", mib,
              ckpt::thread_budget(), runs);
  int over = 0;
  for (const forged_streams::Forged& f : table) {
    for (const double m : hints) {
      if (!compare(f, m, runs, over)) return 1;
    }
  }
  std::printf("%d of %zu ratios above 3\n", over, table.size() * hints.size() * 2);
  return 0;
}

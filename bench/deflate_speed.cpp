// Times zlib's level-1 raw deflate against deflate_level1 (one thread, two
// threads, the machine's threads) on uncompressed model contents, checking
// that every stream is zlib's byte for byte.
//
//   g++ -std=c++17 -O2 -Iext/checkpoint_core bench/deflate_speed.cpp ext/checkpoint_core/deflate/encode/*.cpp
//       ext/checkpoint_core/deflate/level1_deflate.cpp ext/checkpoint_core/deflate/zlib_deflate.cpp
//       ext/checkpoint_core/common/thread*.cpp ext/checkpoint_core/common/cpu_quota.cpp
//       -lz -pthread -o build/bench/deflate_speed
//   (for Windows: x86_64-w64-mingw32-g++-win32, the same sources, -l:libz.a -static)
//   build/bench/deflate_speed [--runs N] [--threads 1,2,15] FILE...
//
// FILE is raw content, e.g. bench/data/<size>m/edit.dat from
// `generate --contents`. Prints min / median / max seconds per variant.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../test/cpp/zlib_reference.h"
#include "bench_support.h"
#include "common/threads.h"
#include "deflate/level1_deflate.h"

namespace {

using ckpt::Bytes;

using bench_support::now;
using bench_support::read_file;

// zlib itself at level 1: one Z_FINISH pass, plus the CRC the rebuild needs.
bool zlib_level1(const Bytes& in, Bytes& out, std::uint32_t& crc) {
  const bool ok = ckpt::test_support::zlib_deflate(in.data(), in.size(), out);
  crc = static_cast<std::uint32_t>(crc32(0L, in.data(), static_cast<uInt>(in.size())));
  return ok;
}

void report(const char* what, std::vector<double> t, double ref) {
  std::sort(t.begin(), t.end());
  const double med = t[t.size() / 2];
  std::printf("  %-22s min %7.3f  median %7.3f  max %7.3f s   %5.2fx zlib (median)\n", what, t.front(), med, t.back(),
              ref / med);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<unsigned> threads{1, 2, std::max(2u, ckpt::hardware_threads())};
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        threads.push_back(static_cast<unsigned>(std::strtoul(p, nullptr, 10)));
        p = std::strchr(p, ',');
        if (p == nullptr) break;
        ++p;
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: deflate_speed [--runs N] [--threads 1,2,15] FILE...\n");
    return 2;
  }
  int status = 0;
  for (const char* path : files) {
    Bytes in;
    if (!read_file(path, in)) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 2;
    }
    std::printf("%s: %zu bytes\n", path, in.size());
    Bytes ref;
    std::uint32_t ref_crc = 0;
    std::vector<double> tz;
    for (int r = 0; r < runs; ++r) {
      const double t0 = now();
      if (!zlib_level1(in, ref, ref_crc)) return 1;
      tz.push_back(now() - t0);
    }
    std::sort(tz.begin(), tz.end());
    const double zmed = tz[tz.size() / 2];
    report("zlib", tz, zmed);
    for (const unsigned t : threads) {
      const ckpt::Level1Split split = ckpt::level1_split_for(in.size(), t);
      std::vector<double> tm;
      for (int r = 0; r < runs; ++r) {
        Bytes out;
        std::uint32_t crc = 0;
        const double t0 = now();
        const bool ok = ckpt::deflate_level1_split(ckpt::ByteView{in.data(), in.size()}, out, &crc, split);
        tm.push_back(now() - t0);
        if (!ok || out != ref || crc != ref_crc) {
          std::printf("  MISMATCH with %u threads\n", t);
          status = 1;
        }
      }
      const std::string what = std::to_string(t) + " thread(s) [" + std::to_string(split.threads) + " used]";
      report(what.c_str(), tm, zmed);
    }
  }
  return status;
}

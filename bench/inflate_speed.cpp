// Times zlib's raw inflate against the one-thread decoder and the parallel
// decoder on the same deflate streams, checking that every output is zlib's
// byte for byte; and times them on hostile input: random bytes (all reject)
// and a sound stream made of stored blocks full of false block headers.
//
//   g++ -std=c++17 -O2 -Iext/checkpoint_core bench/inflate_speed.cpp
//       ext/checkpoint_core/deflate/decode/*.cpp ext/checkpoint_core/common/thread*.cpp
//       ext/checkpoint_core/common/cpu_quota.cpp -lz -pthread -o build/bench/inflate_speed
//   build/bench/inflate_speed [--runs N] [--threads 15,2] [--level 1] [--hostile MIB] [--raw] FILE...
//
// FILE is raw content, e.g. bench/data/<size>m/edit.dat from
// `generate --contents`; it is deflated (raw, zlib at --level) first. With
// --raw, FILE is a raw deflate stream already (a model file's entry, cut
// out of it), decoded as it is.
// Prints min / median / max seconds and the median ratio to zlib.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../test/cpp/zlib_reference.h"
#include "bench_support.h"
#include "deflate/decode/inflate_parallel.h"
#include "deflate/decode/inflate_serial.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using bench_support::now;
using bench_support::read_file;

Bytes raw_deflate(const Bytes& in, int level) {
  Bytes out;
  if (!ckpt::test_support::zlib_deflate(in.data(), in.size(), out, level)) std::abort();
  return out;
}

// zlib's whole-buffer raw inflate; the produced count, or -1 on failure.
long long zlib_inflate(const Bytes& in, Bytes& out) {
  z_stream s{};
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const long long produced = static_cast<long long>(s.total_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? produced : -1;
}

long long ours(const Bytes& in, Bytes& out, unsigned threads) {
  std::size_t produced = 0;
  const auto v = ckpt::deflate_detail::inflate_raw(in.data(), in.size(), out.data(), out.size(),
                                                     {threads, 0, 0}, &produced);
  return v == ckpt::deflate_detail::Verdict::done ? static_cast<long long>(produced) : -1;
}

long long serial(const Bytes& in, Bytes& out) {
  std::size_t produced = 0;
  const auto v = ckpt::deflate_detail::inflate_serial(in.data(), in.size(), out.data(), out.size(), &produced);
  return v == ckpt::deflate_detail::Verdict::done ? static_cast<long long>(produced) : -1;
}

struct Times {
  std::vector<double> t;
  double median() {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
};

template <typename F>
Times time_runs(int runs, F f) {
  Times times;
  for (int r = 0; r < runs; ++r) {
    const double t0 = now();
    f();
    times.t.push_back(now() - t0);
  }
  return times;
}

void report(const char* what, Times t, double zlib_median) {
  const double med = t.median();
  std::printf("  %-24s min %.4f  median %.4f  max %.4f s   zlib/this %.2fx\n", what, t.t.front(), med,
              t.t.back(), zlib_median / med);
}

void compare(const char* name, const Bytes& stream, std::size_t out_size, int runs,
             const std::vector<unsigned>& threads) {
  Bytes expect(out_size + 1), got(out_size + 1);
  // zlib and the one-thread decoder take turns, so that a change in the
  // machine's load between runs falls on both alike.
  long long zlib_produced = 0, serial_produced = 0;
  Times z, s, ratios;
  for (int r = 0; r < runs; ++r) {
    double t0 = now();
    zlib_produced = zlib_inflate(stream, expect);
    z.t.push_back(now() - t0);
    t0 = now();
    serial_produced = serial(stream, got);
    s.t.push_back(now() - t0);
    ratios.t.push_back(z.t.back() / s.t.back());
  }
  const double zmed = z.median();
  std::printf("%s: %zu bytes deflated, zlib %s %lld bytes\n", name, stream.size(),
              zlib_produced < 0 ? "rejects;" : "gives", zlib_produced < 0 ? 0 : zlib_produced);
  report("zlib", z, zmed);
  const auto check = [&](long long produced) {
    if (produced != zlib_produced && !(zlib_produced >= 0 && produced < 0)) {
      std::printf("  VERDICT DIFFERS: %lld against zlib's %lld\n", produced, zlib_produced);
      std::exit(1);
    }
    if (produced >= 0 && std::memcmp(got.data(), expect.data(), static_cast<std::size_t>(produced)) != 0) {
      std::printf("  BYTES DIFFER\n");
      std::exit(1);
    }
  };
  check(serial_produced);
  report(serial_produced < 0 && zlib_produced >= 0 ? "one thread (declined)" : "one thread", s, zmed);
  if (serial_produced > 0) {
    std::printf("  %-24s zlib %.0f MB/s, this %.0f MB/s, median of the turns' ratios %.2fx\n", "",
                static_cast<double>(serial_produced) / zmed / 1e6,
                static_cast<double>(serial_produced) / s.median() / 1e6, ratios.median());
  }
  for (const unsigned t : threads) {
    long long produced = 0;
    Times p = time_runs(runs, [&] { produced = ours(stream, got, t); });
    check(produced);
    char label[64];
    std::snprintf(label, sizeof label, "parallel, %u threads%s", t, produced < 0 && zlib_produced >= 0 ? " (declined)" : "");
    report(label, p, zmed);
  }
}

// A sound stream of stored blocks whose payload is deflate streams: every
// chunk's first candidates are false headers.
Bytes false_header_stream(std::size_t mib) {
  std::mt19937 rng(5);
  Bytes payload;
  while (payload.size() < (mib << 20)) {
    Bytes piece(3000 + rng() % 4000);
    for (auto& b : piece) b = static_cast<std::uint8_t>("vertex normal face index "[rng() % 25]);
    const Bytes d = raw_deflate(piece, 1 + static_cast<int>(rng() % 9));
    payload.insert(payload.end(), d.begin(), d.end());
  }
  return payload;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int level = 1;
  bool raw = false;
  std::size_t hostile_mib = 0;
  std::vector<unsigned> threads = {15, 2};
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--level" && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (a == "--hostile" && i + 1 < argc) {
      hostile_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--threads" && i + 1 < argc) {
      threads.clear();
      for (const char* p = argv[++i]; *p != 0;) {
        char* end = nullptr;
        const unsigned n = static_cast<unsigned>(std::strtoul(p, &end, 10));
        if (n != 0) threads.push_back(n);  // --threads 0: no parallel rows
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  for (const char* path : files) {
    Bytes content;
    if (!read_file(path, content)) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 2;
    }
    char name[512];
    if (raw) {
      Bytes inflated;
      if (!ckpt::test_support::zlib_inflate(content.data(), content.size(), inflated)) {
        std::fprintf(stderr, "%s is no raw deflate stream\n", path);
        return 2;
      }
      std::snprintf(name, sizeof name, "%s (%zu bytes, as it is)", path, inflated.size());
      compare(name, content, inflated.size(), runs, threads);
      continue;
    }
    const Bytes stream = raw_deflate(content, level);
    std::snprintf(name, sizeof name, "%s (%zu bytes, level %d)", path, content.size(), level);
    compare(name, stream, content.size(), runs, threads);
  }
  if (hostile_mib != 0) {
    std::mt19937_64 rng(9);
    Bytes junk(hostile_mib << 20);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    compare("random bytes", junk, junk.size() * 4, runs, threads);
    const Bytes payload = false_header_stream(hostile_mib);
    compare("stored blocks full of false headers", raw_deflate(payload, 0), payload.size(), runs, threads);
  }
  return 0;
}

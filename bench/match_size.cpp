// The model frame of two inflated contents, made from our own matches and by
// the library's level 1, with sizes, times and a decode check.
// Usage: match_size BASE.dat TARGET.dat [THREADS [RUNS]]
// Built against the core library of a CMake build:
//   g++ -O2 -std=c++17 -Iext/checkpoint_core bench/match_size.cpp build/core/libckpt_core.a -lzstd -lz -pthread
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "common/threads.h"
#include "match/matched_frame.h"

namespace {

ckpt::Bytes read_all(const char* path) {
  std::ifstream f(path, std::ios::binary);
  ckpt::Bytes b;
  b.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: match_size BASE TARGET [THREADS [RUNS]]\n");
    return 2;
  }
  const ckpt::Bytes base = read_all(argv[1]);
  const ckpt::Bytes target = read_all(argv[2]);
  ckpt::MatchedFrameParams p;
  p.window_log = ckpt::frame_window_log(base.size(), target.size());
  p.threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : ckpt::hardware_threads();
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<double> times;
  ckpt::Bytes frame;
  for (int r = 0; r < runs; ++r) {
    const auto t = std::chrono::steady_clock::now();
    if (!ckpt::compress_matched_frame(ckpt::view_of(base), ckpt::view_of(target), p, frame)) {
      std::fprintf(stderr, "matched frame failed\n");
      return 1;
    }
    times.push_back(seconds_since(t));
  }
  std::sort(times.begin(), times.end());
  ckpt::Bytes level1;
  const auto t1 = std::chrono::steady_clock::now();
  ckpt::compress_model_frame(ckpt::view_of(base), ckpt::view_of(target), ckpt::kFrameWorkers, level1);
  const double level1_s = seconds_since(t1);
  ckpt::Bytes out;
  const auto t2 = std::chrono::steady_clock::now();
  const bool good = ckpt::decompress_model_frame(ckpt::view_of(frame), ckpt::view_of(base), out) && out == target;
  const double decode_s = seconds_since(t2);
  const auto t3 = std::chrono::steady_clock::now();
  ckpt::decompress_model_frame(ckpt::view_of(level1), ckpt::view_of(base), out);
  const double decode1_s = seconds_since(t3);
  // MATCH_FRAME_OUT names a file to keep the frame in.
  if (const char* keep = std::getenv("MATCH_FRAME_OUT")) {
    std::ofstream(keep, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  std::printf(
      "matched %zu bytes %.3f s (threads %u, median of %d; decode %.3f s)  level1 %zu bytes %.3f s (decode %.3f s)  %s\n",
      frame.size(), times[times.size() / 2], p.threads, runs, decode_s, level1.size(), level1_s, decode1_s,
              good ? "decodes" : "DOES NOT DECODE");
  return good ? 0 : 1;
}

// Times the Ruby-free phases of create_delta and apply_delta on one pair of
// model files, so that a run under wine can be set beside a native run and
// a slowness found in its phase. Not part of the extension or the tests.
// Usage: phase-times BASE TARGET OUTPUT_DIR
//
// Built from the clone's root (S=ext/checkpoint_core, Z=the cached zstd,
// R=the cached UCRT Ruby; scripts/windows/build-zstd and build-ruby print
// both folders):
//   g++ -O2 -std=c++17 -I$S scripts/windows/phase-times.cpp $S/common/*.cpp $S/io/*.cpp
//     $S/deflate/*.cpp $S/deflate/encode/*.cpp $S/deflate/decode/*.cpp $S/archive/*.cpp
//     $S/delta/model_frame.cpp $S/delta/delta_format.cpp $S/match/*.cpp -lzstd -lz
//   x86_64-w64-mingw32-g++-win32 -specs=$R/ucrt.specs -O2 -D_UCRT -std=c++17
//     -I$S -I$Z/include (the same sources) $Z/lib/libzstd.a -l:libz.a
//     -static-libgcc -static-libstdc++ -o phase-times.exe
#include <chrono>
#include <cstdio>
#include <string>

#include "archive/archive_index.h"
#include "archive/model_writer.h"
#include "delta/model_frame.h"
#include "io/file_access.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
bool timed(const char* label, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = f();
  std::printf("%-28s %-5s %8.4f s\n", label, ok ? "ok" : "FAIL", seconds_since(t0));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  using namespace ckpt;
  const std::string out_dir = argv[3];
  Bytes base_file, target_file, base_content, target_content, frame, decoded;
  ArchiveIndex base_index, target_index;
  bool ok = timed("read base", [&] { return read_file_bytes(argv[1], base_file); }) &&
            timed("read target", [&] { return read_file_bytes(argv[2], target_file); }) &&
            timed("index both", [&] {
              return index_archive(view_of(base_file), base_index) &&
                     index_archive(view_of(target_file), target_index);
            }) &&
            timed("inflate base model.dat", [&] { return extract_main_entry(base_index, base_content); }) &&
            timed("inflate target model.dat", [&] { return extract_main_entry(target_index, target_content); }) &&
            timed("zstd frame (create)", [&] {
              return compress_model_frame(view_of(base_content), view_of(target_content), frame);
            }) &&
            timed("zstd frame, 4 workers", [&] {
              Bytes mt;
              return compress_model_frame(view_of(base_content), view_of(target_content), 4, mt);
            }) &&
            timed("write frame", [&] { return write_file_atomic(out_dir + "/frame.bin", frame.data(), frame.size()); }) &&
            timed("zstd decode (apply)", [&] {
              return decompress_model_frame(view_of(frame), view_of(base_content), decoded);
            }) &&
            timed("deflate + write (apply)", [&] {
              return write_model_archive(base_index, target_index.order, target_index.entries,
                                         target_index.preamble, view_of(decoded), out_dir + "/rebuilt.model");
            });
  std::printf("frame %zu bytes\n", frame.size());
  return ok ? 0 : 1;
}

// What the benchmark tools share: a monotonic clock in seconds and reading
// a whole file. Header only, so each tool still builds from one command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace bench_support {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `Buffer`: a vector of bytes, whatever its allocator.
template <typename Buffer>
bool read_file(const char* path, Buffer& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (n < 0) {
    std::fclose(f);
    return false;
  }
  out.resize(static_cast<std::size_t>(n));
  const bool ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

}  // namespace bench_support

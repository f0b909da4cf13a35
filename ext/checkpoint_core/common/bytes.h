// Byte buffers shared by every layer of the core.
//
// `Bytes` owns its storage. Unlike a plain std::vector<uint8_t>, resizing it
// does not zero-fill the new elements: large buffers (file contents, decoded
// entry contents, compression output) are written by the code that sizes them,
// and zero-filling hundreds of MiB first would cost time and resident memory
// for nothing. Code that needs zeros writes them explicitly. Its storage
// comes from large_allocate: a large buffer goes back to the system as soon
// as it is freed.
//
// `ByteView` is a non-owning (pointer, length) pair. Whoever hands one out
// states how long the bytes behind it stay valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/large_memory.h"

namespace ckpt {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = large_allocate(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { large_release(p, n * sizeof(T)); }

  // resize() value-initialises through construct(p); default-initialise
  // instead, which for bytes leaves the memory as the allocator returned it.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  bool empty() const { return size == 0; }
  const std::uint8_t* begin() const { return data; }
  const std::uint8_t* end() const { return data + size; }
};

inline ByteView view_of(const Bytes& b) { return ByteView{b.data(), b.size()}; }
inline ByteView view_of(const std::string& s) {
  return ByteView{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Little-endian access, the only one in the core: unaligned, callers check
// bounds before calling. The 64-bit forms are one memory access on a
// little-endian machine (the decoders' and the encoder's word loads).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

inline std::uint16_t load_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if (kLittleEndian) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}
inline void store_u16le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_u64le(std::uint8_t* p, std::uint64_t v) {
  if (kLittleEndian) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace ckpt

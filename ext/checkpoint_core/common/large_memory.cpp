/*
 * Serves each block from system pages or from operator new, chosen by its size alone. Nothing
 * about the choice is stored with the block, so release repeats the same test on the caller's byte
 * count.
 */
#include "common/large_memory.h"

#include <cstring>
#include <new>

namespace ckpt {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// The limit is inclusive: 1048576 bytes come from the system, 1048575 from operator new.
inline bool from_system(std::size_t bytes) { return !kUnderSanitizer && bytes >= kLargeBlock; }

}  // namespace

bool large_blocks_from_system() noexcept { return !kUnderSanitizer; }

void* large_allocate(std::size_t bytes) noexcept {
  if (from_system(bytes)) return system_pages_allocate(bytes);
  // Asking for one byte in place of zero keeps nullptr meaning failure only.
  return ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
}

void* large_allocate_zeroed(std::size_t bytes) noexcept {
  void* p = large_allocate(bytes);
  // The system's pages come zeroed, and stay untouched until used.
  if (p != nullptr && !from_system(bytes)) std::memset(p, 0, bytes);
  return p;
}

void large_release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (from_system(bytes)) {
    system_pages_release(p, bytes);
  } else {
    ::operator delete(p);
  }
}

}  // namespace ckpt

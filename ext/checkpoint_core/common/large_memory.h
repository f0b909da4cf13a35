// Memory for large buffers, taken from the system's pages and given back to
// the system when freed.
//
// The C library keeps the memory of blocks it has handed out and seen freed,
// for reuse, and after one large block has come and gone it serves blocks of
// up to that size from its heaps. Blocks of our own that come and go by the
// dozen (the frame's sequences, the indexes, a decoder's buffers, a
// decoded content) would then stay in the process's resident memory after
// their use and after the call, and pile up within it across threads.
// Blocks of kLargeBlock bytes or more therefore come straight from the
// system here; smaller ones from operator new. Under a sanitizer every block
// comes from operator new, so that the sanitizer sees them all.
#pragma once

#include <cstddef>
#include <utility>

namespace ckpt {

constexpr std::size_t kLargeBlock = std::size_t{1} << 20;

// `bytes` of memory, or nullptr. A block of kLargeBlock bytes or more
// (outside a sanitizer build) comes from the system and reads as zeros.
void* large_allocate(std::size_t bytes) noexcept;
// Zeroed in any case.
void* large_allocate_zeroed(std::size_t bytes) noexcept;
// Frees what large_allocate gave for the same `bytes`.
void large_release(void* p, std::size_t bytes) noexcept;
// Whether blocks of kLargeBlock bytes or more come from the system in this
// build (not under a sanitizer).
bool large_blocks_from_system() noexcept;

// The system's side, one per platform: whole pages, zeroed, or nullptr.
void* system_pages_allocate(std::size_t bytes) noexcept;
void system_pages_release(void* p, std::size_t bytes) noexcept;

// An array of trivial elements in large_allocate's memory; empty until
// allocated.
template <typename T>
class LargeArray {
 public:
  LargeArray() = default;
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  LargeArray(LargeArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  LargeArray& operator=(LargeArray&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~LargeArray() { reset(); }

  // `n` elements, their contents undefined (zeroed when `zeroed`); false,
  // and empty, when the memory cannot be had.
  bool allocate(std::size_t n, bool zeroed = false) noexcept {
    reset();
    if (n == 0 || n > static_cast<std::size_t>(-1) / sizeof(T)) return false;
    void* p = zeroed ? large_allocate_zeroed(n * sizeof(T)) : large_allocate(n * sizeof(T));
    if (p == nullptr) return false;
    p_ = static_cast<T*>(p);
    n_ = n;
    return true;
  }
  void reset() noexcept {
    if (p_ != nullptr) large_release(p_, n_ * sizeof(T));
    p_ = nullptr;
    n_ = 0;
  }

  explicit operator bool() const { return p_ != nullptr; }
  T* get() const { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace ckpt

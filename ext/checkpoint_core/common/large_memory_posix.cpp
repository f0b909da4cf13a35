// POSIX pages behind large_memory.h: anonymous private mappings.
#ifndef _WIN32

#include <sys/mman.h>

#include "common/large_memory.h"

namespace ckpt {

void* system_pages_allocate(std::size_t bytes) noexcept {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void system_pages_release(void* p, std::size_t bytes) noexcept { munmap(p, bytes); }

}  // namespace ckpt

#endif  // !_WIN32

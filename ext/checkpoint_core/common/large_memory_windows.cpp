// Windows pages behind large_memory.h: VirtualAlloc's committed regions.
#ifdef _WIN32

#include "common/windows_headers.h"

#include "common/large_memory.h"

namespace ckpt {

void* system_pages_allocate(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// A region made by one VirtualAlloc is released whole, by its address.
void system_pages_release(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace ckpt

#endif  // _WIN32

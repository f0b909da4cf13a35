// The uncompressed content of one entry, decoded straight into a buffer its
// caller hands out (the fingerprint's interpreter String), so that the
// content exists once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_index.h"

namespace ckpt {

struct ContentBuffer {
  // Room for exactly `size` bytes, or null when none can be had (the
  // callback keeps the reason). Asked a second time, for the measured size,
  // when the entry's stated size was too small; the first buffer is then
  // unused.
  std::uint8_t* (*allocate)(void* context, std::size_t size);
  void* context;
  std::size_t max_size;  // the largest buffer allocate can give
};

enum class ContentResult { ok, failed, stopped };

// ok: `*length` bytes of content are in the buffer allocate gave last.
// failed: the content cannot be decoded (or is larger than max_size).
// stopped: allocate gave no buffer.
ContentResult decode_entry_content(const ArchiveEntry& entry, const ContentBuffer& buffer,
                                   std::size_t* length);

}  // namespace ckpt

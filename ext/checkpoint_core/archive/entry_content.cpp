#include "archive/entry_content.h"

#include <algorithm>
#include <cstring>

#include "archive/zip_format.h"

namespace ckpt {

ContentResult decode_entry_content(const ArchiveEntry& entry, const ContentBuffer& buffer,
                                   std::size_t* length) {
  *length = 0;
  if (entry.method != kMethodDeflate) {
    // Every other method, known or not, is taken as the bytes themselves.
    if (entry.payload.size > buffer.max_size) return ContentResult::failed;
    std::uint8_t* out = buffer.allocate(buffer.context, entry.payload.size);
    if (out == nullptr) return ContentResult::stopped;
    if (entry.payload.size != 0) std::memcpy(out, entry.payload.data, entry.payload.size);
    *length = entry.payload.size;
    return ContentResult::ok;
  }
  // First sized like inflate_bytes' first buffer; when the stated size was
  // too small, inflate_into has measured the content, and a second pass
  // decodes into a buffer of exactly that length.
  std::size_t capacity =
      std::min(inflate_initial_capacity(entry.payload.size, entry.uncompressed_size), buffer.max_size);
  for (int pass = 0; pass < 2; ++pass) {
    std::uint8_t* out = buffer.allocate(buffer.context, capacity);
    if (out == nullptr) return ContentResult::stopped;
    std::size_t produced = 0;
    const InflateResult result = inflate_into(entry.payload.data, entry.payload.size, out, capacity, &produced);
    if (result == InflateResult::ok) {
      *length = produced;
      return ContentResult::ok;
    }
    if (result == InflateResult::failed || produced > buffer.max_size) return ContentResult::failed;
    capacity = produced;
  }
  return ContentResult::failed;
}

}  // namespace ckpt

// Feeds arbitrary bytes through the model-file reader and the deflate
// decoder, and cross-checks the decoding entry points against each other:
// extract_main_entry and extract_main_content must agree, and inflate_into
// must succeed, report "too small" or fail exactly as inflate_bytes does.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive_index.h"
#include "common/bytes.h"

namespace {

// Aborting, unlike assert, still works with NDEBUG defined, and the fuzzer records the input as a
// crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The size test comes before the subtraction, so size - v.size cannot wrap. With size 100, a view
// of 30 bytes may start at offset 70 at the latest.
bool inside(ckpt::ByteView v, const std::uint8_t* data, std::size_t size) {
  if (v.empty()) return true;
  return v.data >= data && v.size <= size &&
         static_cast<std::size_t>(v.data - data) <= size - v.size;
}

void check_archive(const std::uint8_t* data, std::size_t size) {
  ckpt::ArchiveIndex index;
  // The result is kept rather than returned on, so whatever entries a failed call leaves in the
  // index are checked too.
  const bool usable = ckpt::index_archive(ckpt::ByteView{data, size}, index);
  for (const auto& kv : index.entries) {
    const ckpt::ArchiveEntry& e = kv.second;
    check(kv.first == e.name);
    check(inside(e.local_header, data, size) && inside(e.payload, data, size) &&
          inside(e.central_header, data, size));
    check(e.payload.empty() || e.payload.size == e.compressed_size);
  }
  check(index.order.size() >= index.entries.size());

  ckpt::Bytes content;
  const bool extracted = ckpt::extract_main_entry(index, content);
  ckpt::Bytes storage;
  ckpt::ByteView view;
  const bool viewed = ckpt::extract_main_content(index, storage, view);
  check(extracted == viewed);
  // One direction only: a usable index may still have no main entry that extracts.
  check(!extracted || usable);
  if (extracted) {
    check(view.size == content.size());
    check(view.size == 0 || std::memcmp(view.data, content.data(), view.size) == 0);
  }
}

void check_inflate(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const std::uint32_t hint = ckpt::load_u32le(data);
  const std::uint8_t* in = data + 4;
  const std::size_t in_size = size - 4;

  ckpt::Bytes out;
  const bool ok = ckpt::inflate_bytes(in, in_size, out, hint);
  // Memory follows what the input can decode to, never the hint alone.
  check(out.capacity() <= std::max<std::size_t>(ckpt::inflate_initial_capacity(in_size, hint),
                                                2 * (in_size * 1032 + 65536)));

  // A decoded stream gets a region of exactly its own length, so a correct decode fills it with no
  // room over. A rejected one gets 64 bytes, and must come back as failed even if its output would
  // outgrow them.
  std::vector<std::uint8_t> region(ok ? out.size() : 64);
  std::size_t produced = 0;
  const ckpt::InflateResult exact =
      ckpt::inflate_into(in, in_size, region.data(), region.size(), &produced);
  if (!ok) {
    check(exact == ckpt::InflateResult::failed);
    return;
  }
  check(exact == ckpt::InflateResult::ok && produced == out.size());
  check(out.empty() || std::memcmp(region.data(), out.data(), out.size()) == 0);
  // Empty output is left out because region.size() - 1 would wrap to a huge capacity. Otherwise
  // the last byte is withheld: 10 bytes of output meet a capacity of 9, and produced must still
  // say 10.
  if (!out.empty()) {
    const ckpt::InflateResult short_by_one =
        ckpt::inflate_into(in, in_size, region.data(), region.size() - 1, &produced);
    check(short_by_one == ckpt::InflateResult::too_small && produced == out.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_archive(data, size);
  check_inflate(data, size);
  return 0;
}

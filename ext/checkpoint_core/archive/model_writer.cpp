#include "archive/model_writer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>

#include "archive/model_layout.h"
#include "io/file_access.h"

namespace ckpt {

namespace {

// zlib counts input and output per call in uInt.
constexpr std::size_t kZlibChunk = UINT_MAX;

constexpr std::uint32_t kLocalSignature = 0x04034B50u;
constexpr std::uint32_t kCentralSignature = 0x02014B50u;
constexpr std::uint32_t kEndSignature = 0x06054B50u;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::size_t kZip64BlockSize = 20;  // tag, size, then two 8-byte sizes

// Ends the stream on every way out, allocation failure included.
struct DeflateStream {
  z_stream strm{};
  bool live = false;
  ~DeflateStream() {
    if (live) deflateEnd(&strm);
  }
};

// One entry of the rebuilt archive; `record` null stands for "model.dat".
struct Slot {
  const ArchiveEntry* record;
};

bool has_usable_headers(const ArchiveEntry& e) {
  return e.local_header.size >= kLocalHeaderFixed && e.central_header.size >= kCentralHeaderFixed;
}

// Where a name's bytes come from: a carried record decides alone, the base
// only answers for names the manifest does not carry. Null when neither has
// the name with headers complete enough to copy.
const ArchiveEntry* resolve_entry(const std::string& name, const ArchiveIndex& base,
                                  const EntryMap& carried) {
  auto c = carried.find(name);
  const ArchiveEntry* e = nullptr;
  if (c != carried.end()) {
    e = &c->second;
  } else {
    auto b = base.entries.find(name);
    if (b != base.entries.end()) e = &b->second;
  }
  if (e == nullptr || !has_usable_headers(*e)) return nullptr;
  return e;
}

void add_name(const std::string& name, const ArchiveIndex& base, const EntryMap& carried,
              std::vector<Slot>& slots, bool& main_listed) {
  if (is_main_entry_name(name)) {
    main_listed = true;
    slots.push_back(Slot{nullptr});
    return;
  }
  if (const ArchiveEntry* e = resolve_entry(name, base, carried)) slots.push_back(Slot{e});
}

// The entries to write, in write order. An explicit order is taken as it
// stands (carried entries it omits are dropped); without one the base's
// directory order is kept and carried names the base lacks follow in byte
// order. "model.dat" goes last when the list does not name it.
std::vector<Slot> list_slots(const ArchiveIndex& base, const std::vector<std::string>& order,
                             const EntryMap& carried) {
  std::vector<Slot> slots;
  bool main_listed = false;
  if (!order.empty()) {
    slots.reserve(order.size() + 1);
    for (const std::string& name : order) add_name(name, base, carried, slots, main_listed);
  } else {
    slots.reserve(base.order.size() + carried.size() + 1);
    for (const std::string& name : base.order) add_name(name, base, carried, slots, main_listed);
    if (!carried.empty()) {
      std::vector<std::string_view> listed(base.order.begin(), base.order.end());
      std::sort(listed.begin(), listed.end());
      for (const auto& kv : carried) {
        if (!std::binary_search(listed.begin(), listed.end(), std::string_view(kv.first))) {
          add_name(kv.first, base, carried, slots, main_listed);
        }
      }
    }
  }
  if (!main_listed) slots.push_back(Slot{nullptr});
  return slots;
}

struct MainValues {
  std::uint32_t crc;
  std::uint32_t compressed_size;
  std::uint32_t uncompressed_size;
};

void write_synth_local(std::uint8_t* p, const MainValues& v) {
  std::memset(p, 0, kSynthLocalHeaderSize);
  store_u32le(p + 0, kLocalSignature);
  store_u16le(p + 4, 45);
  store_u16le(p + 6, 6);
  store_u16le(p + 8, kMethodDeflate);
  store_u16le(p + 12, 0x2000);
  store_u32le(p + 14, v.crc);
  store_u32le(p + 18, v.compressed_size);
  store_u32le(p + 22, v.uncompressed_size);
  store_u16le(p + 26, kMainEntryNameSize);
  store_u16le(p + 28, kZip64BlockSize);
  std::memcpy(p + 30, kMainEntryName, kMainEntryNameSize);
  store_u16le(p + 39, kZip64Tag);
  store_u16le(p + 41, 16);
}

void write_synth_central(std::uint8_t* p, const MainValues& v) {
  std::memset(p, 0, kSynthCentralHeaderSize);
  store_u32le(p + 0, kCentralSignature);
  store_u16le(p + 6, 20);
  store_u16le(p + 8, 6);
  store_u16le(p + 10, kMethodDeflate);
  store_u16le(p + 14, 0x2000);
  store_u32le(p + 16, v.crc);
  store_u32le(p + 20, v.compressed_size);
  store_u32le(p + 24, v.uncompressed_size);
  store_u16le(p + 28, kMainEntryNameSize);
  std::memcpy(p + 46, kMainEntryName, kMainEntryNameSize);
}

// The base's own headers with the new CRC and sizes. The method is set to
// deflate because the new data always is, whatever the base stored, and the
// data-descriptor flag (bit 3) is cleared because none is written: the sizes
// stand in the headers. A ZIP64 block at the head of the extra field would
// carry stale 64-bit sizes, so they are cleared.
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;

void patch_base_local(std::uint8_t* p, std::size_t size, const MainValues& v) {
  store_u16le(p + 6, static_cast<std::uint16_t>(load_u16le(p + 6) & ~kDataDescriptorFlag));
  store_u16le(p + 8, kMethodDeflate);
  store_u32le(p + 14, v.crc);
  store_u32le(p + 18, v.compressed_size);
  store_u32le(p + 22, v.uncompressed_size);
  const std::size_t n = load_u16le(p + 26);
  const std::size_t e = load_u16le(p + 28);
  if (size >= kLocalHeaderFixed + n + kZip64BlockSize && e >= kZip64BlockSize) {
    std::uint8_t* extra = p + kLocalHeaderFixed + n;
    if (load_u16le(extra) == kZip64Tag) std::memset(extra + 4, 0, 16);
  }
}

void patch_base_central(std::uint8_t* p, const MainValues& v) {
  store_u16le(p + 8, static_cast<std::uint16_t>(load_u16le(p + 8) & ~kDataDescriptorFlag));
  store_u16le(p + 10, kMethodDeflate);
  store_u32le(p + 16, v.crc);
  store_u32le(p + 20, v.compressed_size);
  store_u32le(p + 24, v.uncompressed_size);
}

void add_part(std::vector<ByteView>& parts, ByteView v) {
  if (v.size != 0) parts.push_back(v);
}

}  // namespace

std::uint32_t crc32_of(ByteView content) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = content.data;
  std::size_t left = content.size;
  while (left > 0) {
    const std::size_t n = std::min(left, kZlibChunk);
    crc = crc32(crc, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

bool deflate_main_content(ByteView content, std::uint64_t max_output, Bytes& out) {
  DeflateStream ds;
  if (deflateInit2(&ds.strm, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  ds.live = true;

  // One byte beyond the limit lets a stream of exactly max_output bytes
  // finish: zlib does not end a stream whose last byte fills the buffer.
  // deflateBound works in uLong, 32 bits on Windows; when the bound cannot be
  // expressed there it is larger than any size the archive could hold, so
  // the limit alone caps the buffer.
  std::uint64_t capacity = std::min<std::uint64_t>(max_output, kMaxArchiveFieldValue) + 1;
  if (content.size <= std::numeric_limits<uLong>::max()) {
    const uLong bound = deflateBound(&ds.strm, static_cast<uLong>(content.size));
    if (bound >= content.size && bound < capacity) capacity = bound;
  }
  capacity = std::min<std::uint64_t>(capacity, std::numeric_limits<std::size_t>::max());
  out.resize(static_cast<std::size_t>(capacity));

  const std::uint8_t* in = content.data;
  std::size_t in_left = content.size;
  std::uint8_t* dst = out.data();
  std::size_t out_left = out.size();
  for (;;) {
    if (ds.strm.avail_in == 0 && in_left > 0) {
      const std::size_t n = std::min(in_left, kZlibChunk);
      ds.strm.next_in = const_cast<Bytef*>(in);
      ds.strm.avail_in = static_cast<uInt>(n);
      in += n;
      in_left -= n;
    }
    if (ds.strm.avail_out == 0 && out_left > 0) {
      const std::size_t n = std::min(out_left, kZlibChunk);
      ds.strm.next_out = dst;
      ds.strm.avail_out = static_cast<uInt>(n);
      dst += n;
      out_left -= n;
    }
    const int ret = deflate(&ds.strm, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (ret == Z_STREAM_END) break;
    // Z_BUF_ERROR: no progress was possible.
    if (ret != Z_OK) return false;
    // Output space used up before the stream ended: the data would not fit.
    if (ds.strm.avail_out == 0 && out_left == 0) return false;
  }
  out.resize(out.size() - out_left - ds.strm.avail_out);
  return out.size() <= max_output;
}

bool lay_out_model_archive(const ArchiveIndex& base, const std::vector<std::string>& order,
                           const EntryMap& carried, ByteView preamble, ByteView content,
                           std::uint64_t limit, ModelArchiveLayout& layout) {
  limit = std::min(limit, kMaxArchiveFieldValue);
  const ByteView head = preamble.size == kPreambleSize ? preamble : base.preamble;
  // Every stored offset assumes exactly this many bytes in front.
  if (head.size != kPreambleSize) return false;

  const std::vector<Slot> slots = list_slots(base, order, carried);
  if (slots.size() > kMaxArchiveEntries) return false;

  // Everything but "model.dat" is known now: refuse an archive that cannot
  // fit before spending time on the deflate.
  std::uint64_t copied_area = 0;
  std::uint64_t copied_central = 0;
  std::size_t main_count = 0;
  for (const Slot& s : slots) {
    if (s.record == nullptr) {
      ++main_count;
      continue;
    }
    copied_area += s.record->local_header.size + s.record->payload.size;
    copied_central += s.record->central_header.size;
  }
  if (copied_area > limit || copied_central > limit || content.size > limit) return false;

  if (!deflate_main_content(content, limit, layout.deflated)) return false;
  const MainValues values{crc32_of(content), static_cast<std::uint32_t>(layout.deflated.size()),
                          static_cast<std::uint32_t>(content.size)};

  // Headers of "model.dat": the base's own when complete, else synthesized.
  Bytes main_central;
  auto base_main = base.entries.find(kMainEntryName);
  if (base_main != base.entries.end() && has_usable_headers(base_main->second)) {
    const ArchiveEntry& m = base_main->second;
    layout.main_local.assign(m.local_header.begin(), m.local_header.end());
    main_central.assign(m.central_header.begin(), m.central_header.end());
    patch_base_local(layout.main_local.data(), layout.main_local.size(), values);
    patch_base_central(main_central.data(), values);
  } else {
    layout.main_local.resize(kSynthLocalHeaderSize);
    main_central.resize(kSynthCentralHeaderSize);
    write_synth_local(layout.main_local.data(), values);
    write_synth_central(main_central.data(), values);
  }

  const std::uint64_t main_area = layout.main_local.size() + layout.deflated.size();
  if (copied_area + main_count * main_area > limit) return false;
  const std::uint64_t central_size = copied_central + main_count * main_central.size();
  if (central_size > limit) return false;

  layout.central.resize(static_cast<std::size_t>(central_size));
  layout.parts.clear();
  layout.parts.reserve(2 * slots.size() + 3);
  add_part(layout.parts, head);

  std::uint64_t offset = 0;
  std::uint8_t* c = layout.central.data();
  for (const Slot& s : slots) {
    ByteView local, data, central;
    if (s.record == nullptr) {
      local = view_of(layout.main_local);
      data = view_of(layout.deflated);
      central = view_of(main_central);
    } else {
      local = s.record->local_header;
      data = s.record->payload;
      central = s.record->central_header;
    }
    std::memcpy(c, central.data, central.size);
    store_u32le(c + 42, static_cast<std::uint32_t>(offset));
    c += central.size;
    add_part(layout.parts, local);
    add_part(layout.parts, data);
    offset += local.size + data.size;
  }

  std::uint8_t* e = layout.end_record;
  std::memset(e, 0, kEndRecordSize);
  store_u32le(e + 0, kEndSignature);
  store_u16le(e + 8, static_cast<std::uint16_t>(slots.size()));
  store_u16le(e + 10, static_cast<std::uint16_t>(slots.size()));
  store_u32le(e + 12, static_cast<std::uint32_t>(central_size));
  store_u32le(e + 16, static_cast<std::uint32_t>(offset));
  add_part(layout.parts, view_of(layout.central));
  add_part(layout.parts, ByteView{layout.end_record, kEndRecordSize});
  layout.entry_count = slots.size();
  return true;
}

bool write_model_archive(const ArchiveIndex& base, const std::vector<std::string>& order,
                         const EntryMap& carried, ByteView preamble, ByteView content,
                         const std::string& output_path) {
  ModelArchiveLayout layout;
  if (!lay_out_model_archive(base, order, carried, preamble, content, kMaxArchiveFieldValue,
                             layout)) {
    return false;
  }
  return write_file_atomic(output_path, layout.parts.data(), layout.parts.size());
}

}  // namespace ckpt

#include "archive/model_writer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "archive/model_failure.h"
#include "archive/model_layout.h"
#include "archive/rebuild_rules.h"
#include "archive/zip_format.h"
#include "common/work_control.h"
#include "deflate/level1_deflate.h"
#include "io/file_access.h"

namespace ckpt {

namespace {

// The synthesized local header's extra field: a ZIP64 block with two zeroed
// 8-byte sizes (tag, data size, data).
constexpr std::size_t kZip64BlockSize = 20;

// One entry of the rebuilt archive; `record` null stands for "model.dat".
// `descriptor` is the length of the data descriptor written after the
// stored data (0 for none).
struct Slot {
  const ArchiveEntry* record;
  std::size_t descriptor = 0;
};

// Streaming writers set bit 3 and put the CRC and sizes in a descriptor
// behind the data; readers that walk the local headers need it there. Its
// values come from the central header (the local one may hold zeros); the
// sizes are 8 bytes wide when the local header has a ZIP64 block.
std::size_t descriptor_size(const ArchiveEntry& e) {
  if ((load_u16le(e.local_header.data + local_field::flags) & kFlagDataDescriptor) == 0) return 0;
  return local_header_has_zip64(e.local_header.data, e.local_header.size) ? kZip64DescriptorSize
                                                                          : kDescriptorSize;
}

void write_descriptor(std::uint8_t* p, std::size_t size, const ArchiveEntry& e) {
  const std::uint8_t* c = e.central_header.data;
  const CentralValues v = read_central_values(c, e.central_header.size);
  store_u32le(p, kDescriptorSignature);
  store_u32le(p + 4, load_u32le(c + central_field::crc32));
  if (size == kZip64DescriptorSize) {
    store_u32le(p + 8, static_cast<std::uint32_t>(v.compressed_size));
    store_u32le(p + 12, static_cast<std::uint32_t>(v.compressed_size >> 32));
    store_u32le(p + 16, static_cast<std::uint32_t>(v.uncompressed_size));
    store_u32le(p + 20, static_cast<std::uint32_t>(v.uncompressed_size >> 32));
  } else {
    store_u32le(p + 8, static_cast<std::uint32_t>(v.compressed_size));
    store_u32le(p + 12, static_cast<std::uint32_t>(v.uncompressed_size));
  }
}

bool names_main_entry(const std::uint8_t* name, std::size_t size) {
  return size == kMainEntryNameSize && std::memcmp(name, kMainEntryName, kMainEntryNameSize) == 0;
}

// The data the rebuild writes for "model.dat" is plain deflate.
bool claims_plain_deflate(std::uint16_t method, std::uint16_t flags) {
  return method == kMethodDeflate && (flags & kFlagEncrypted) == 0;
}

bool main_local_usable(ByteView h) {
  if (h.size < kLocalHeaderFixed || load_u32le(h.data) != kLocalSignature) return false;
  const std::size_t n = load_u16le(h.data + local_field::name_length);
  const std::size_t e = load_u16le(h.data + local_field::extra_length);
  return h.size == kLocalHeaderFixed + n + e && names_main_entry(h.data + kLocalHeaderFixed, n) &&
         claims_plain_deflate(load_u16le(h.data + local_field::method), load_u16le(h.data + local_field::flags)) &&
         extra_field_is_whole(h.data + kLocalHeaderFixed + n, e);
}

bool main_central_usable(ByteView h) {
  if (h.size < kCentralHeaderFixed || load_u32le(h.data) != kCentralSignature) return false;
  const std::size_t n = load_u16le(h.data + central_field::name_length);
  const std::size_t e = load_u16le(h.data + central_field::extra_length);
  const std::size_t k = load_u16le(h.data + central_field::comment_length);
  return h.size == kCentralHeaderFixed + n + e + k && names_main_entry(h.data + kCentralHeaderFixed, n) &&
         claims_plain_deflate(load_u16le(h.data + central_field::method),
                              load_u16le(h.data + central_field::flags)) &&
         extra_field_is_whole(h.data + kCentralHeaderFixed + n, e);
}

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
  if (const ArchiveEntry* e = resolve_entry(name, base, carried)) {
    slots.push_back(Slot{e, descriptor_size(*e)});
  }
}

// The entries to write, in write order. An explicit order is taken as it
// stands (carried entries it omits are dropped); without one the base's
// directory order is kept and carried names the base lacks follow in byte
// order. "model.dat" goes last when the list does not name it.
std::vector<Slot> list_slots(const ArchiveIndex& base, const std::vector<std::string>& order,
                             const EntryMap& carried) {
  std::vector<Slot> slots;
  bool main_listed = false;
  if (order_is_given(order)) {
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
  store_u16le(p + local_field::version_needed, 45);
  store_u16le(p + local_field::flags, 6);
  store_u16le(p + local_field::method, kMethodDeflate);
  store_u16le(p + local_field::date, 0x2000);
  store_u32le(p + local_field::crc32, v.crc);
  store_u32le(p + local_field::compressed_size, v.compressed_size);
  store_u32le(p + local_field::uncompressed_size, v.uncompressed_size);
  store_u16le(p + local_field::name_length, kMainEntryNameSize);
  store_u16le(p + local_field::extra_length, kZip64BlockSize);
  std::memcpy(p + kLocalHeaderFixed, kMainEntryName, kMainEntryNameSize);
  store_u16le(p + kLocalHeaderFixed + kMainEntryNameSize, kZip64Tag);
  store_u16le(p + kLocalHeaderFixed + kMainEntryNameSize + 2, kZip64BlockSize - 4);
}

void write_synth_central(std::uint8_t* p, const MainValues& v) {
  std::memset(p, 0, kSynthCentralHeaderSize);
  store_u32le(p + 0, kCentralSignature);
  store_u16le(p + central_field::version_needed, 20);
  store_u16le(p + central_field::flags, 6);
  store_u16le(p + central_field::method, kMethodDeflate);
  store_u16le(p + central_field::date, 0x2000);
  store_u32le(p + central_field::crc32, v.crc);
  store_u32le(p + central_field::compressed_size, v.compressed_size);
  store_u32le(p + central_field::uncompressed_size, v.uncompressed_size);
  store_u16le(p + central_field::name_length, kMainEntryNameSize);
  std::memcpy(p + kCentralHeaderFixed, kMainEntryName, kMainEntryNameSize);
}

// Writes a size or offset: into the header's ZIP64 block when the field
// holds the marker and the block has its slot (the marker stays, so the
// block's layout stays as its writer made it), else into the field itself.
void put_field(std::uint8_t* h, std::size_t field_at, std::size_t slot, std::uint32_t value) {
  if (slot != 0) {
    store_u32le(h + slot, value);
    store_u32le(h + slot + 4, 0);
  } else {
    store_u32le(h + field_at, value);
  }
}

// Reused headers (the target's as carried, or the base's own) with the new
// CRC and sizes. The method is set to deflate because the new data always
// is, whatever the base stored, and the data-descriptor flag (bit 3) is
// cleared because the sizes stand in the headers, so no descriptor follows
// "model.dat". Sizes that the headers keep in ZIP64 blocks get their new
// values there. Without such sizes, a ZIP64 block at the head of the local
// extra field would carry stale ones, so they are cleared.
void patch_reused_local(std::uint8_t* p, std::size_t size, const MainValues& v) {
  const Zip64Slots slots = local_zip64_slots(p, size);
  store_u16le(p + local_field::flags,
              static_cast<std::uint16_t>(load_u16le(p + local_field::flags) & ~kFlagDataDescriptor));
  store_u16le(p + local_field::method, kMethodDeflate);
  store_u32le(p + local_field::crc32, v.crc);
  put_field(p, local_field::compressed_size, slots.compressed_size, v.compressed_size);
  put_field(p, local_field::uncompressed_size, slots.uncompressed_size, v.uncompressed_size);
  if (slots.compressed_size != 0 || slots.uncompressed_size != 0) return;
  const std::size_t n = load_u16le(p + local_field::name_length);
  const std::size_t e = load_u16le(p + local_field::extra_length);
  if (size >= kLocalHeaderFixed + n + kZip64BlockSize && e >= kZip64BlockSize) {
    std::uint8_t* extra = p + kLocalHeaderFixed + n;
    if (load_u16le(extra) == kZip64Tag) std::memset(extra + 4, 0, 16);
  }
}

void patch_reused_central(std::uint8_t* p, std::size_t size, const MainValues& v) {
  const Zip64Slots slots = read_central_values(p, size).slots;
  store_u16le(p + central_field::flags,
              static_cast<std::uint16_t>(load_u16le(p + central_field::flags) & ~kFlagDataDescriptor));
  store_u16le(p + central_field::method, kMethodDeflate);
  store_u32le(p + central_field::crc32, v.crc);
  put_field(p, central_field::compressed_size, slots.compressed_size, v.compressed_size);
  put_field(p, central_field::uncompressed_size, slots.uncompressed_size, v.uncompressed_size);
}

// The entry's new place; a ZIP64 offset is moved in its block.
void set_local_header_offset(std::uint8_t* c, std::size_t size, std::uint32_t offset) {
  put_field(c, central_field::local_header_offset, read_central_values(c, size).slots.local_header_offset,
            offset);
}

void add_part(std::vector<ByteView>& parts, ByteView v) {
  if (v.size != 0) parts.push_back(v);
}

}  // namespace

bool main_headers_usable(const MainHeaders& headers) {
  return main_local_usable(headers.local) && main_central_usable(headers.central);
}

bool deflate_main_content(ByteView content, std::uint64_t max_output, Bytes& out, std::uint32_t& crc) {
  // The parallel encoder writes zlib's level-1 bytes exactly; its stream
  // length is checked afterwards, as zlib's would be bounded by the buffer.
  return deflate_level1(content, out, &crc) && out.size() <= max_output;
}

bool lay_out_model_archive(const ArchiveIndex& base, const std::vector<std::string>& order,
                           const EntryMap& carried, ByteView preamble, ByteView content,
                           std::uint64_t limit, ModelArchiveLayout& layout, Failure* why,
                           const MainHeaders& target_main) {
  limit = std::min(limit, kMaxArchiveFieldValue);
  const ByteView head = preamble_replaces_base(preamble) ? preamble : base.preamble;
  // Every stored offset assumes exactly this many bytes in front.
  if (head.size != kPreambleSize) {
    note(why, ModelFail::not_model_file);
    return false;
  }

  const std::vector<Slot> slots = list_slots(base, order, carried);
  if (slots.size() > kMaxArchiveEntries) {
    note(why, ModelFail::too_many_entries);
    return false;
  }

  // Everything but "model.dat" is known now: refuse an archive that cannot
  // fit before spending time on the deflate.
  std::uint64_t copied_area = 0;
  std::uint64_t copied_central = 0;
  std::size_t descriptors = 0;
  std::size_t main_count = 0;
  for (const Slot& s : slots) {
    if (s.record == nullptr) {
      ++main_count;
      continue;
    }
    copied_area += s.record->local_header.size + s.record->payload.size + s.descriptor;
    copied_central += s.record->central_header.size;
    descriptors += s.descriptor;
  }
  if (copied_area > limit || copied_central > limit || content.size > limit) {
    note(why, Fail::output_too_large);
    return false;
  }

  std::uint32_t crc = 0;
  if (work_stopped()) {
    note(why, Fail::stopped);
    return false;
  }
  work_report(WorkStep::deflating, 0, content.size);
  if (!deflate_main_content(content, limit, layout.deflated, crc)) {
    // The encoder fails only when stopped, out of memory or past the limit.
    note(why, work_stopped() ? Fail::stopped
              : layout.deflated.size() > limit ? Fail::output_too_large
                                               : Fail::out_of_memory);
    return false;
  }
  work_report(WorkStep::deflating, content.size, content.size);
  const MainValues values{crc, static_cast<std::uint32_t>(layout.deflated.size()),
                          static_cast<std::uint32_t>(content.size)};

  // Headers of "model.dat": the target's as carried when usable, else the
  // base's own when complete, else synthesized.
  Bytes main_central;
  MainHeaders reused = target_main;
  if (!main_headers_usable(reused)) {
    auto base_main = base.entries.find(kMainEntryName);
    const bool base_usable = base_main != base.entries.end() && has_usable_headers(base_main->second);
    reused = base_usable ? MainHeaders{base_main->second.local_header, base_main->second.central_header}
                         : MainHeaders{};
  }
  if (!reused.local.empty()) {
    layout.main_local.assign(reused.local.begin(), reused.local.end());
    main_central.assign(reused.central.begin(), reused.central.end());
    patch_reused_local(layout.main_local.data(), layout.main_local.size(), values);
    patch_reused_central(main_central.data(), main_central.size(), values);
  } else {
    layout.main_local.resize(kSynthLocalHeaderSize);
    main_central.resize(kSynthCentralHeaderSize);
    write_synth_local(layout.main_local.data(), values);
    write_synth_central(main_central.data(), values);
  }

  const std::uint64_t main_area = layout.main_local.size() + layout.deflated.size();
  const std::uint64_t central_size = copied_central + main_count * main_central.size();
  if (copied_area + main_count * main_area > limit || central_size > limit) {
    note(why, Fail::output_too_large);
    return false;
  }

  layout.central.resize(static_cast<std::size_t>(central_size));
  // Sized once: the parts point into it.
  layout.descriptors.resize(descriptors);
  layout.parts.clear();
  layout.parts.reserve(3 * slots.size() + 3);
  add_part(layout.parts, head);

  std::uint64_t offset = 0;
  std::uint8_t* c = layout.central.data();
  std::uint8_t* d = layout.descriptors.data();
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
    set_local_header_offset(c, central.size, static_cast<std::uint32_t>(offset));
    c += central.size;
    add_part(layout.parts, local);
    add_part(layout.parts, data);
    offset += local.size + data.size;
    if (s.descriptor != 0) {
      write_descriptor(d, s.descriptor, *s.record);
      add_part(layout.parts, ByteView{d, s.descriptor});
      d += s.descriptor;
      offset += s.descriptor;
    }
  }

  std::uint8_t* e = layout.end_record;
  std::memset(e, 0, kEndRecordSize);
  store_u32le(e + 0, kEndSignature);
  store_u16le(e + end_field::entries_on_disk, static_cast<std::uint16_t>(slots.size()));
  store_u16le(e + end_field::entries, static_cast<std::uint16_t>(slots.size()));
  store_u32le(e + end_field::directory_size, static_cast<std::uint32_t>(central_size));
  store_u32le(e + end_field::directory_offset, static_cast<std::uint32_t>(offset));
  add_part(layout.parts, view_of(layout.central));
  add_part(layout.parts, ByteView{layout.end_record, kEndRecordSize});
  layout.entry_count = slots.size();
  return true;
}

bool write_model_archive(const ArchiveIndex& base, const std::vector<std::string>& order,
                         const EntryMap& carried, ByteView preamble, ByteView content,
                         const std::string& output_path, Failure* why, const MainHeaders& target_main) {
  ModelArchiveLayout layout;
  if (!lay_out_model_archive(base, order, carried, preamble, content, kMaxArchiveFieldValue,
                             layout, why, target_main)) {
    return false;
  }
  return write_file_atomic(output_path, layout.parts.data(), layout.parts.size(), why);
}

}  // namespace ckpt

// build_delta and restore_from_delta: the order of the work, what each step
// holds, and when large buffers can be let go.
#include "delta/delta_ops.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "archive/archive_index.h"
#include "archive/index_detach.h"
#include "archive/inflate_threads.h"
#include "archive/model_writer.h"
#include "delta/delta_container.h"
#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "io/file_access.h"
#include "io/threads.h"
#include "io/work_control.h"

namespace ckpt {
namespace {

// Frees a buffer's storage now rather than at the end of the call.
void release(Bytes& bytes) { Bytes().swap(bytes); }

constexpr std::uint16_t kMethodDeflate = 8;

// One model file on its way to its "model.dat" content. Once the content is
// decoded the file is let go, unless something still points into it.
struct ModelSource {
  Bytes file;
  ArchiveIndex index;
  Bytes detached;  // the index's headers and small payloads, once copied out
  bool index_detached = false;
  Bytes storage;  // decoded content
  ByteView content;
};

// Copies what the index must keep into the source's own storage, so that the
// file can go as soon as its content is decoded.
void detach(ModelSource& m, DetachPayloads payloads) {
  m.index_detached = detach_index(m.index, view_of(m.file), payloads, m.detached);
}

// Only changed entries travel in the manifest: the stored data of the
// others need not be copied out of the target file.
void drop_unchanged_payloads(const ArchiveIndex& base, ArchiveIndex& target) {
  std::vector<const ArchiveEntry*> changed;
  collect_changed_entries(base, target, changed);
  std::size_t next = 0;  // both walk the entries in map order
  for (auto& [name, entry] : target.entries) {
    if (next < changed.size() && changed[next] == &entry) {
      ++next;
    } else if (!is_main_entry_name(name)) {
      entry.payload = ByteView{};
    }
  }
}

// Decodes "model.dat" and lets the file go when nothing points into it any
// more. `forget_payload` false leaves the index untouched (another thread
// may be reading it); the caller then clears the stale view later.
bool decode_main(ModelSource& m, bool forget_payload = true) {
  if (!extract_main_content(m.index, m.storage, m.content)) return false;
  // A stored (not deflated) content is a view into the file: keep the file.
  const bool content_owned = m.content.data == m.storage.data() && m.content.size == m.storage.size();
  if (m.index_detached && content_owned) {
    if (forget_payload) forget_main_payload(m.index);
    release(m.file);
  }
  return true;
}

bool open_model(const std::string& path, ModelSource& m) {
  return read_file_bytes(path, m.file) && index_archive(view_of(m.file), m.index);
}

// The target's whole share of the work before the frame: read, index, keep
// what the manifest needs, decode. Reads only names and CRC-32s of `base`.
bool prepare_target(const std::string& path, const ArchiveIndex& base, ModelSource& target) {
  if (!open_model(path, target)) return false;
  // A delta that apply could not rebuild is not made: every name must fit
  // the manifest, every entry must be carried whole, and what is carried
  // stays within the target's size.
  if (!manifest_can_describe(target.index) || !entries_fit_file(target.index, target.file.size())) {
    return false;
  }
  drop_unchanged_payloads(base, target.index);
  detach(target, DetachPayloads::keep);
  return decode_main(target);
}

// Below this much deflated data in the base the work beside it is over too
// soon for a thread of its own to pay for its start (measured: the start
// and join cost about 135 us here, the time zlib takes to inflate about
// 15 KiB of deflated data).
constexpr std::size_t kThreadedDecodeMin = 64 * 1024;

bool worth_a_thread(const ArchiveIndex& base) {
  const auto it = base.entries.find(kMainEntryName);
  return it != base.entries.end() && it->second.method == kMethodDeflate &&
         it->second.payload.size >= kThreadedDecodeMin;
}

bool prepare_in_turn(ModelSource& base, const std::string& target_path, ModelSource& target) noexcept {
  try {
    return decode_main(base) && prepare_target(target_path, base.index, target);
  } catch (...) {  // out of memory: the call fails like any other decode
    return false;
  }
}

// Both contents: the target is read, indexed and inflated on a thread of the
// call's own while the calling thread inflates the base. The thread is joined
// before this returns; a failure or an exception on either side is a plain
// false.
bool prepare_both(ModelSource& base, const std::string& target_path, ModelSource& target) noexcept {
  if (!worth_a_thread(base.index)) return prepare_in_turn(base, target_path, target);
  struct TargetJob {
    const ArchiveIndex* base_index;
    const std::string* path;
    ModelSource* target;
    WorkControl* control;
    unsigned inflate_threads;  // each decode gets half the machine
    bool ok;
  } job{&base.index, &target_path, &target, current_work(), std::max(1u, inflate_threads() / 2), false};
  Thread worker;
  const bool started = worker.start(
      [](void* p) {
        auto* j = static_cast<TargetJob*>(p);
        const WorkScope scope(j->control);
        const InflateThreads share(j->inflate_threads);
        try {
          j->ok = prepare_target(*j->path, *j->base_index, *j->target);
        } catch (...) {
          j->ok = false;
        }
      },
      &job);
  // No thread to be had: the same work, one after the other.
  if (!started) return prepare_in_turn(base, target_path, target);
  bool base_ok = false;
  const InflateThreads share(job.inflate_threads);
  try {
    base_ok = decode_main(base, false);
  } catch (...) {
    base_ok = false;
  }
  worker.join();
  if (base_ok && base.file.empty()) forget_main_payload(base.index);
  return base_ok && job.ok;
}

}  // namespace

DeltaOutcome build_delta(const std::string& base_path, const std::string& target_path,
                         const std::string& delta_path, const ManifestGenerator& generator) {
  // The delta must not replace what it is made from.
  if (paths_name_same_file(delta_path, base_path) || paths_name_same_file(delta_path, target_path)) {
    return DeltaOutcome::failed;
  }
  ModelSource base, target;
  if (!open_model(base_path, base)) return DeltaOutcome::failed;
  // Of the base the manifest needs only names and CRC-32s, of the target the
  // changed entries whole: each file can go once its content is decoded.
  // Whether a base entry is whole must be known before its stored data goes.
  forget_partial_entries(base.index);
  detach(base, DetachPayloads::drop);

  if (!prepare_both(base, target_path, target)) return DeltaOutcome::failed;
  Bytes frame;
  if (!compress_model_frame(base.content, target.content, frame)) return DeltaOutcome::failed;
  // Both decoded contents are gone before the manifest is made.
  release(base.storage);
  release(target.storage);

  ManifestSource source;
  source.order = &target.index.order;
  source.preamble = target.index.preamble;
  collect_changed_entries(base.index, target.index, source.changed);

  if (!manifest_text_may_fit(source)) return DeltaOutcome::failed;

  ByteView text;
  if (!generator.generate(source, generator.context, &text)) return DeltaOutcome::stopped;
  if (!manifest_text_within_bounds(text)) return DeltaOutcome::failed;

  Bytes manifest;
  if (!deflate_manifest(text, manifest)) return DeltaOutcome::failed;
  if (manifest.size() > std::numeric_limits<std::uint32_t>::max()) return DeltaOutcome::failed;
  // A larger delta could never be read back by apply.
  if (kDeltaHeaderSize + std::uint64_t{manifest.size()} + frame.size() > kMaxFileSize) {
    return DeltaOutcome::failed;
  }

  std::uint8_t header[kDeltaHeaderSize];
  put_delta_header(static_cast<std::uint32_t>(manifest.size()), header);
  const ByteView parts[] = {{header, sizeof header}, view_of(manifest), view_of(frame)};
  return write_file_atomic(delta_path, parts, 3) ? DeltaOutcome::written : DeltaOutcome::failed;
}

DeltaOutcome restore_from_delta(const std::string& base_path, const std::string& delta_path,
                                const std::string& output_path, const ManifestParser& parser) {
  // The rebuilt file must not replace what it is rebuilt from.
  if (paths_name_same_file(output_path, base_path) || paths_name_same_file(output_path, delta_path)) {
    return DeltaOutcome::failed;
  }
  ModelSource base;
  Bytes delta_file;
  if (!read_file_bytes(base_path, base.file)) return DeltaOutcome::failed;
  if (!read_file_bytes(delta_path, delta_file)) return DeltaOutcome::failed;

  if (!index_archive(view_of(base.file), base.index)) return DeltaOutcome::failed;
  // The rebuild copies the base's other entries: keep them, let the file go.
  detach(base, DetachPayloads::keep);
  if (!decode_main(base)) return DeltaOutcome::failed;

  ByteView manifest_bytes, frame;
  if (!split_delta(view_of(delta_file), manifest_bytes, frame)) return DeltaOutcome::failed;

  DeltaManifest manifest;
  if (!manifest_bytes.empty()) {
    Bytes text;
    // A text longer than any manifest create_delta writes is refused while it
    // inflates: a few MB of forged delta could otherwise ask for 4 GiB.
    if (!inflate_bytes(manifest_bytes.data, manifest_bytes.size, text, 0, kMaxManifestTextSize)) {
      return DeltaOutcome::failed;
    }
    // Before the parser allocates anything for it.
    if (!manifest_text_within_bounds(view_of(text))) return DeltaOutcome::failed;
    if (!parser.parse(view_of(text), parser.context, &manifest)) return DeltaOutcome::stopped;
  }

  Bytes content;
  if (!decompress_model_frame(frame, base.content, content)) return DeltaOutcome::failed;
  // The rebuild needs the base index and the manifest, not the base content
  // or the delta: let them go before the deflate.
  release(base.storage);
  release(delta_file);

  return write_model_archive(base.index, manifest.order, manifest.carried, manifest.preamble,
                             view_of(content), output_path)
             ? DeltaOutcome::written
             : DeltaOutcome::failed;
}

}  // namespace ckpt

// build_delta and restore_from_delta: the order of the work, what each step
// holds, and when large buffers can be let go.
#include "delta/delta_ops.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "archive/archive_index.h"
#include "archive/index_detach.h"
#include "archive/model_writer.h"
#include "common/thread_budget.h"
#include "common/threads.h"
#include "common/work_control.h"
#include "delta/delta_container.h"
#include "delta/delta_failure.h"
#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

// Frees a buffer's storage now rather than at the end of the call.
void release(Bytes& bytes) { Bytes().swap(bytes); }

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
bool decode_main(ModelSource& m, bool forget_payload = true, Failure* why = nullptr) {
  if (work_stopped()) {
    note(why, Fail::stopped);
    return false;
  }
  const auto main = m.index.entries.find(kMainEntryName);
  const std::size_t stored = main == m.index.entries.end() ? 0 : main->second.payload.size;
  work_report(WorkStep::inflating, 0, stored);
  if (!extract_main_content(m.index, m.storage, m.content)) {
    note(why, work_stopped() ? Fail::stopped : main_entry_failure(m.index));
    return false;
  }
  work_report(WorkStep::inflating, stored, stored);
  // A stored (not deflated) content is a view into the file: keep the file.
  const bool content_owned = m.content.data == m.storage.data() && m.content.size == m.storage.size();
  if (m.index_detached && content_owned) {
    if (forget_payload) forget_main_payload(m.index);
    release(m.file);
  }
  return true;
}

// A model file's index. A delta given where a model file belongs was named
// as such from its first bytes, before the work (given_a_delta).
bool open_model(const std::string& path, ModelSource& m, Failure* why = nullptr) {
  return read_file_bytes(path, m.file, why) && index_archive(view_of(m.file), m.index, why);
}

// Notes a stop that came between two steps.
bool stopped_here(Failure* why) {
  if (!work_stopped()) return false;
  note(why, Fail::stopped);
  return true;
}

// The target's whole share of the work before the frame: read, index, keep
// what the manifest needs, decode. Reads only names and CRC-32s of `base`.
bool prepare_target(const std::string& path, const ArchiveIndex& base, ModelSource& target,
                    Failure* why) {
  const WorkFileScope on_target(static_cast<int>(Role::target));
  if (!open_model(path, target, why)) return false;
  // A delta that apply could not rebuild is not made: every name must fit
  // the manifest, every entry must be carried whole, and what is carried
  // stays within the target's size.
  if (!manifest_can_describe(target.index)) {
    note(why, target.index.order.size() > kMaxArchiveEntries ? ModelFail::too_many_entries
                                                             : DeltaFail::name_with_zero);
    return false;
  }
  if (!entries_fit_file(target.index, target.file.size())) {
    const auto main = target.index.entries.find(kMainEntryName);
    note(why, main != target.index.entries.end() && !entry_is_whole(main->second) ? ModelFail::main_outside_file
                                                                                   : DeltaFail::entries_not_whole);
    return false;
  }
  drop_unchanged_payloads(base, target.index);
  detach(target, DetachPayloads::keep);
  return decode_main(target, true, why);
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

// The reasons of both sides: a failed base is named first, as when the
// work runs in turn.
struct PrepareReasons {
  Failure base;
  Failure target;
};

bool prepare_in_turn(ModelSource& base, const std::string& target_path, ModelSource& target,
                     PrepareReasons& why) noexcept {
  try {
    work_name_file(static_cast<int>(Role::base));
    return decode_main(base, true, &why.base) && prepare_target(target_path, base.index, target, &why.target);
  } catch (...) {  // out of memory: the call fails like any other decode
    note(failed(&why.base) ? &why.target : &why.base, Fail::out_of_memory);
    return false;
  }
}

// Both contents: the target is read, indexed and inflated on a thread of the
// call's own while the calling thread inflates the base. The thread is joined
// before this returns; a failure or an exception on either side is a plain
// false.
bool prepare_both(ModelSource& base, const std::string& target_path, ModelSource& target,
                  PrepareReasons& why) noexcept {
  if (!worth_a_thread(base.index)) return prepare_in_turn(base, target_path, target, why);
  struct TargetJob {
    const ArchiveIndex* base_index;
    const std::string* path;
    ModelSource* target;
    Failure* why;
    unsigned decode_threads;  // each decode gets half the budget
    bool ok;
  } job{&base.index, &target_path, &target, &why.target, std::max(1u, thread_budget() / 2), false};
  Thread worker;
  const bool started = worker.start(
      [](void* p) {
        auto* j = static_cast<TargetJob*>(p);
        const ThreadBudget share(j->decode_threads);
        try {
          j->ok = prepare_target(*j->path, *j->base_index, *j->target, j->why);
        } catch (...) {
          note(j->why, Fail::out_of_memory);
          j->ok = false;
        }
      },
      &job);
  // No thread to be had: the same work, one after the other.
  if (!started) return prepare_in_turn(base, target_path, target, why);
  bool base_ok = false;
  const ThreadBudget share(job.decode_threads);
  try {
    const WorkFileScope on_base(static_cast<int>(Role::base));
    base_ok = decode_main(base, false, &why.base);
  } catch (...) {
    note(&why.base, Fail::out_of_memory);
    base_ok = false;
  }
  worker.join();
  if (base_ok && base.file.empty()) forget_main_payload(base.index);
  return base_ok && job.ok;
}

DeltaOutcome fail(Failure* why, FailInput input, FailStep step, FailWhat fallback = Fail::none) {
  if (why != nullptr && work_stopped()) note(why, Fail::stopped);
  fail_in(why, input, step, fallback == Fail::none ? Fail::out_of_memory : fallback);
  return DeltaOutcome::failed;
}

// The output must not replace what it is made from.
bool names_an_input(const std::string& output, FailInput output_role, const std::string& a, FailInput a_role,
                    const std::string& b, FailInput b_role, Failure* why) {
  const FailInput named = paths_name_same_file(output, a) ? a_role
                          : paths_name_same_file(output, b) ? b_role
                                                            : FailInput::none;
  if (named == FailInput::none) return false;
  if (why != nullptr) {
    note(why, Fail::names_input);
    why->named = named;
    fail_in(why, output_role, Step::checking, Fail::names_input);
  }
  return true;
}

// A delta given where a model file belongs, told from its first bytes.
bool given_a_delta(const std::string& path, FailInput input, Failure* why) {
  if (!file_starts_as_delta(path)) return false;
  note(why, DeltaFail::looks_like_delta);
  fail_in(why, input, Step::checking, DeltaFail::looks_like_delta);
  return true;
}

// A delta whose container is refused from its first bytes (a model file
// given in its place among them). One that cannot be opened is left to its
// read, in the order of the work.
bool delta_refused_early(const std::string& path, Failure* why) {
  FileRange file;
  if (!open_file_range(path, file)) return false;
  const FailWhat what = delta_container_failure(delta_bytes_of(file));
  if (what == Fail::none) return false;
  note(why, what);
  fail_in(why, Role::delta, Step::checking, what);
  return true;
}

bool output_refused(const std::string& path, FailInput role, bool keep_existing, Failure* why) {
  if (check_output_path(path, keep_existing, why)) return false;
  fail_in(why, role, Step::checking, Fail::cannot_create);
  return true;
}

}  // namespace

DeltaOutcome build_delta(const std::string& base_path, const std::string& target_path,
                         const std::string& delta_path, const ManifestGenerator& generator, Failure* why,
                         WorkControl* work, bool keep_existing) {
  const WorkScope scope(work != nullptr ? work : current_work());
  // The delta must not replace what it is made from.
  if (names_an_input(delta_path, Role::delta, base_path, Role::base, target_path, Role::target,
                     why) ||
      given_a_delta(base_path, Role::base, why) || given_a_delta(target_path, Role::target, why) ||
      output_refused(delta_path, Role::delta, keep_existing, why)) {
    return DeltaOutcome::failed;
  }
  const WorkFileScope files(static_cast<int>(Role::base));
  ModelSource base, target;
  if (!open_model(base_path, base, why)) return fail(why, Role::base, Step::reading);
  // Of the base the manifest needs only names and CRC-32s, of the target the
  // changed entries whole: each file can go once its content is decoded.
  // Whether a base entry is whole must be known before its stored data goes.
  forget_partial_entries(base.index);
  detach(base, DetachPayloads::drop);

  PrepareReasons reasons;
  if (!prepare_both(base, target_path, target, reasons)) {
    if (why != nullptr) {
      const bool base_failed = failed(&reasons.base);
      *why = base_failed ? reasons.base : reasons.target;
      return fail(why, base_failed ? Role::base : Role::target, Step::decoding);
    }
    return DeltaOutcome::failed;
  }
  if (stopped_here(why)) return fail(why, Role::target, Step::frame);
  Bytes frame;
  work_name_file(static_cast<int>(Role::target));
  if (!compress_model_frame(base.content, target.content, frame)) {
    return fail(why, Role::target, Step::frame,
                target.content.size > kMaxContentSize ? DeltaFail::content_too_large : Fail::out_of_memory);
  }
  // Both decoded contents are gone before the manifest is made.
  release(base.storage);
  release(target.storage);

  ManifestSource source;
  source.order = &target.index.order;
  source.preamble = target.index.preamble;
  source.main = main_headers_to_carry(target.index);
  collect_changed_entries(base.index, target.index, source.changed);

  if (!manifest_text_may_fit(source)) {
    return fail(why, Role::delta, Step::manifest, DeltaFail::manifest_not_describable);
  }

  ByteView text;
  if (!generator.generate(source, generator.context, &text)) return DeltaOutcome::stopped;
  if (!manifest_text_within_bounds(text)) {
    return fail(why, Role::delta, Step::manifest, DeltaFail::manifest_not_describable);
  }

  Bytes manifest;
  if (!deflate_manifest(text, manifest) || manifest.size() > kMaxManifestLength) {
    return fail(why, Role::delta, Step::manifest, DeltaFail::manifest_not_describable);
  }
  // A larger delta could never be read back by apply.
  if (kDeltaHeaderSize + std::uint64_t{manifest.size()} + frame.size() > kMaxFileSize) {
    return fail(why, Role::delta, Step::writing, DeltaFail::delta_too_large);
  }

  std::uint8_t header[kDeltaHeaderSize];
  put_delta_header(static_cast<std::uint32_t>(manifest.size()), header);
  const ByteView parts[] = {{header, sizeof header}, view_of(manifest), view_of(frame)};
  work_name_file(static_cast<int>(Role::delta));
  if (!write_file_atomic(delta_path, parts, 3, why)) return fail(why, Role::delta, Step::writing);
  return DeltaOutcome::written;
}

DeltaOutcome restore_from_delta(const std::string& base_path, const std::string& delta_path,
                                const std::string& output_path, const ManifestParser& parser, Failure* why,
                                WorkControl* work, bool keep_existing) {
  const WorkScope scope(work != nullptr ? work : current_work());
  // The rebuilt file must not replace what it is rebuilt from.
  if (names_an_input(output_path, Role::output, base_path, Role::base, delta_path, Role::delta,
                     why) ||
      given_a_delta(base_path, Role::base, why) || delta_refused_early(delta_path, why) ||
      output_refused(output_path, Role::output, keep_existing, why)) {
    return DeltaOutcome::failed;
  }
  ModelSource base;
  Bytes delta_file;
  const WorkFileScope files(static_cast<int>(Role::base));
  if (!read_file_bytes(base_path, base.file, why)) return fail(why, Role::base, Step::reading);
  work_name_file(static_cast<int>(Role::delta));
  if (!read_file_bytes(delta_path, delta_file, why)) return fail(why, Role::delta, Step::reading);
  work_name_file(static_cast<int>(Role::base));

  if (!index_archive(view_of(base.file), base.index, why)) return fail(why, Role::base, Step::indexing);
  // The rebuild copies the base's other entries: keep them, let the file go.
  detach(base, DetachPayloads::keep);
  if (!decode_main(base, true, why)) return fail(why, Role::base, Step::decoding);

  const ByteView delta_view = view_of(delta_file);
  const DeltaBytes delta_bytes = delta_bytes_of(delta_view);
  DeltaHead head;
  switch (read_delta_head(delta_bytes, parser, head, why)) {
    case DeltaRead::ok:
      break;
    case DeltaRead::failed:
      return fail(why, Role::delta, Step::manifest);
    case DeltaRead::stopped:
      fail(why, Role::delta, Step::manifest);
      return DeltaOutcome::stopped;
  }
  const DeltaManifest& manifest = head.manifest;

  if (stopped_here(why)) return fail(why, Role::delta, Step::frame);
  const ByteView frame{delta_view.data + head.frame_offset(), static_cast<std::size_t>(head.frame_length())};
  Bytes content;
  work_name_file(static_cast<int>(Role::delta));
  if (!decompress_model_frame(frame, base.content, content)) {
    return fail(why, Role::delta, Step::frame, frame_view_failure(frame));
  }
  // The rebuild needs the base index and the manifest, not the base content
  // or the delta: let them go before the deflate.
  release(base.storage);
  release(delta_file);
  if (stopped_here(why)) return fail(why, Role::output, Step::writing);

  work_name_file(static_cast<int>(Role::output));
  if (!write_model_archive(base.index, manifest.order, manifest.carried, manifest.preamble, view_of(content),
                           output_path, why, manifest.main)) {
    // Too many entries come from the delta's list of them.
    const bool from_delta = why != nullptr && why->what == ModelFail::too_many_entries;
    return fail(why, from_delta ? Role::delta : Role::output, Step::writing);
  }
  return DeltaOutcome::written;
}

}  // namespace ckpt

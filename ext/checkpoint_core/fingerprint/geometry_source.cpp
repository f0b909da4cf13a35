/*
 * Decodes a model archive's main entry into memory that the caller's sink provides. The file is
 * read whole and indexed, the entry is looked up and checked, and only then inflated. Refusals
 * decided here note their reason in `why`.
 */
#include "fingerprint/geometry_source.h"

#include "archive/archive_index.h"
#include "delta/delta_failure.h"
#include "delta/delta_reader.h"
#include "io/file_access.h"

namespace ckpt {

ContentResult decode_geometry(const std::string& path, const ContentBuffer& sink, std::size_t* length,
                              Failure* why, WorkControl* work) {
  // With a null `work` the control already current stays in force for work_stopped and
  // work_report, which are passed none.
  const WorkScope scope(work != nullptr ? work : current_work());
  const WorkFileScope on_model(static_cast<int>(Role::model));
  *length = 0;
  if (why != nullptr && why->input == FailInput::none) why->input = Role::model;
  // A delta given as the model is told from its first bytes.
  if (file_starts_as_delta(path)) {
    note(why, DeltaFail::is_a_delta);
    return ContentResult::failed;
  }
  Bytes file;
  if (!read_file_bytes(path, file, why)) return ContentResult::failed;
  ArchiveIndex index;
  if (!index_archive(view_of(file), index, why)) return ContentResult::failed;
  const auto found = index.entries.find(kMainEntryName);
  if (found == index.entries.end()) {
    note(why, ModelFail::no_main_entry);
    return ContentResult::failed;
  }
  const ArchiveEntry& main = found->second;
  // An entry that records 500 compressed bytes but has an empty payload is refused; one that
  // records 0 goes on to the decoder.
  if (main.payload.empty() && main.compressed_size != 0) {
    note(why, ModelFail::main_outside_file);
    return ContentResult::failed;
  }
  if (work_stopped()) {
    note(why, Fail::stopped);
    return ContentResult::failed;
  }
  work_report(WorkStep::inflating, 0, main.payload.size);
  const ContentResult result = decode_entry_content(main, sink, length);
  if (result == ContentResult::failed) {
    // A stop can also end the decoder as failed, so the flag decides which reason is noted.
    note(why, work_stopped() ? Fail::stopped : ModelFail::main_not_decodable);
  } else if (result == ContentResult::ok) {
    work_report(WorkStep::inflating, main.payload.size, main.payload.size);
  }
  return result;
}

}  // namespace ckpt

// build_delta and restore_from_delta: the order of the work, what each step
// holds, and when large buffers can be let go.
#include "delta/delta_ops.h"

#include <limits>

#include "archive/archive_index.h"
#include "archive/model_writer.h"
#include "delta/delta_container.h"
#include "delta/delta_format.h"
#include "delta/model_frame.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

// Frees a buffer's storage now rather than at the end of the call.
void release(Bytes& bytes) { Bytes().swap(bytes); }

// read_file_bytes reads files of at most this many bytes: a larger delta
// could never be applied.
constexpr std::uint64_t kMaxDeltaFileSize = 0x7FFFFFFF;

}  // namespace

DeltaOutcome build_delta(const std::string& base_path, const std::string& target_path,
                         const std::string& delta_path, const ManifestGenerator& generator) {
  // The delta must not replace what it is made from.
  if (paths_name_same_file(delta_path, base_path) || paths_name_same_file(delta_path, target_path)) {
    return DeltaOutcome::failed;
  }
  Bytes base_file, target_file;
  if (!read_file_bytes(base_path, base_file)) return DeltaOutcome::failed;
  if (!read_file_bytes(target_path, target_file)) return DeltaOutcome::failed;

  ArchiveIndex base, target;
  if (!index_archive(view_of(base_file), base)) return DeltaOutcome::failed;
  if (!index_archive(view_of(target_file), target)) return DeltaOutcome::failed;
  if (!manifest_can_describe(target)) return DeltaOutcome::failed;
  // Every target entry must be carried whole, and what is carried stays
  // within the target's size.
  if (!entries_fit_file(target, target_file.size())) return DeltaOutcome::failed;

  Bytes frame;
  {
    Bytes base_storage, target_storage;
    ByteView base_content, target_content;
    if (!extract_main_content(base, base_storage, base_content)) return DeltaOutcome::failed;
    if (!extract_main_content(target, target_storage, target_content)) return DeltaOutcome::failed;
    if (!compress_model_frame(base_content, target_content, frame)) return DeltaOutcome::failed;
  }  // both decoded contents are gone before the manifest is made

  ManifestSource source;
  source.order = &target.order;
  source.preamble = target.preamble;
  collect_changed_entries(base, target, source.changed);
  if (!manifest_text_may_fit(source)) return DeltaOutcome::failed;

  ByteView text;
  if (!generator.generate(source, generator.context, &text)) return DeltaOutcome::stopped;
  if (!manifest_text_within_bounds(text)) return DeltaOutcome::failed;

  Bytes manifest;
  if (!deflate_manifest(text, manifest)) return DeltaOutcome::failed;
  if (manifest.size() > std::numeric_limits<std::uint32_t>::max()) return DeltaOutcome::failed;
  if (kDeltaHeaderSize + std::uint64_t{manifest.size()} + frame.size() > kMaxDeltaFileSize) {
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
  Bytes base_file, delta_file;
  if (!read_file_bytes(base_path, base_file)) return DeltaOutcome::failed;
  if (!read_file_bytes(delta_path, delta_file)) return DeltaOutcome::failed;

  ArchiveIndex base;
  if (!index_archive(view_of(base_file), base)) return DeltaOutcome::failed;
  Bytes base_storage;
  ByteView base_content;
  if (!extract_main_content(base, base_storage, base_content)) return DeltaOutcome::failed;

  ByteView manifest_bytes, frame;
  if (!split_delta(view_of(delta_file), manifest_bytes, frame)) return DeltaOutcome::failed;

  DeltaManifest manifest;
  if (!manifest_bytes.empty()) {
    Bytes text;
    if (!inflate_bytes(manifest_bytes.data, manifest_bytes.size, text, 0)) {
      return DeltaOutcome::failed;
    }
    // Before the parser allocates anything for it.
    if (!manifest_text_within_bounds(view_of(text))) return DeltaOutcome::failed;
    if (!parser.parse(view_of(text), parser.context, &manifest)) return DeltaOutcome::stopped;
  }

  Bytes content;
  if (!decompress_model_frame(frame, base_content, content)) return DeltaOutcome::failed;
  // The rebuild needs the base index (views into base_file) and the manifest,
  // not the base content or the delta: let them go before the deflate.
  release(base_storage);
  release(delta_file);

  return write_model_archive(base, manifest.order, manifest.carried, manifest.preamble,
                             view_of(content), output_path)
             ? DeltaOutcome::written
             : DeltaOutcome::failed;
}

}  // namespace ckpt

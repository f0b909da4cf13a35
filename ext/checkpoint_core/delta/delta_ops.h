// The two delta operations over paths. The JSON step in the middle of each
// is supplied by the caller (the Ruby-facing layer uses the interpreter's
// JSON library), so the core runs and is tested without an interpreter.
#pragma once

#include <string>

#include "common/bytes.h"
#include "common/failure.h"
#include "delta/manifest.h"

namespace ckpt {

enum class DeltaOutcome {
  written,  // the output file was written
  failed,   // unusable input or a failed write; nothing written
  stopped,  // the manifest callback asked to stop (the interpreter raised)
};

// Turns the manifest record into its JSON text. The text must stay valid and
// unchanged until build_delta returns. Returns false to stop the operation.
struct ManifestGenerator {
  bool (*generate)(const ManifestSource& source, void* context, ByteView* text);
  void* context;
};

// Parses the manifest's JSON text into `manifest` (empty on entry).
// Returns false to stop the operation.
struct ManifestParser {
  bool (*parse)(ByteView text, void* context, DeltaManifest* manifest);
  void* context;
};

// On `failed`, `*why` (when given) names the file concerned and what was
// wrong with it. Both poll the current work control (io/work_control.h)
// between their steps and report progress; a stop is `failed` with the
// reason FailWhat::stopped, the output left as it was.
DeltaOutcome build_delta(const std::string& base_path, const std::string& target_path,
                         const std::string& delta_path, const ManifestGenerator& generator,
                         Failure* why = nullptr);

DeltaOutcome restore_from_delta(const std::string& base_path, const std::string& delta_path,
                                const std::string& output_path, const ManifestParser& parser,
                                Failure* why = nullptr);

// After index_archive found no model file in `file`: a delta given where a
// model file belongs is named as such (swapped arguments).
void name_a_delta(ByteView file, Failure* why);

// For a file that is not a delta: looks_like_model when it reads as a
// model file (swapped arguments), else not_delta.
FailWhat delta_or_model(ByteView file);

// Why a model frame did not decode: frame_missing, frame_damaged (not one
// whole frame) or frame_against_other_base.
FailWhat frame_view_failure(ByteView frame);

}  // namespace ckpt

// The two delta operations over paths. The JSON step in the middle of each
// is supplied by the caller (the Ruby-facing layer uses the interpreter's
// JSON library), so the core runs and is tested without an interpreter.
#pragma once

#include <string>

#include "delta/delta_reader.h"
#include "delta/manifest.h"
#include "common/bytes.h"
#include "common/failure.h"
#include "common/work_control.h"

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

// On `failed`, `*why` (when given) names the file concerned and what was
// wrong with it. Both run under `work` when given (else under the control
// current on the calling thread, if any: common/work_control.h), poll it
// between their steps and report progress; a stop is `failed` with the
// reason Fail::stopped, the output left as it was.
//
// Before any reading or compressing, each checks what it can from the
// output's path (check_output_path; with `keep_existing` an existing output
// is refused too) and from its inputs' first bytes (a delta given as a
// model file, a model file given as the delta), so that these fail at once.
DeltaOutcome build_delta(const std::string& base_path, const std::string& target_path,
                         const std::string& delta_path, const ManifestGenerator& generator,
                         Failure* why = nullptr, WorkControl* work = nullptr, bool keep_existing = false);

DeltaOutcome restore_from_delta(const std::string& base_path, const std::string& delta_path,
                                const std::string& output_path, const ManifestParser& parser,
                                Failure* why = nullptr, WorkControl* work = nullptr, bool keep_existing = false);

}  // namespace ckpt

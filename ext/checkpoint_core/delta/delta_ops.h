// The two delta operations over paths. The JSON step in the middle of each
// is supplied by the caller (the Ruby-facing layer uses the interpreter's
// JSON library), so the core runs and is tested without an interpreter.
#pragma once

#include <string>

#include "delta/delta_reader.h"
#include "delta/manifest.h"
#include "io/bytes.h"
#include "io/failure.h"
#include "io/work_control.h"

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
// current on the calling thread, if any: io/work_control.h), poll it
// between their steps and report progress; a stop is `failed` with the
// reason FailWhat::stopped, the output left as it was.
DeltaOutcome build_delta(const std::string& base_path, const std::string& target_path,
                         const std::string& delta_path, const ManifestGenerator& generator,
                         Failure* why = nullptr, WorkControl* work = nullptr);

DeltaOutcome restore_from_delta(const std::string& base_path, const std::string& delta_path,
                                const std::string& output_path, const ManifestParser& parser,
                                Failure* why = nullptr, WorkControl* work = nullptr);

// After index_archive found no model file in `file`: a delta given where a
// model file belongs is named as such (swapped arguments).
void name_a_delta(ByteView file, Failure* why);

}  // namespace ckpt

// The tool's create, apply and fingerprint: the core operations with their
// reasons, run without the interpreter's lock under a work control that
// Ctrl-C stops. The JSON step takes the lock back for its interpreter calls.
#include <ruby.h>

#include <optional>
#include <string>

#include "archive/archive_index.h"
#include "delta/delta_ops.h"
#include "ext/manifest_json.h"
#include "ext/ruby_support.h"
#include "ext/tool_support.h"
#include "fingerprint/geometry_source.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

// ---- the JSON step, with the lock --------------------------------------

struct GenerateCall {
  const ManifestGenerator* inner;
  const ManifestSource* source;
  ByteView* text;
  bool result;
};

void generate_locked(void* p) {
  auto& c = *static_cast<GenerateCall*>(p);
  c.result = c.inner->generate(*c.source, c.inner->context, c.text);
}

bool generate_with_lock(const ManifestSource& source, void* context, ByteView* text) {
  GenerateCall call{static_cast<const ManifestGenerator*>(context), &source, text, false};
  run_with_lock(&generate_locked, &call);
  return call.result;
}

struct ParseCall {
  const ManifestParser* inner;
  ByteView text;
  DeltaManifest* manifest;
  bool result;
};

void parse_locked(void* p) {
  auto& c = *static_cast<ParseCall*>(p);
  c.result = c.inner->parse(c.text, c.inner->context, c.manifest);
}

bool parse_with_lock(ByteView text, void* context, DeltaManifest* manifest) {
  ParseCall call{static_cast<const ManifestParser*>(context), text, manifest, false};
  run_with_lock(&parse_locked, &call);
  return call.result;
}

// ---- create and apply ----------------------------------------------------

enum class Kind { create, apply };

struct DeltaJob {
  Kind kind;
  const std::string* paths;
  JsonContext* json;
  bool trial;
  Failure why;
  DeltaOutcome outcome = DeltaOutcome::failed;
};

void run_delta_job(void* p) {
  auto& job = *static_cast<DeltaJob*>(p);
  try {
    std::optional<TrialWriteScope> trial;
    if (job.trial) trial.emplace();
    if (job.kind == Kind::create) {
      const ManifestGenerator inner = json_manifest_generator(*job.json);
      const ManifestGenerator outer{&generate_with_lock, const_cast<ManifestGenerator*>(&inner)};
      job.outcome = build_delta(job.paths[0], job.paths[1], job.paths[2], outer, &job.why);
    } else {
      const ManifestParser inner = json_manifest_parser(*job.json);
      const ManifestParser outer{&parse_with_lock, const_cast<ManifestParser*>(&inner)};
      job.outcome = restore_from_delta(job.paths[0], job.paths[1], job.paths[2], outer, &job.why);
    }
  } catch (...) {  // out of memory in our own work
    note(&job.why, FailWhat::out_of_memory);
    job.outcome = DeltaOutcome::failed;
  }
}

// Plain results only leave this frame: the failure record, and whether the
// interpreter raised (then `*state`).
bool delta_call(Kind kind, VALUE* args, WorkControl* work, bool trial, Failure* why, int* state) noexcept {
  JsonContext json;
  bool written = false;
  try {
    std::string paths[3];
    if (copy_path_arguments(args, paths, 3, state)) {
      DeltaJob job{kind, paths, &json, trial, Failure{}};
      run_without_lock(&run_delta_job, &job, work, state);
      written = job.outcome == DeltaOutcome::written;
      *why = job.why;
    }
  } catch (...) {
    note(why, FailWhat::out_of_memory);
  }
  // A raise of the JSON step comes first; an interrupt that came during
  // the work is raised by the lock-free call itself.
  if (json.state) *state = json.state;
  RB_GC_GUARD(json.text);
  return written;
}

VALUE bind_delta(Kind kind, int argc, VALUE* argv) {
  rb_check_arity(argc, 4, 5);
  VALUE a = argv[0], b = argv[1], c = argv[2], work = argv[3];
  const bool trial = argc == 5 && RTEST(argv[4]);
  VALUE args[3] = {a, b, c};
  WorkControl* control = tool_work(work);
  check_path_arguments(args, 3);
  int state = 0;
  Failure why;
  const bool written = delta_call(kind, args, control, trial, &why, &state);
  RB_GC_GUARD(args[0]);
  RB_GC_GUARD(args[1]);
  RB_GC_GUARD(args[2]);
  RB_GC_GUARD(work);
  if (state) rb_jump_tag(state);
  if (written) return Qnil;
  if (!failed(&why)) note(&why, FailWhat::out_of_memory);
  return failure_value(why);
}

// Tool.create(base, target, delta, work, trial = false): a trial does all
// but the final rename (see TrialWriteScope).
VALUE t_create(int argc, VALUE* argv, VALUE) { return bind_delta(Kind::create, argc, argv); }
VALUE t_apply(int argc, VALUE* argv, VALUE) { return bind_delta(Kind::apply, argc, argv); }

// ---- fingerprint -------------------------------------------------------

struct DecodeJob {
  const std::string* path;
  Bytes content;
  Failure why;
  bool ok = false;
};

// The model's content, decoded as the fingerprint decodes it, with the
// file let go as soon as the content stands on its own.
void run_decode_job(void* p) {
  auto& job = *static_cast<DecodeJob*>(p);
  job.why.input = FailInput::model;
  try {
    GeometrySource source;
    if (!read_file_bytes(*job.path, source.file, &job.why)) return;
    if (!index_archive(view_of(source.file), source.index, &job.why)) {
      return name_a_delta(view_of(source.file), &job.why);
    }
    Bytes storage;
    ByteView content;
    if (work_stopped()) return note(&job.why, FailWhat::stopped);
    if (!extract_main_content(source.index, storage, content)) {
      return note(&job.why, work_stopped() ? FailWhat::stopped : main_entry_failure(source.index));
    }
    if (content.data == storage.data()) {
      job.content.swap(storage);
    } else {
      job.content.assign(content.begin(), content.end());
    }
    job.ok = true;
  } catch (...) {
    note(&job.why, FailWhat::out_of_memory);
  }
}

ID id_digest = 0;
ID id_sha256 = 0;
ID id_new = 0;
ID id_update = 0;
ID id_hexdigest = 0;

struct HashJob {
  const Bytes* content;
  VALUE hex;
};

// Under rb_protect. Hashed in pieces, each copied into a String, so that
// only one piece exists twice.
VALUE hash_pieces(VALUE p) {
  auto& job = *reinterpret_cast<HashJob*>(p);
  rb_require("digest");
  VALUE digest = rb_const_get(rb_cObject, cached_id(id_digest, "Digest", 6));
  VALUE sha = rb_funcall(rb_const_get(digest, cached_id(id_sha256, "SHA256", 6)), cached_id(id_new, "new", 3), 0);
  constexpr std::size_t kPiece = std::size_t{16} << 20;
  const Bytes& content = *job.content;
  for (std::size_t at = 0; at < content.size(); at += kPiece) {
    const std::size_t n = content.size() - at < kPiece ? content.size() - at : kPiece;
    VALUE piece = rb_str_new(reinterpret_cast<const char*>(content.data() + at), static_cast<long>(n));
    rb_funcall(sha, cached_id(id_update, "update", 6), 1, piece);
  }
  job.hex = rb_funcall(sha, cached_id(id_hexdigest, "hexdigest", 9), 0);
  return Qnil;
}

// The hex digest, or Qnil with `*why` or `*state` set.
VALUE fingerprint_call(VALUE* arg, WorkControl* work, Failure* why, int* state) noexcept {
  try {
    std::string path;
    if (!copy_path_arguments(arg, &path, 1, state)) return Qnil;
    DecodeJob job;
    job.path = &path;
    run_without_lock(&run_decode_job, &job, work, state);
    if (*state) return Qnil;
    if (!job.ok) {
      *why = job.why;
      return Qnil;
    }
    HashJob hash{&job.content, Qnil};
    rb_protect(hash_pieces, reinterpret_cast<VALUE>(&hash), state);
    return *state ? Qnil : hash.hex;
  } catch (...) {
    note(why, FailWhat::out_of_memory);
    return Qnil;
  }
}

VALUE t_fingerprint(VALUE, VALUE path, VALUE work) {
  WorkControl* control = tool_work(work);
  check_path_arguments(&path, 1);
  int state = 0;
  Failure why;
  VALUE hex = fingerprint_call(&path, control, &why, &state);
  RB_GC_GUARD(path);
  RB_GC_GUARD(work);
  if (state) rb_jump_tag(state);
  if (!NIL_P(hex)) return hex;
  if (!failed(&why)) note(&why, FailWhat::out_of_memory);
  if (why.input == FailInput::none) why.input = FailInput::model;
  return failure_value(why);
}

}  // namespace

void define_tool_operations(VALUE tool) {
  rb_define_singleton_method(tool, "create", t_create, -1);
  rb_define_singleton_method(tool, "apply", t_apply, -1);
  rb_define_singleton_method(tool, "fingerprint", t_fingerprint, 2);
}

}  // namespace ckpt

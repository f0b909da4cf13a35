/*
 * Runs delta create, delta apply and the fingerprint for the interpreter, holding its lock or with
 * the lock released. call_delta and call_fingerprint copy the paths, fill a plain job record and
 * give it to run_in_mode, which calls the job's body directly or through
 * rb_thread_call_without_gvl. A body that runs unlocked comes back through run_with_lock for its
 * JSON step or its String allocation. Outcomes are written into the job record, raises are kept as
 * rb_protect states, and the path copies are gone before either function returns to the frame that
 * re-raises.
 */
#include "ext/operations.h"

#include <ruby/thread.h>

#include <climits>
#include <optional>
#include <string>

#include "delta/delta_ops.h"
#include "ext/manifest_json.h"
#include "ext/ruby_support.h"
#include "fingerprint/geometry_source.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

// ---- running without the lock ------------------------------------------

struct LockFree {
  void (*body)(void*);
  void* data;
  WorkControl* work;
};

void* lock_free_body(void* p) {
  auto& job = *static_cast<LockFree*>(p);
  job.body(job.data);
  return nullptr;
}

// Called by the interpreter to unblock the thread: it only sets the flag, so the work ends when it
// next looks at it, not at once.
void stop_work(void* p) { static_cast<WorkControl*>(p)->stop.store(true); }

// Under rb_protect: the interrupt that stopped the work raises here.
VALUE call_lock_free(VALUE p) {
  auto* job = reinterpret_cast<LockFree*>(p);
  // Pending interrupts are checked before the body as well as after it, so this can raise without
  // the body having run at all.
  rb_thread_call_without_gvl(lock_free_body, job, stop_work, job->work);
  return Qnil;
}

// Runs `body(data)` as the mode asks: with the lock, or without it under
// the mode's work control. `body` must not throw.
void run_in_mode(void (*body)(void*), void* data, const CallMode& mode, int* state) {
  if (mode.work == nullptr) return body(data);
  LockFree job{body, data, mode.work};
  // The raise must end here as a state: further out, call_delta and call_fingerprint hold
  // std::string copies whose destructors a longjmp would skip.
  rb_protect(call_lock_free, reinterpret_cast<VALUE>(&job), state);
}

struct Locked {
  void (*body)(void*);
  void* data;
};

void* locked_body(void* p) {
  auto& job = *static_cast<Locked*>(p);
  job.body(job.data);
  return nullptr;
}

// ---- the JSON step, taking the lock back -------------------------------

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

// `context` is the wrapped generator itself, not its JsonContext; generate_locked then passes on
// the context that generator carries.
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

// ---- create and apply --------------------------------------------------

struct DeltaJob {
  DeltaCall kind;
  const std::string* paths;
  JsonContext* json;
  const CallMode* mode;
  // Stays failed when an interrupt raises before run_delta_job has started, so nothing is then
  // reported as written.
  DeltaOutcome outcome = DeltaOutcome::failed;
};

void run_delta_job(void* p) {
  auto& job = *static_cast<DeltaJob*>(p);
  const CallMode& mode = *job.mode;
  const bool unlocked = mode.work != nullptr;
  try {
    std::optional<TrialWriteScope> trial;
    if (mode.trial) trial.emplace();
    if (job.kind == DeltaCall::create) {
      const ManifestGenerator inner = json_manifest_generator(*job.json);
      const ManifestGenerator outer{&generate_with_lock, const_cast<ManifestGenerator*>(&inner)};
      // The wrapper is for unlocked calls only: rb_thread_call_with_gvl aborts the process when
      // the thread already holds the lock, while the inner generator's interpreter calls need it
      // held.
      job.outcome = build_delta(job.paths[0], job.paths[1], job.paths[2], unlocked ? outer : inner, mode.why,
                                mode.work, mode.keep_existing);
    } else {
      const ManifestParser inner = json_manifest_parser(*job.json);
      const ManifestParser outer{&parse_with_lock, const_cast<ManifestParser*>(&inner)};
      job.outcome = restore_from_delta(job.paths[0], job.paths[1], job.paths[2], unlocked ? outer : inner,
                                       mode.why, mode.work, mode.keep_existing);
    }
  } catch (...) {  // out of memory in our own work
    // The exception must stop here, since in unlocked mode the caller above is the interpreter's C
    // code.
    note(mode.why, Fail::out_of_memory);
    job.outcome = DeltaOutcome::failed;
  }
}

// ---- the fingerprint ---------------------------------------------------

ID id_digest_module = 0;
ID id_sha256_class = 0;
ID id_hexdigest = 0;

VALUE hash_content(VALUE content) {
  rb_require("digest");
  VALUE digest = rb_const_get(rb_cObject, cached_id(id_digest_module, "Digest", 6));
  VALUE sha256 = rb_const_get(digest, cached_id(id_sha256_class, "SHA256", 6));
  return rb_funcallv(sha256, cached_id(id_hexdigest, "hexdigest", 9), 1, &content);
}

// Hands the content decoder an interpreter String of the size it asks for;
// null, with `state` set, when the interpreter raised.
struct StringSink {
  bool take_lock;
  VALUE str = Qnil;
  int state = 0;
  long request = 0;
};

// Gives an empty binary String with room for the requested bytes; its length stays 0 until
// call_fingerprint sets it.
VALUE new_binary_string(VALUE arg) { return rb_str_buf_new(*reinterpret_cast<const long*>(arg)); }

void allocate_locked(void* p) {
  auto& sink = *static_cast<StringSink*>(p);
  const VALUE str = rb_protect(new_binary_string, reinterpret_cast<VALUE>(&sink.request), &sink.state);
  if (sink.state == 0) sink.str = str;
}

std::uint8_t* allocate_string(void* context, std::size_t size) {
  auto& sink = *static_cast<StringSink*>(context);
  // `size` must fit in a long, which is 32 bits on 64-bit Windows: 3,000,000,000 would turn
  // negative there. run_fingerprint_job puts LONG_MAX into the buffer record for this.
  sink.request = static_cast<long>(size);
  if (sink.take_lock) {
    run_with_lock(&allocate_locked, &sink);
  } else {
    allocate_locked(&sink);
  }
  if (sink.state != 0) return nullptr;
  return reinterpret_cast<std::uint8_t*>(RSTRING_PTR(sink.str));
}

struct FingerprintJob {
  const std::string* path;
  const CallMode* mode;
  StringSink* sink;
  std::size_t length = 0;
  ContentResult result = ContentResult::failed;
};

void run_fingerprint_job(void* p) {
  auto& job = *static_cast<FingerprintJob*>(p);
  try {
    const ContentBuffer buffer{&allocate_string, job.sink, static_cast<std::size_t>(LONG_MAX)};
    job.result = decode_geometry(*job.path, buffer, &job.length, job.mode->why, job.mode->work);
  } catch (...) {
    note(job.mode->why, Fail::out_of_memory);
    job.result = ContentResult::failed;
  }
}

}  // namespace

// A raise let out of `body` would jump over the lock-free C++ frames that called it, so
// allocate_locked runs its own rb_protect.
void run_with_lock(void (*body)(void*), void* data) {
  Locked job{body, data};
  rb_thread_call_with_gvl(locked_body, &job);
}

bool call_delta(DeltaCall kind, VALUE* args, const CallMode& mode, int* state) noexcept {
  JsonContext json;
  bool written = false;
  try {
    std::string paths[3];
    if (copy_path_arguments(args, paths, 3, state)) {
      DeltaJob job{kind, paths, &json, &mode};
      run_in_mode(&run_delta_job, &job, mode, state);
      // Read even when `*state` is set: an interrupt that arrives after the rename gives true
      // together with a pending raise.
      written = job.outcome == DeltaOutcome::written;
    }
  } catch (...) {
    note(mode.why, Fail::out_of_memory);
  }
  if (json.state) {
    *state = json.state;
    if (mode.json_raised != nullptr) *mode.json_raised = true;
  }
  RB_GC_GUARD(json.text);
  return written;
}

VALUE call_fingerprint(VALUE* path_argument, const CallMode& mode, int* state) noexcept {
  try {
    StringSink sink{mode.work != nullptr};
    bool decoded = false;
    std::size_t length = 0;
    {
      std::string path;
      if (!copy_path_arguments(path_argument, &path, 1, state)) return Qnil;
      FingerprintJob job{&path, &mode, &sink};
      run_in_mode(&run_fingerprint_job, &job, mode, state);
      decoded = job.result == ContentResult::ok;
      length = job.length;
    }  // the path copy is released before hashing, the model file already
    if (sink.state) *state = sink.state;
    // A nil with `*state` still 0 means the content was not decoded, and the reason is left to
    // mode.why.
    if (*state || !decoded) return Qnil;
    rb_str_set_len(sink.str, static_cast<long>(length));
    VALUE content = sink.str;
    VALUE hex = rb_protect(hash_content, content, state);
    RB_GC_GUARD(content);
    return *state ? Qnil : hex;
  } catch (...) {
    note(mode.why, Fail::out_of_memory);
    return Qnil;
  }
}

}  // namespace ckpt

// The operations as the interpreter calls them: one binding of each, used
// by NativeCore's methods (silent, holding the interpreter's lock) and by
// the tool's library (with reasons, without the lock, under a work control
// that an interrupt stops). The rules of ruby_support.h hold throughout.
#pragma once

#include <ruby.h>

#include "common/failure.h"
#include "common/work_control.h"

namespace ckpt {

struct CallMode {
  // Null: the call holds the interpreter's lock throughout. Else it runs
  // without the lock under this control; an interrupt of the calling
  // thread (Ctrl-C, Thread#raise) sets its stop flag, and the interpreter
  // raises it once the work has returned.
  WorkControl* work = nullptr;
  Failure* why = nullptr;  // null: no reason is kept
  bool trial = false;      // all but the final rename (see TrialWriteScope)
  bool keep_existing = false;  // an existing output is refused, not replaced
  bool* json_raised = nullptr;  // set when the raise came from the JSON step
};

enum class DeltaCall { create, apply };

// Runs create or apply on three type-checked path arguments. True when the
// output was written. A raise of the interpreter (the path conversion, the
// JSON step, an interrupt) is only reported through `*state`, for the
// method's own frame to re-raise; a raise of the JSON step comes first.
bool call_delta(DeltaCall kind, VALUE* args, const CallMode& mode, int* state) noexcept;

// The fingerprint of one type-checked path argument as 64 hex digits, or
// Qnil (the reason in `mode.why`, or the raise in `*state`). The content is
// decoded straight into the String handed to the interpreter's digest.
VALUE call_fingerprint(VALUE* path, const CallMode& mode, int* state) noexcept;

// Runs `body(data)` with the interpreter's lock from inside a call that
// runs without it.
void run_with_lock(void (*body)(void*), void* data);

}  // namespace ckpt

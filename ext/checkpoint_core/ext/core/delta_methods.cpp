// create_delta, apply_delta and geometry_sha256: silent, holding the
// interpreter's lock (ext/operations.h).
#include "ext/core/bindings.h"
#include "ext/operations.h"
#include "ext/ruby_support.h"

namespace ckpt {
namespace {

// Works on a local array because call_delta takes the Strings by address; the guards keep all
// three reachable until it has returned. A wrong type raises before any work starts.
VALUE bind_delta(DeltaCall kind, VALUE a, VALUE b, VALUE c) {
  VALUE args[3] = {a, b, c};
  check_path_arguments(args, 3);
  int state = 0;
  const bool written = call_delta(kind, args, CallMode{}, &state);
  RB_GC_GUARD(args[0]);
  RB_GC_GUARD(args[1]);
  RB_GC_GUARD(args[2]);
  // Re-raises last: rb_jump_tag leaves by longjmp and skips destructors, so it must wait until
  // call_delta's frame and its C++ objects are gone.
  if (state) rb_jump_tag(state);
  return written ? Qtrue : Qfalse;
}

}  // namespace

VALUE m_create_delta(VALUE, VALUE base, VALUE target, VALUE delta) {
  return bind_delta(DeltaCall::create, base, target, delta);
}

VALUE m_apply_delta(VALUE, VALUE base, VALUE delta, VALUE output) {
  return bind_delta(DeltaCall::apply, base, delta, output);
}

VALUE m_geometry_sha256(VALUE, VALUE path) {
  check_path_arguments(&path, 1);
  int state = 0;
  VALUE result = call_fingerprint(&path, CallMode{}, &state);
  RB_GC_GUARD(path);
  if (state) rb_jump_tag(state);
  return result;
}

}  // namespace ckpt

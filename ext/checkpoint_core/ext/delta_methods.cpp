// create_delta and apply_delta: argument intake, the core operation with the
// interpreter's JSON library plugged in, and the result.
#include <string>

#include "delta/delta_ops.h"
#include "ext/bindings.h"
#include "ext/manifest_json.h"
#include "ext/ruby_support.h"

namespace ckpt {
namespace {

using Operation = DeltaOutcome (*)(const char*, const char*, const char*, JsonContext&);

DeltaOutcome create(const char* base, const char* target, const char* delta, JsonContext& json) {
  return build_delta(base, target, delta, json_manifest_generator(json));
}

DeltaOutcome apply(const char* base, const char* delta, const char* output, JsonContext& json) {
  return restore_from_delta(base, delta, output, json_manifest_parser(json));
}

// All C++ objects of the operation live and die inside this frame.
VALUE run(Operation op, const char* a, const char* b, const char* c, int* state) noexcept {
  JsonContext json;
  VALUE result = Qfalse;
  try {
    result = op(a, b, c, json) == DeltaOutcome::written ? Qtrue : Qfalse;
  } catch (...) {
    result = Qfalse;
  }
  *state = json.state;
  RB_GC_GUARD(json.text);
  return result;
}

VALUE bind(Operation op, VALUE a, VALUE b, VALUE c) {
  VALUE args[3] = {a, b, c};
  check_path_arguments(args, 3);
  // Converting all three before copying anything means a zero byte in a
  // later argument cannot strand an earlier copy.
  const char* pa = path_argument(&args[0]);
  const char* pb = path_argument(&args[1]);
  const char* pc = path_argument(&args[2]);
  int state = 0;
  VALUE result = run(op, pa, pb, pc, &state);
  RB_GC_GUARD(args[0]);
  RB_GC_GUARD(args[1]);
  RB_GC_GUARD(args[2]);
  if (state) rb_jump_tag(state);
  return result;
}

}  // namespace

VALUE m_create_delta(VALUE, VALUE base, VALUE target, VALUE delta) {
  return bind(&create, base, target, delta);
}

VALUE m_apply_delta(VALUE, VALUE base, VALUE delta, VALUE output) {
  return bind(&apply, base, delta, output);
}

}  // namespace ckpt

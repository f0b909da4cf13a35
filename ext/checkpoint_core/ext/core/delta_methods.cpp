// create_delta and apply_delta: argument intake, the core operation with the
// interpreter's JSON library plugged in, and the result.
#include <string>

#include "delta/delta_ops.h"
#include "ext/bindings.h"
#include "ext/manifest_json.h"
#include "ext/ruby_support.h"

namespace ckpt {
namespace {

using Operation = DeltaOutcome (*)(const std::string&, const std::string&, const std::string&,
                                   JsonContext&);

DeltaOutcome create(const std::string& base, const std::string& target, const std::string& delta,
                    JsonContext& json) {
  return build_delta(base, target, delta, json_manifest_generator(json));
}

DeltaOutcome apply(const std::string& base, const std::string& delta, const std::string& output,
                   JsonContext& json) {
  return restore_from_delta(base, delta, output, json_manifest_parser(json));
}

// All C++ objects of the call, the path copies included, live and die inside
// this frame; a raise inside it has been caught by rb_protect and is only
// reported through *state.
VALUE run(Operation op, VALUE* args, int* state) noexcept {
  JsonContext json;
  VALUE result = Qfalse;
  try {
    std::string paths[3];
    if (copy_path_arguments(args, paths, 3, state)) {
      result = op(paths[0], paths[1], paths[2], json) == DeltaOutcome::written ? Qtrue : Qfalse;
    }
  } catch (...) {
    result = Qfalse;
  }
  if (json.state) *state = json.state;
  RB_GC_GUARD(json.text);
  return result;
}

VALUE bind(Operation op, VALUE a, VALUE b, VALUE c) {
  VALUE args[3] = {a, b, c};
  check_path_arguments(args, 3);
  int state = 0;
  VALUE result = run(op, args, &state);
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

// The tool's create, apply and fingerprint: the operations with their
// reasons, without the interpreter's lock, under a Tool::Work that Ctrl-C
// stops (ext/operations.h).
#include <ruby.h>

#include "delta/delta_failure.h"
#include "ext/operations.h"
#include "ext/ruby_support.h"
#include "ext/tool/tool_support.h"

namespace ckpt {
namespace {

VALUE bind_delta(DeltaCall kind, int argc, VALUE* argv) {
  rb_check_arity(argc, 4, 6);
  VALUE args[3] = {argv[0], argv[1], argv[2]};
  VALUE work = argv[3];
  Failure why;
  bool json_raised = false;
  const bool trial = argc >= 5 && RTEST(argv[4]);
  const bool keep_existing = argc == 6 && !RTEST(argv[5]);
  const CallMode mode{tool_work(work), &why, trial, keep_existing, &json_raised};
  check_path_arguments(args, 3);
  int state = 0;
  const bool written = call_delta(kind, args, mode, &state);
  RB_GC_GUARD(args[0]);
  RB_GC_GUARD(args[1]);
  RB_GC_GUARD(args[2]);
  RB_GC_GUARD(work);
  note_written(work, written && !trial);
  if (state && json_raised) {
    // The manifest's JSON could not be made from the target's names, or
    // the delta's could not be read.
    const VALUE reason = kind == DeltaCall::create ? json_failure_value(Role::target, DeltaFail::name_not_utf8)
                                                   : json_failure_value(Role::delta, DeltaFail::manifest_not_json);
    if (!NIL_P(reason)) return reason;
  }
  if (state) rb_jump_tag(state);
  return written ? Qnil : failed_call_value(why);
}

// Tool.create(base, target, delta, work, trial = false, replace = true)
VALUE t_create(int argc, VALUE* argv, VALUE) { return bind_delta(DeltaCall::create, argc, argv); }
// Tool.apply(base, delta, output, work, trial = false, replace = true)
VALUE t_apply(int argc, VALUE* argv, VALUE) { return bind_delta(DeltaCall::apply, argc, argv); }

VALUE t_fingerprint(VALUE, VALUE path, VALUE work) {
  Failure why;
  const CallMode mode{tool_work(work), &why};
  check_path_arguments(&path, 1);
  int state = 0;
  VALUE hex = call_fingerprint(&path, mode, &state);
  RB_GC_GUARD(path);
  RB_GC_GUARD(work);
  if (state) rb_jump_tag(state);
  return NIL_P(hex) ? failed_call_value(why) : hex;
}

}  // namespace

void define_tool_operations(VALUE tool) {
  rb_define_singleton_method(tool, "create", t_create, -1);
  rb_define_singleton_method(tool, "apply", t_apply, -1);
  rb_define_singleton_method(tool, "fingerprint", t_fingerprint, 2);
}

}  // namespace ckpt

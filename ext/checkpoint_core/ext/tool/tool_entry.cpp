// Entry point of checkpoint_core/tool, the checkpoint-delta tool's own
// library. It is built from the same core as checkpoint_core and is loaded
// only by the tool or an explicit `require "checkpoint_core/tool"`;
// `require "checkpoint_core"` does not define what is here.
//
// Brenzo::Checkpoint::Tool (not API; the tool's internals):
//   Tool.create(base, target, delta, work, trial = false, replace = true) -> nil, or [input, reason]
//   Tool.apply(base, delta, output, work, trial = false, replace = true)  -> nil, or [input, reason]
//     (a trial does all but the final rename: the output stays as it was;
//     without replace an existing output is refused before any work)
//   Tool.fingerprint(path, work)            -> hex String, or [input, reason]
//   Tool.delta_info(path)                   -> Hash, or [input, reason]
//   Tool::Work.new, #progress -> [step, done, total, file], #stop, #stopped?,
//     #written? (the last create or apply put its output in place, even if
//     an interrupt was raised after), #interrupt_at(point) (a test's hook)
//   Tool::BUILD
// The three working calls release the interpreter's lock while they work.
// Where the NativeCore methods raise from the manifest's JSON step (a
// StandardError), they give the reason with the error's class and message;
// every other raise propagates.
#include <ruby.h>

#include "ext/tool/tool_support.h"
#include "ext/version.h"

namespace ckpt {
void define_tool_operations(VALUE tool);
void define_tool_info(VALUE tool);
}  // namespace ckpt

extern "C" {
RUBY_FUNC_EXPORTED void Init_tool(void);
}

void Init_tool(void) {
  rb_require("json");
  VALUE brenzo = rb_define_module("Brenzo");
  VALUE checkpoint = rb_define_module_under(brenzo, "Checkpoint");
  VALUE tool = rb_define_module_under(checkpoint, "Tool");
  rb_define_const(tool, "BUILD", rb_obj_freeze(rb_str_new_cstr(CKPT_BUILD_NAME)));
  ckpt::define_tool_work(tool);
  ckpt::define_tool_operations(tool);
  ckpt::define_tool_info(tool);
}

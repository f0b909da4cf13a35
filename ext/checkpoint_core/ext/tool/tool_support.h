// Pieces shared by the files of the checkpoint-delta tool's library
// (checkpoint_core/tool): the work control as an interpreter object, a
// failure as the interpreter sees it, and the calls that run without the
// interpreter's lock.
#pragma once

#include <ruby.h>

#include "io/failure.h"
#include "io/work_control.h"

namespace ckpt {

// Brenzo::Checkpoint::Tool::Work: one WorkControl, made by the tool before
// a call and read by its progress thread during the call.
void define_tool_work(VALUE tool);
// The control of a Tool::Work (raises TypeError for anything else).
WorkControl* tool_work(VALUE work);

// [input, reason]: two new frozen UTF-8 Strings, the input's name ("base",
// "target", "delta", "output", "model"; "" for none) and the reason's words.
VALUE failure_value(const Failure& why);

// Runs `body(data)` without the interpreter's lock, `work` current on this
// thread. An interrupt of the calling thread (Ctrl-C, Thread#raise) sets
// the control's stop flag; the interpreter raises it once `body` has
// returned, and then (under rb_protect) only `*state` is set. `body` must
// not throw.
void run_without_lock(void (*body)(void*), void* data, WorkControl* work, int* state);

// Runs `body(data)` with the interpreter's lock from inside such a call.
void run_with_lock(void (*body)(void*), void* data);

}  // namespace ckpt

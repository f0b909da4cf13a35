// Pieces shared by the files of the checkpoint-delta tool's library
// (checkpoint_core/tool): the work control as an interpreter object and a
// failure as the interpreter sees it.
#pragma once

#include <ruby.h>

#include "common/failure.h"
#include "common/work_control.h"

namespace ckpt {

// Brenzo::Checkpoint::Tool::Work: one WorkControl, made by the tool before
// a call and read by its progress thread during the call.
void define_tool_work(VALUE tool);
// The control of a Tool::Work (raises TypeError for anything else).
WorkControl* tool_work(VALUE work);

// Records whether the last call's output is in place (Work#written?): a
// call can end with its output written and an interrupt raised after it.
void note_written(VALUE work, bool written);

// [input, reason]: two new frozen UTF-8 Strings, the input's name ("base",
// "target", "delta", "output", "model"; "" for none) and the reason's words,
// with the tool's advice where one of its options helps (--force for an
// existing output).
VALUE failure_value(const Failure& why);

// The result of a call that failed: failure_value of its reason (one that
// gave none ran out of memory).
VALUE failed_call_value(Failure why);

// The result of a call whose JSON step raised: when the raise is a
// StandardError it is cleared and the result is [input, reason] with the
// error's class and the first line of its message after the reason's
// words; else Qnil, and the caller re-raises.
VALUE json_failure_value(FailInput input, FailWhat what);

}  // namespace ckpt

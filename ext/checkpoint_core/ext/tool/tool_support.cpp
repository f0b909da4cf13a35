#include "ext/tool/tool_support.h"

#include "delta/delta_failure.h"
#include "ext/ruby_support.h"
#include "io/platform.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

namespace ckpt {
namespace {

// The control of one call, and what the tool learns of the call beside it.
struct ToolWork {
  WorkControl control;
  bool written = false;  // the output of the last call is in place
  int interrupt_at = 0;  // test hook: 1 just before the rename, 2 just after
};

void free_work(void* p) { delete static_cast<ToolWork*>(p); }
std::size_t work_size(const void*) { return sizeof(ToolWork); }

const rb_data_type_t kWorkType = {
    "Brenzo::Checkpoint::Tool::Work",
    {nullptr, free_work, work_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE work_alloc(VALUE klass) {
  ToolWork* work = new (std::nothrow) ToolWork();
  if (work == nullptr) rb_memerror();
  return TypedData_Wrap_Struct(klass, &kWorkType, work);
}

ToolWork* tool_work_record(VALUE work) { return static_cast<ToolWork*>(rb_check_typeddata(work, &kWorkType)); }

// Sends the process SIGINT, as Ctrl-C does, and waits until the
// interpreter has seen it (it sets the stop flag), so that the interrupt
// is pending whatever the timing of the signal's delivery.
void interrupt_here(void* context, bool renamed) {
  auto* work = static_cast<ToolWork*>(context);
  if (work->interrupt_at != (renamed ? 2 : 1)) return;
  std::raise(SIGINT);
  for (int i = 0; i < 1000 && !work->control.stop.load(); ++i) platform().pause(5);
}

// Work#interrupt_at(point): a test's hook that interrupts the call at
// "before_rename" or "after_rename" of its output.
VALUE work_interrupt_at(VALUE self, VALUE point) {
  ToolWork* work = tool_work_record(self);
  const char* name = StringValueCStr(point);
  work->interrupt_at = std::strcmp(name, "before_rename") == 0 ? 1 : std::strcmp(name, "after_rename") == 0 ? 2 : 0;
  if (work->interrupt_at == 0) rb_raise(rb_eArgError, "no such point: %s", name);
  work->control.at_rename = &interrupt_here;
  work->control.at_rename_context = work;
  return Qnil;
}

VALUE work_written_p(VALUE self) { return tool_work_record(self)->written ? Qtrue : Qfalse; }

const char* step_name(int step) {
  switch (static_cast<WorkStep>(step)) {
    case WorkStep::none:
      return nullptr;
    case WorkStep::reading:
      return "reading";
    case WorkStep::inflating:
      return "inflating";
    case WorkStep::compressing:
      return "compressing";
    case WorkStep::decompressing:
      return "decompressing";
    case WorkStep::deflating:
      return "deflating";
    case WorkStep::writing:
      return "writing";
  }
  return nullptr;
}

// [step, done, total, file]; step nil before the work has reported
// anything, file ("base", "target", ...) nil while none is named.
VALUE work_progress(VALUE self) {
  const WorkControl* c = tool_work(self);
  const char* step = step_name(c->step.load(std::memory_order_relaxed));
  const std::uint64_t total = c->total.load(std::memory_order_relaxed);
  const std::uint64_t done = c->done.load(std::memory_order_relaxed);
  const char* file = input_name(static_cast<FailInput>(c->file.load(std::memory_order_relaxed)));
  return rb_ary_new_from_args(4, step ? rb_str_new_cstr(step) : Qnil, ULL2NUM(done), ULL2NUM(total),
                              *file != '\0' ? rb_str_new_cstr(file) : Qnil);
}

VALUE work_stop(VALUE self) {
  tool_work(self)->stop.store(true);
  return Qnil;
}

VALUE work_stopped_p(VALUE self) { return work_stopped(tool_work(self)) ? Qtrue : Qfalse; }

}  // namespace

WorkControl* tool_work(VALUE work) { return &tool_work_record(work)->control; }

void note_written(VALUE work, bool written) { tool_work_record(work)->written = written; }

void define_tool_work(VALUE tool) {
  VALUE work = rb_define_class_under(tool, "Work", rb_cObject);
  rb_define_alloc_func(work, work_alloc);
  rb_define_method(work, "progress", work_progress, 0);
  rb_define_method(work, "stop", work_stop, 0);
  rb_define_method(work, "stopped?", work_stopped_p, 0);
  rb_define_method(work, "written?", work_written_p, 0);
  rb_define_method(work, "interrupt_at", work_interrupt_at, 1);
}

VALUE failure_value(const Failure& why) {
  // Copied out first: the interpreter calls below may raise, which must
  // skip no C++ destructor.
  char reason[512] = "not enough memory";
  long length = static_cast<long>(std::strlen(reason));
  try {
    std::string words = failure_reason(why);
    // The tool's own advice, where its options can help.
    if (why.what == Fail::output_exists) words += "; give --force to replace it";
    length = static_cast<long>(std::min(words.size(), sizeof reason));
    std::memcpy(reason, words.data(), static_cast<std::size_t>(length));
  } catch (...) {
  }
  VALUE input = rb_obj_freeze(rb_utf8_str_new_cstr(input_name(why.input)));
  VALUE words = rb_obj_freeze(rb_utf8_str_new(reason, length));
  return rb_ary_new_from_args(2, input, words);
}

namespace {

ID id_message = 0;
ID id_lines = 0;
ID id_strip = 0;

// Under rb_protect: "Class: first line of the message", at most 100
// characters of the line.
VALUE describe_error(VALUE error) {
  VALUE message = rb_String(rb_funcall(error, cached_id(id_message, "message", 7), 0));
  VALUE first = rb_ary_entry(rb_funcall(message, cached_id(id_lines, "lines", 5), 0), 0);
  VALUE line = NIL_P(first) ? rb_str_new_cstr("") : rb_funcall(first, cached_id(id_strip, "strip", 5), 0);
  if (rb_str_strlen(line) > 100) line = rb_str_substr(line, 0, 100);
  return rb_sprintf("%" PRIsVALUE ": %" PRIsVALUE, rb_class_name(CLASS_OF(error)), line);
}

}  // namespace

VALUE json_failure_value(FailInput input, FailWhat what) {
  VALUE error = rb_errinfo();
  if (!rb_obj_is_kind_of(error, rb_eStandardError)) return Qnil;
  rb_set_errinfo(Qnil);
  Failure why;
  note(&why, what);
  why.input = input;
  VALUE words = failure_value(why);
  int state = 0;
  VALUE detail = rb_protect(describe_error, error, &state);
  if (state) {
    rb_set_errinfo(Qnil);
    return words;
  }
  VALUE reason = rb_str_dup(rb_ary_entry(words, 1));
  rb_str_cat_cstr(reason, ": ");
  rb_str_append(reason, detail);
  return rb_ary_new_from_args(2, rb_ary_entry(words, 0), rb_obj_freeze(reason));
}

VALUE failed_call_value(Failure why) {
  if (!failed(&why)) note(&why, Fail::out_of_memory);
  return failure_value(why);
}

}  // namespace ckpt

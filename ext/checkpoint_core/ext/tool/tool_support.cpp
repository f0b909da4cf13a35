#include "ext/tool_support.h"

#include <ruby/thread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace ckpt {
namespace {

void free_work(void* p) { delete static_cast<WorkControl*>(p); }
std::size_t work_size(const void*) { return sizeof(WorkControl); }

const rb_data_type_t kWorkType = {
    "Brenzo::Checkpoint::Tool::Work",
    {nullptr, free_work, work_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE work_alloc(VALUE klass) {
  WorkControl* control = new (std::nothrow) WorkControl();
  if (control == nullptr) rb_memerror();
  return TypedData_Wrap_Struct(klass, &kWorkType, control);
}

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

// [step, done, total]; step nil before the work has reported anything.
VALUE work_progress(VALUE self) {
  const WorkControl* c = tool_work(self);
  const char* step = step_name(c->step.load(std::memory_order_relaxed));
  const std::uint64_t total = c->total.load(std::memory_order_relaxed);
  const std::uint64_t done = c->done.load(std::memory_order_relaxed);
  return rb_ary_new_from_args(3, step ? rb_str_new_cstr(step) : Qnil, ULL2NUM(done), ULL2NUM(total));
}

VALUE work_stop(VALUE self) {
  tool_work(self)->stop.store(true);
  return Qnil;
}

VALUE work_stopped_p(VALUE self) { return work_stopped(tool_work(self)) ? Qtrue : Qfalse; }

struct LockFree {
  void (*body)(void*);
  void* data;
  WorkControl* work;
};

void* lock_free_body(void* p) {
  auto& job = *static_cast<LockFree*>(p);
  const WorkScope scope(job.work);
  job.body(job.data);
  return nullptr;
}

void stop_work(void* p) { static_cast<WorkControl*>(p)->stop.store(true); }

// Under rb_protect: the interrupt that stopped the work raises here.
VALUE call_lock_free(VALUE p) {
  auto* job = reinterpret_cast<LockFree*>(p);
  rb_thread_call_without_gvl(lock_free_body, job, stop_work, job->work);
  return Qnil;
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

}  // namespace

WorkControl* tool_work(VALUE work) {
  return static_cast<WorkControl*>(rb_check_typeddata(work, &kWorkType));
}

void define_tool_work(VALUE tool) {
  VALUE work = rb_define_class_under(tool, "Work", rb_cObject);
  rb_define_alloc_func(work, work_alloc);
  rb_define_method(work, "progress", work_progress, 0);
  rb_define_method(work, "stop", work_stop, 0);
  rb_define_method(work, "stopped?", work_stopped_p, 0);
}

VALUE failure_value(const Failure& why) {
  // Copied out first: the interpreter calls below may raise, which must
  // skip no C++ destructor.
  char reason[512] = "not enough memory";
  long length = static_cast<long>(std::strlen(reason));
  try {
    const std::string words = failure_reason(why);
    length = static_cast<long>(std::min(words.size(), sizeof reason));
    std::memcpy(reason, words.data(), static_cast<std::size_t>(length));
  } catch (...) {
  }
  VALUE input = rb_obj_freeze(rb_utf8_str_new_cstr(input_name(why.input)));
  VALUE words = rb_obj_freeze(rb_utf8_str_new(reason, length));
  return rb_ary_new_from_args(2, input, words);
}

void run_without_lock(void (*body)(void*), void* data, WorkControl* work, int* state) {
  LockFree job{body, data, work};
  rb_protect(call_lock_free, reinterpret_cast<VALUE>(&job), state);
}

void run_with_lock(void (*body)(void*), void* data) {
  Locked job{body, data};
  rb_thread_call_with_gvl(locked_body, &job);
}

}  // namespace ckpt

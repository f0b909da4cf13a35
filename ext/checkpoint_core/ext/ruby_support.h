// Shared pieces of the Ruby-facing layer, the only code that includes the
// interpreter's headers.
//
// Rules every binding follows, because the interpreter raises by longjmp and
// a longjmp skips C++ destructors:
//  - arguments are checked and converted while only plain data is live;
//  - the C++ work runs in a function that destroys all its C++ objects before
//    it returns a plain result and the protect state;
//  - every interpreter call made while C++ objects are alive runs under
//    rb_protect, in a callback whose own frame holds no C++ object with a
//    destructor;
//  - rb_jump_tag re-raises only in the method's own frame, after the C++
//    work has returned;
//  - no C++ exception leaves a binding: exhausted memory and container
//    limits inside our own code end the call like any failed operation
//    (false, or nil for the fingerprint).
#pragma once

#include <ruby.h>

#include <climits>
#include <cstddef>
#include <string>

namespace ckpt {

// One process-wide cell per place that needs an identifier; filled on first
// use under the global lock and never changed afterwards.
inline ID cached_id(ID& cell, const char* name, long length) {
  if (cell == 0) cell = rb_intern2(name, length);
  return cell;
}

// True when `length` fits the interpreter's `long`, the type of every
// String length (32 bits on 64-bit Windows).
inline bool fits_ruby_long(std::size_t length) {
  return length <= static_cast<std::size_t>(LONG_MAX);
}

// Raises TypeError for the first argument that is not a String (no to_str
// conversion); later arguments are then not examined.
void check_path_arguments(const VALUE* arguments, int count);

// Converts the (type-checked) path arguments first to last, each copied into
// `paths[i]` (its bytes up to the first zero byte) right after its
// conversion, so that no interpreter code runs while a path is only a
// pointer into a String that another thread may change. The conversion
// raises ArgumentError for an embedded zero character; it runs under
// rb_protect, and then `*state` is set, false is returned and the caller
// releases the copies made so far before re-raising with rb_jump_tag.
// Throws std::bad_alloc when a copy cannot be made.
bool copy_path_arguments(VALUE* arguments, std::string* paths, int count, int* state);

// A new UTF-8 / binary String of `length` bytes; raises ArgumentError for a
// length the interpreter's `long` cannot hold.
VALUE utf8_string(const void* data, std::size_t length);
long checked_string_length(std::size_t length);

}  // namespace ckpt

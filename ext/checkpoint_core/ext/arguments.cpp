#include "ext/ruby_support.h"

namespace ckpt {
namespace {

// Runs under rb_protect.
VALUE convert_path(VALUE argument) {
  return reinterpret_cast<VALUE>(rb_string_value_cstr(reinterpret_cast<VALUE*>(argument)));
}

}  // namespace

void check_path_arguments(const VALUE* arguments, int count) {
  for (int i = 0; i < count; ++i) {
    const VALUE v = arguments[i];
    if (RB_SPECIAL_CONST_P(v) || RB_BUILTIN_TYPE(v) != RUBY_T_STRING) {
      rb_unexpected_type(v, RUBY_T_STRING);
    }
  }
}

bool copy_path_arguments(VALUE* arguments, std::string* paths, int count, int* state) {
  for (int i = 0; i < count; ++i) {
    const VALUE cstr = rb_protect(convert_path, reinterpret_cast<VALUE>(&arguments[i]), state);
    if (*state) return false;
    // For a wide encoding the interpreter checks for zero characters only;
    // the path still ends at the first zero byte.
    paths[i].assign(reinterpret_cast<const char*>(cstr));
  }
  return true;
}

long checked_string_length(std::size_t length) {
  if (!fits_ruby_long(length)) rb_raise(rb_eArgError, "string size too big");
  return static_cast<long>(length);
}

VALUE utf8_string(const void* data, std::size_t length) {
  return rb_utf8_str_new(static_cast<const char*>(data), checked_string_length(length));
}

}  // namespace ckpt

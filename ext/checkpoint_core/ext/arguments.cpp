#include <climits>

#include "ext/ruby_support.h"

namespace ckpt {

void check_path_arguments(const VALUE* arguments, int count) {
  for (int i = 0; i < count; ++i) {
    const VALUE v = arguments[i];
    if (RB_SPECIAL_CONST_P(v) || RB_BUILTIN_TYPE(v) != RUBY_T_STRING) {
      rb_unexpected_type(v, RUBY_T_STRING);
    }
  }
}

const char* path_argument(VALUE* argument) {
  // For a wide encoding the interpreter checks for zero characters only;
  // the path still ends at the first zero byte, which callers get by
  // treating the result as a C string.
  return rb_string_value_cstr(argument);
}

long checked_string_length(std::size_t length) {
  if (length > static_cast<std::size_t>(LONG_MAX)) {
    rb_raise(rb_eArgError, "string size too big");
  }
  return static_cast<long>(length);
}

VALUE utf8_string(const void* data, std::size_t length) {
  return rb_utf8_str_new(static_cast<const char*>(data), checked_string_length(length));
}

}  // namespace ckpt

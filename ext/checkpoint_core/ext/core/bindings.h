// The three working methods of Brenzo::Checkpoint::NativeCore (delta_methods.cpp).
#pragma once

#include <ruby.h>

namespace ckpt {

VALUE m_create_delta(VALUE self, VALUE base, VALUE target, VALUE delta);
VALUE m_apply_delta(VALUE self, VALUE base, VALUE delta, VALUE output);
VALUE m_geometry_sha256(VALUE self, VALUE path);

}  // namespace ckpt

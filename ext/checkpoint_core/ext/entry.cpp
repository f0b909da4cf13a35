// The extension's entry point and its two trivial methods.
#include "ext/bindings.h"
#include "ext/ruby_support.h"

namespace ckpt {
namespace {

constexpr char kVersion[] = "2026.6.34-native-inmemory-ucrt64";

VALUE m_available(VALUE) { return Qtrue; }

// A new, unfrozen String on every call, so that changing one result cannot
// change the next.
VALUE m_version(VALUE) { return rb_str_new_static(kVersion, sizeof kVersion - 1); }

}  // namespace
}  // namespace ckpt

extern "C" {
RUBY_FUNC_EXPORTED void Init_checkpoint_core(void);
}

void Init_checkpoint_core(void) {
  rb_require("json");
  VALUE brenzo = rb_define_module("Brenzo");
  VALUE checkpoint = rb_define_module_under(brenzo, "Checkpoint");
  VALUE native = rb_define_module_under(checkpoint, "NativeCore");
  rb_define_singleton_method(native, "create_delta", ckpt::m_create_delta, 3);
  rb_define_singleton_method(native, "apply_delta", ckpt::m_apply_delta, 3);
  rb_define_singleton_method(native, "geometry_sha256", ckpt::m_geometry_sha256, 1);
  rb_define_singleton_method(native, "available?", ckpt::m_available, 0);
  rb_define_singleton_method(native, "version", ckpt::m_version, 0);
}

// The manifest's JSON step, done by the interpreter's JSON library: the
// generator and parser callbacks that build_delta and restore_from_delta
// call. Each runs its interpreter calls under rb_protect and reports a raise
// through `state`; the operation then stops and the method re-raises.
#pragma once

#include <ruby.h>

#include "delta/delta_ops.h"

namespace ckpt {

struct JsonContext {
  int state = 0;           // non-zero: the interpreter raised
  VALUE text = Qnil;       // generated text, kept reachable for the call
  const void* job = nullptr;
};

ManifestGenerator json_manifest_generator(JsonContext& context);
ManifestParser json_manifest_parser(JsonContext& context);

}  // namespace ckpt

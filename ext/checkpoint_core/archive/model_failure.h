// The kinds of failure that the archive layer finds in a model file; their
// words are in model_failure_words.cpp, except too_many_entries, whose
// words the delta layer gives (a manifest's limit is the same count).
#pragma once

#include "common/failure.h"

namespace ckpt {

struct ModelFail {
  static constexpr unsigned block = 0;
  static constexpr FailWhat not_model_file = layer_kind(block, 0);
  static constexpr FailWhat zip_without_preamble = layer_kind(block, 1);
  static constexpr FailWhat no_main_entry = layer_kind(block, 2);
  static constexpr FailWhat main_outside_file = layer_kind(block, 3);
  static constexpr FailWhat main_not_decodable = layer_kind(block, 4);
  static constexpr FailWhat too_many_entries = layer_kind(block, 5);
  static constexpr unsigned count = 6;
  static_assert(block < kLayerBlocks && count <= kLayerKinds, "the kinds fit their block");
};

}  // namespace ckpt

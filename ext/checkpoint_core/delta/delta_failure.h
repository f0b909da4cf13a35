// The delta layer's part of a failure: the kinds of a delta's faults and of
// what a delta cannot describe, the files of its operations (create, apply,
// delta info, fingerprint) and their steps, and the words that put a file's
// name in front of a reason.
#pragma once

#include <string>

#include "archive/model_failure.h"
#include "common/failure.h"

namespace ckpt {

struct DeltaFail {
  static constexpr unsigned block = 1;
  // a model file given where it cannot serve
  static constexpr FailWhat looks_like_delta = layer_kind(block, 0);
  static constexpr FailWhat is_a_delta = layer_kind(block, 1);
  static constexpr FailWhat entries_not_whole = layer_kind(block, 2);
  static constexpr FailWhat name_with_zero = layer_kind(block, 3);
  static constexpr FailWhat name_not_utf8 = layer_kind(block, 4);
  static constexpr FailWhat content_too_large = layer_kind(block, 5);
  // deltas
  static constexpr FailWhat delta_too_short = layer_kind(block, 6);
  static constexpr FailWhat not_delta = layer_kind(block, 7);
  static constexpr FailWhat looks_like_model = layer_kind(block, 8);
  static constexpr FailWhat manifest_length_past_end = layer_kind(block, 9);
  static constexpr FailWhat manifest_not_zlib = layer_kind(block, 10);
  static constexpr FailWhat manifest_too_large = layer_kind(block, 11);
  static constexpr FailWhat manifest_not_describable = layer_kind(block, 12);
  static constexpr FailWhat manifest_not_json = layer_kind(block, 13);
  static constexpr FailWhat frame_missing = layer_kind(block, 14);
  static constexpr FailWhat frame_damaged = layer_kind(block, 15);
  static constexpr FailWhat frame_against_other_base = layer_kind(block, 16);
  static constexpr FailWhat delta_too_large = layer_kind(block, 17);
  static constexpr unsigned count = 18;
  static_assert(block < kLayerBlocks && count <= kLayerKinds, "the kinds fit their block");
  static_assert(block != ModelFail::block, "each layer has a block of its own");
};

// The files of the operations.
struct Role {
  static constexpr FailInput base{1};
  static constexpr FailInput target{2};
  static constexpr FailInput delta{3};
  static constexpr FailInput output{4};
  static constexpr FailInput model{5};
};

// What an operation was doing.
struct Step {
  static constexpr FailStep checking{1};
  static constexpr FailStep reading{2};
  static constexpr FailStep indexing{3};
  static constexpr FailStep decoding{4};
  static constexpr FailStep manifest{5};
  static constexpr FailStep frame{6};
  static constexpr FailStep writing{7};
};

// "base", "target", "delta", "output", "model" ("" for none).
const char* input_name(FailInput input);

// The file's name and the reason: "output: no space left on the device".
std::string failure_words(const Failure& f);

}  // namespace ckpt

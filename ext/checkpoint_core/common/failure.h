// Why an operation failed, as a plain record that the operation fills and
// the caller may turn into words.
//
// Every operation that can fail takes an optional `Failure*` (null: the
// caller only wants the boolean, as the extension's own methods do). The
// lowest function that knows what was wrong sets `what` (and `system` for a
// refusal of the operating system); the operation that knows which of its
// files was concerned sets `input` and `step`. failure_words() turns a
// record into words: those of any file here, and for a kind that a layer
// above owns (its format's faults, its limits), the words that layer gives
// from its own constants (FailureWords).
#pragma once

#include <cstdint>
#include <string>

namespace ckpt {

// The file a failure concerns.
enum class FailInput : std::uint8_t { none, base, target, delta, output, model };

// What the operation was doing.
enum class FailStep : std::uint8_t { none, checking, reading, indexing, decoding, manifest, frame, writing };

// A refusal of the operating system, by kind rather than by number, so
// that both platforms give the same words.
enum class SystemError : std::uint8_t {
  none,
  not_found,
  permission,
  no_space,
  quota,
  read_only,
  io_error,
  is_folder,
  name_too_long,
  busy,
  other,
};

enum class FailWhat : std::uint8_t {
  none,
  // any file
  bad_path,
  missing,
  is_folder,
  not_regular,
  empty,
  too_large,
  unreadable,
  read_error,
  out_of_memory,
  stopped,
  // model files
  not_model_file,
  zip_without_preamble,
  looks_like_delta,
  is_a_delta,
  no_main_entry,
  main_outside_file,
  main_not_decodable,
  entries_not_whole,
  too_many_entries,
  name_with_zero,
  name_not_utf8,
  content_too_large,
  // deltas
  delta_too_short,
  not_delta,
  looks_like_model,
  manifest_length_past_end,
  manifest_not_zlib,
  manifest_too_large,
  manifest_not_describable,
  manifest_not_json,
  frame_missing,
  frame_damaged,
  frame_against_other_base,
  delta_too_large,
  // outputs
  names_input,
  output_not_regular,
  output_is_folder,
  output_too_large,
  folder_missing,
  folder_takes_no_files,
  output_exists,
  no_temporary_name,
  cannot_create,
  write_failed,
  rename_failed,
};

struct Failure {
  FailStep step = FailStep::none;
  FailInput input = FailInput::none;
  FailWhat what = FailWhat::none;
  SystemError system = SystemError::none;
  int system_code = 0;               // errno or GetLastError, for `other`
  FailInput named = FailInput::none;  // for names_input: which input the output names
};

inline bool failed(const Failure* f) { return f != nullptr && f->what != FailWhat::none; }

// Records `what` (and the system's refusal) unless a reason is already
// there: the first, innermost reason is the one that counts.
inline void note(Failure* f, FailWhat what, SystemError system = SystemError::none, int code = 0) {
  if (f == nullptr || f->what != FailWhat::none) return;
  f->what = what;
  f->system = system;
  f->system_code = code;
}

// Names the input and step of a failure already noted (or notes `fallback`
// when the function that failed gave no reason). Returns false, so that
// callers can `return fail_in(...)`.
inline bool fail_in(Failure* f, FailInput input, FailStep step, FailWhat fallback) {
  if (f == nullptr) return false;
  note(f, fallback);
  if (f->input == FailInput::none) f->input = input;
  if (f->step == FailStep::none) f->step = step;
  return false;
}

// The words of the kinds a layer owns: the reason for `f` when its kind is
// one of the layer's, else an empty string. A layer adds its function once,
// with a FailureWords object at namespace scope in one of its sources.
using FailureWordsFn = std::string (*)(const Failure& f);
struct FailureWords {
  explicit FailureWords(FailureWordsFn words);
};

// "base", "target", "delta", "output", "model" ("" for none).
const char* input_name(FailInput input);

// The reason in words, without the input's name: "no space left on the
// device", "names the base"; "failed" for a kind no layer gives words for.
std::string failure_reason(const Failure& f);

// The input's name and the reason: "output: no space left on the device".
std::string failure_words(const Failure& f);

}  // namespace ckpt

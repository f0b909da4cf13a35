// Why an operation failed, as a plain record that the operation fills and
// the caller may turn into words.
//
// Every operation that can fail takes an optional `Failure*` (null: the
// caller only wants the boolean, as the extension's own methods do). The
// lowest function that knows what was wrong sets `what` (and `system` for a
// refusal of the operating system); the operation that knows which of its
// files was concerned sets `input` and `step`. failure_reason() turns a
// record into words: those of any file here, and for a kind that a layer
// above owns (its format's faults, its limits), the words that layer gives
// from its own constants (FailureWords).
#pragma once

#include <cstdint>
#include <string>

namespace ckpt {

// The role of a file in an operation (its base, its output, ...) and the
// step the operation was at: small numbers that the operation layer
// declares and names; none when the failure names no file or step.
enum class FailInput : std::uint8_t { none };
enum class FailStep : std::uint8_t { none };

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

// What went wrong: a small number. Fail below holds the kinds of any file
// and of outputs; a layer above declares the kinds it owns (its format's
// faults, its limits) with layer_kind, each value a constant so that a
// switch takes it as a case label.
enum class FailWhat : std::uint8_t {};

struct Fail {
  static constexpr FailWhat none{0};
  // any file
  static constexpr FailWhat bad_path{1};
  static constexpr FailWhat missing{2};
  static constexpr FailWhat is_folder{3};
  static constexpr FailWhat not_regular{4};
  static constexpr FailWhat empty{5};
  static constexpr FailWhat too_large{6};
  static constexpr FailWhat unreadable{7};
  static constexpr FailWhat read_error{8};
  static constexpr FailWhat out_of_memory{9};
  static constexpr FailWhat stopped{10};
  // outputs
  static constexpr FailWhat names_input{11};  // worded by the layer that names the files
  static constexpr FailWhat output_not_regular{12};
  static constexpr FailWhat output_is_folder{13};
  static constexpr FailWhat output_too_large{14};
  static constexpr FailWhat folder_missing{15};
  static constexpr FailWhat folder_takes_no_files{16};
  static constexpr FailWhat output_exists{17};
  static constexpr FailWhat no_temporary_name{18};
  static constexpr FailWhat cannot_create{19};
  static constexpr FailWhat write_failed{20};
  static constexpr FailWhat rename_failed{21};
  static constexpr unsigned count = 22;  // the values 0 to count - 1
};

// The kinds that layers above own take the values from kFirstLayerKind up,
// in blocks of kLayerKinds values: each layer picks a block of its own
// (and checks with static_assert that it differs from the blocks of the
// layers it includes), and layer_kind(block, n) is the n-th kind of it.
constexpr unsigned kFirstLayerKind = 64;
constexpr unsigned kLayerKinds = 32;
constexpr unsigned kLayerBlocks = (256 - kFirstLayerKind) / kLayerKinds;
static_assert(Fail::count <= kFirstLayerKind, "the kinds of any file fit below the layers' blocks");

constexpr FailWhat layer_kind(unsigned block, unsigned n) {
  return static_cast<FailWhat>(kFirstLayerKind + block * kLayerKinds + n);
}

struct Failure {
  FailStep step = FailStep::none;
  FailInput input = FailInput::none;
  FailWhat what = Fail::none;
  SystemError system = SystemError::none;
  int system_code = 0;               // errno or GetLastError, for `other`
  FailInput named = FailInput::none;  // for names_input: which input the output names
};

inline bool failed(const Failure* f) { return f != nullptr && f->what != Fail::none; }

// Records `what` (and the system's refusal) unless a reason is already
// there: the first, innermost reason is the one that counts.
inline void note(Failure* f, FailWhat what, SystemError system = SystemError::none, int code = 0) {
  if (f == nullptr || f->what != Fail::none) return;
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

// The reason in words, without the file's name: "no space left on the
// device", "is empty"; "failed" for a kind no layer gives words for. The
// layer that names the files puts the name in front.
std::string failure_reason(const Failure& f);

}  // namespace ckpt

// The words of the faults of deltas and of what a delta cannot describe,
// with create's and apply's arguments where a file is given in the other's
// place, and the names of the operations' files.
#include <string>

#include "archive/model_layout.h"
#include "common/failure.h"
#include "delta/delta_failure.h"
#include "delta/delta_format.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

// Several texts start with a verb because failure_words puts the file's name in front, as in
// "delta: is shorter than the 8-byte header of a delta".
std::string delta_words(const Failure& f) {
  // kDeltaMagic has no terminating zero, so the string is built from its size.
  const std::string magic(reinterpret_cast<const char*>(kDeltaMagic), sizeof kDeltaMagic);
  switch (f.what) {
    // The one case that reads a second file: names_an_input stores the input that the output path
    // matches in f.named, so a base gives "names the base, which the output must not replace".
    case Fail::names_input:
      return std::string("names the ") + input_name(f.named) + ", which the output must not replace";
    // given_a_delta reports this for create and for apply alike, hence both argument orders.
    case DeltaFail::looks_like_delta:
      return "this looks like a delta, not a model file; the arguments are BASE TARGET DELTA for create "
             "and BASE DELTA OUT for apply";
    case DeltaFail::is_a_delta:
      return "this looks like a delta, not a model file";
    case DeltaFail::entries_not_whole:
      return "an entry's headers or stored data do not lie whole within the file, so the delta could "
             "not rebuild it";
    // A kind of the model layer, worded here for the manifest's limit; prepare_target notes it
    // when the target's order is longer than kMaxArchiveEntries.
    case ModelFail::too_many_entries:
      return "has more entries than a delta's manifest can describe (" + std::to_string(kMaxArchiveEntries) + ")";
    case DeltaFail::name_with_zero:
      return "an entry name holds a zero byte, which a delta's manifest cannot hold";
    case DeltaFail::name_not_utf8:
      return "an entry name is not valid UTF-8, which the manifest's JSON cannot hold";
    case DeltaFail::content_too_large:
      return std::string(kMainEntryName) + " holds 4 GiB or more, more than a model frame can hold";
    case DeltaFail::delta_too_short:
      return "is shorter than the " + std::to_string(kDeltaHeaderSize) + "-byte header of a delta";
    case DeltaFail::not_delta:
      return "is not a delta: it does not begin with \"" + magic + "\"";
    case DeltaFail::looks_like_model:
      return "this looks like a model file, not a delta; the arguments are BASE DELTA OUT";
    case DeltaFail::manifest_length_past_end:
      return "damaged manifest: its length field says more bytes than follow the header";
    case DeltaFail::manifest_not_zlib:
      return "damaged manifest: it is not a complete zlib stream";
    case DeltaFail::manifest_too_large:
      return "damaged manifest: its text is larger, or holds more values or deeper nesting, than any "
             "manifest create writes";
    case DeltaFail::manifest_not_json:
      return "damaged manifest: it is not the JSON that create writes";
    // build_delta gives this kind at three points: before the text is generated, after it is, and
    // when compressing it fails.
    case DeltaFail::manifest_not_describable:
      return "the manifest would be larger than a delta can hold";
    case DeltaFail::frame_missing:
      return "the model frame is missing: nothing follows the manifest";
    case DeltaFail::frame_damaged:
      return "damaged model frame: it is not one whole Zstandard frame that fills the rest of the file";
    case DeltaFail::frame_against_other_base:
      return "the model frame does not decode against this base (the delta was made against another "
             "base, or its frame is damaged)";
    case DeltaFail::delta_too_large:
      return "the delta would be 2 GiB or larger, more than apply can read";
    // A kind without a case here yields an empty string.
    default:
      return "";
  }
}

// Constructed during static initialization, this object takes delta_words; nothing here calls the
// function by name.
const FailureWords kDeltaWords(delta_words);

}  // namespace

// The table is local, but the names are string literals, so the returned pointer outlives the
// call.
const char* input_name(FailInput input) {
  const struct {
    FailInput role;
    const char* name;
  } names[] = {
      {Role::base, "base"}, {Role::target, "target"}, {Role::delta, "delta"},
      {Role::output, "output"}, {Role::model, "model"},
  };
  for (const auto& n : names) {
    if (n.role == input) return n.name;
  }
  return "";
}

std::string failure_words(const Failure& f) {
  std::string s = input_name(f.input);
  // With no known file the reason stands alone, without a leading colon.
  if (!s.empty()) s += ": ";
  return s + failure_reason(f);
}
}  // namespace ckpt

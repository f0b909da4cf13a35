// The words of the faults of deltas and of what a delta cannot describe,
// with create's and apply's arguments where a file is given in the other's
// place.
#include <string>

#include "archive/model_layout.h"
#include "common/failure.h"
#include "delta/delta_format.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

std::string delta_words(const Failure& f) {
  const std::string magic(reinterpret_cast<const char*>(kDeltaMagic), sizeof kDeltaMagic);
  switch (f.what) {
    case FailWhat::looks_like_delta:
      return "this looks like a delta, not a model file; the arguments are BASE TARGET DELTA for create "
             "and BASE DELTA OUT for apply";
    case FailWhat::is_a_delta:
      return "this looks like a delta, not a model file";
    case FailWhat::entries_not_whole:
      return "an entry's headers or stored data do not lie whole within the file, so the delta could "
             "not rebuild it";
    case FailWhat::too_many_entries:
      return "has more entries than a delta's manifest can describe (" + std::to_string(kMaxArchiveEntries) + ")";
    case FailWhat::name_with_zero:
      return "an entry name holds a zero byte, which a delta's manifest cannot hold";
    case FailWhat::name_not_utf8:
      return "an entry name is not valid UTF-8, which the manifest's JSON cannot hold";
    case FailWhat::content_too_large:
      return std::string(kMainEntryName) + " holds 4 GiB or more, more than a model frame can hold";
    case FailWhat::delta_too_short:
      return "is shorter than the " + std::to_string(kDeltaHeaderSize) + "-byte header of a delta";
    case FailWhat::not_delta:
      return "is not a delta: it does not begin with \"" + magic + "\"";
    case FailWhat::looks_like_model:
      return "this looks like a model file, not a delta; the arguments are BASE DELTA OUT";
    case FailWhat::manifest_length_past_end:
      return "damaged manifest: its length field says more bytes than follow the header";
    case FailWhat::manifest_not_zlib:
      return "damaged manifest: it is not a complete zlib stream";
    case FailWhat::manifest_too_large:
      return "damaged manifest: its text is larger, or holds more values or deeper nesting, than any "
             "manifest create writes";
    case FailWhat::manifest_not_json:
      return "damaged manifest: it is not the JSON that create writes";
    case FailWhat::manifest_not_describable:
      return "the manifest would be larger than a delta can hold";
    case FailWhat::frame_missing:
      return "the model frame is missing: nothing follows the manifest";
    case FailWhat::frame_damaged:
      return "damaged model frame: it is not one whole Zstandard frame that fills the rest of the file";
    case FailWhat::frame_against_other_base:
      return "the model frame does not decode against this base (the delta was made against another "
             "base, or its frame is damaged)";
    case FailWhat::delta_too_large:
      return "the delta would be 2 GiB or larger, more than apply can read";
    default:
      return "";
  }
}

const FailureWords kDeltaWords(delta_words);

}  // namespace
}  // namespace ckpt

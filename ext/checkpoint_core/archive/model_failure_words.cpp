// The words of a model file's faults.
#include <string>

#include "archive/archive_index.h"
#include "archive/model_failure.h"
#include "common/failure.h"

namespace ckpt {
namespace {

// Turns the kind in a Failure into its sentence, taking the preamble length and entry name from
// the archive constants so the text follows them; model_words reads only f.what.
std::string model_words(const Failure& f) {
  const std::string preamble = std::to_string(kPreambleSize) + "-byte preamble";
  const std::string main = kMainEntryName;
  switch (f.what) {
    case ModelFail::not_model_file:
      return "is not a model file: no ZIP end record after the " + preamble;
    case ModelFail::zip_without_preamble:
      return "this is a ZIP without the " + preamble + ", not a model file";
    case ModelFail::no_main_entry:
      return "is not a model file: the archive has no " + main + " entry";
    case ModelFail::main_outside_file:
      return main + "'s stored data does not lie within the file (cut off or damaged)";
    case ModelFail::main_not_decodable:
      return main + "'s deflate data does not decode (damaged)";
    // A kind without a case here, such as too_many_entries, yields an empty string.
    default:
      return "";
  }
}

// Built during static initialization; having internal linkage, it cannot be named from other
// source files.
const FailureWords kModelWords(model_words);

}  // namespace
}  // namespace ckpt

// The words of a model file's faults.
#include <string>

#include "archive/archive_index.h"
#include "common/failure.h"

namespace ckpt {
namespace {

std::string model_words(const Failure& f) {
  const std::string preamble = std::to_string(kPreambleSize) + "-byte preamble";
  const std::string main = kMainEntryName;
  switch (f.what) {
    case FailWhat::not_model_file:
      return "is not a model file: no ZIP end record after the " + preamble;
    case FailWhat::zip_without_preamble:
      return "this is a ZIP without the " + preamble + ", not a model file";
    case FailWhat::no_main_entry:
      return "is not a model file: the archive has no " + main + " entry";
    case FailWhat::main_outside_file:
      return main + "'s stored data does not lie within the file (cut off or damaged)";
    case FailWhat::main_not_decodable:
      return main + "'s deflate data does not decode (damaged)";
    default:
      return "";
  }
}

const FailureWords kModelWords(model_words);

}  // namespace
}  // namespace ckpt

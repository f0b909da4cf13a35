// The words of file access's own limit.
#include <string>

#include "common/failure.h"
#include "io/file_access.h"

namespace ckpt {
namespace {

std::string file_words(const Failure& f) {
  switch (f.what) {
    case Fail::too_large:
      return "is 2 GiB or larger; files of up to " + std::to_string(kMaxFileSize) + " bytes can be read";
    case Fail::output_too_large:
      return "would be 2 GiB or larger, more than can be read back";
    default:
      return "";
  }
}

const FailureWords kFileWords(file_words);

}  // namespace
}  // namespace ckpt

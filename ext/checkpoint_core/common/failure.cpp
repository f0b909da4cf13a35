// The words for the failures of any file, and the list of the words that
// the layers above give for the kinds of their own formats.
#include "common/failure.h"

#include <vector>

namespace ckpt {
namespace {

// A static inside the function is built on the first call, so FailureWords objects in other
// sources can register during static initialisation, whichever source is initialised first.
std::vector<FailureWordsFn>& failure_words_list() {
  static std::vector<FailureWordsFn> list;
  return list;
}

std::string system_words(SystemError s, int code) {
  switch (s) {
    case SystemError::none:
      return "";
    case SystemError::not_found:
      return "no such file or folder";
    case SystemError::permission:
      return "permission denied";
    case SystemError::no_space:
      return "no space left on the device";
    case SystemError::quota:
      return "the disk quota is exhausted";
    case SystemError::read_only:
      return "the file system is read-only";
    case SystemError::io_error:
      return "an input/output error of the device";
    case SystemError::is_folder:
      return "it is a folder";
    case SystemError::name_too_long:
      return "the name is too long";
    case SystemError::busy:
      return "another process holds the file";
    case SystemError::other:
      break;
  }
  // Only SystemError::other gets here, and only here does the number appear: code 5 gives "the
  // system refused (error 5)".
  return "the system refused (error " + std::to_string(code) + ")";
}

// " (why)" after a description, when the system said why.
std::string because(const Failure& f) {
  // SystemError::none yields an empty string, which drops the brackets too: "cannot be read" then
  // stands alone, while a permission refusal gives "cannot be read (permission denied)".
  const std::string s = system_words(f.system, f.system_code);
  return s.empty() ? s : " (" + s + ")";
}

}  // namespace

// The list takes no lock and entries are never removed, so registration must not overlap a
// failure_reason() call on another thread.
FailureWords::FailureWords(FailureWordsFn words) { failure_words_list().push_back(words); }

std::string failure_reason(const Failure& f) {
  switch (f.what) {
    case Fail::none:
      return "no failure";
    case Fail::bad_path:
      return "is not a path that can be used (empty, or too long to convert)";
    case Fail::missing:
      return "no such file";
    case Fail::is_folder:
      return "is a folder, not a file";
    case Fail::not_regular:
      return "is not a regular file (a FIFO, socket or device is never read)";
    case Fail::empty:
      return "is empty";
    case Fail::unreadable:
      return "cannot be read" + because(f);
    case Fail::read_error:
      return "could not be read to its end" + because(f);
    case Fail::out_of_memory:
      return "not enough memory for this file";
    case Fail::stopped:
      return "stopped before the work was done";
    case Fail::output_not_regular:
      return "exists and is not a regular file (a FIFO, socket or device is never replaced)";
    case Fail::output_is_folder:
      return "is a folder";
    case Fail::folder_missing:
      return "its folder does not exist";
    case Fail::folder_takes_no_files:
      return "cannot create a temporary file beside it: its folder exists but takes no new files";
    case Fail::output_exists:
      return "exists";
    case Fail::no_temporary_name:
      return "no free name for a temporary file beside it";
    case Fail::cannot_create:
      return "cannot create a temporary file beside it" + because(f);
    case Fail::write_failed:
      // These three refusals are a full reason by themselves; any other kind needs the "writing
      // failed" in front.
      switch (f.system) {
        case SystemError::no_space:
        case SystemError::quota:
        case SystemError::read_only:
          return system_words(f.system, f.system_code);
        default:
          return "writing failed" + because(f);
      }
    case Fail::rename_failed:
      return "the new file could not be moved into place" + because(f);
    // Kinds without words above, among them too_large, output_too_large and names_input, go on to
    // the registered functions like the layers' own kinds.
    default:
      break;
  }
  // The first non-empty answer wins, and the order across sources is not fixed, so two functions
  // should not give words for the same kind.
  for (const FailureWordsFn words : failure_words_list()) {
    std::string s = words(f);
    if (!s.empty()) return s;
  }
  return "failed";
}

}  // namespace ckpt

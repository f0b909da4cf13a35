// The words for each failure: the only place they are written.
#include "io/failure.h"

namespace ckpt {
namespace {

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
  return "the system refused (error " + std::to_string(code) + ")";
}

// " (why)" after a description, when the system said why.
std::string because(const Failure& f) {
  const std::string s = system_words(f.system, f.system_code);
  return s.empty() ? s : " (" + s + ")";
}

}  // namespace

const char* input_name(FailInput input) {
  switch (input) {
    case FailInput::none:
      return "";
    case FailInput::base:
      return "base";
    case FailInput::target:
      return "target";
    case FailInput::delta:
      return "delta";
    case FailInput::output:
      return "output";
    case FailInput::model:
      return "model";
  }
  return "";
}

std::string failure_reason(const Failure& f) {
  switch (f.what) {
    case FailWhat::none:
      return "no failure";
    case FailWhat::bad_path:
      return "is not a path that can be used (empty, or too long to convert)";
    case FailWhat::missing:
      return "no such file";
    case FailWhat::is_folder:
      return "is a folder, not a file";
    case FailWhat::not_regular:
      return "is not a regular file (a FIFO, socket or device is never read)";
    case FailWhat::empty:
      return "is empty";
    case FailWhat::too_large:
      return "is 2 GiB or larger; files of up to 2147483647 bytes can be read";
    case FailWhat::unreadable:
      return "cannot be read" + because(f);
    case FailWhat::read_error:
      return "could not be read to its end" + because(f);
    case FailWhat::out_of_memory:
      return "not enough memory for this file";
    case FailWhat::stopped:
      return "stopped before the work was done";
    case FailWhat::not_model_file:
      return "is not a model file: no ZIP end record after the 69-byte preamble";
    case FailWhat::zip_without_preamble:
      return "this is a ZIP without the 69-byte preamble, not a model file";
    case FailWhat::looks_like_delta:
      return "this looks like a delta, not a model file; the arguments are BASE TARGET DELTA for create "
             "and BASE DELTA OUT for apply";
    case FailWhat::is_a_delta:
      return "this looks like a delta, not a model file";
    case FailWhat::no_main_entry:
      return "is not a model file: the archive has no model.dat entry";
    case FailWhat::main_outside_file:
      return "model.dat's stored data does not lie within the file (cut off or damaged)";
    case FailWhat::main_not_decodable:
      return "model.dat's deflate data does not decode (damaged)";
    case FailWhat::entries_not_whole:
      return "an entry's headers or stored data do not lie whole within the file, so the delta could "
             "not rebuild it";
    case FailWhat::too_many_entries:
      return "has more entries than a delta's manifest can describe (65535)";
    case FailWhat::name_with_zero:
      return "an entry name holds a zero byte, which a delta's manifest cannot hold";
    case FailWhat::name_not_utf8:
      return "an entry name is not valid UTF-8, which the manifest's JSON cannot hold";
    case FailWhat::content_too_large:
      return "model.dat holds 4 GiB or more, more than a model frame can hold";
    case FailWhat::delta_too_short:
      return "is shorter than the 8-byte header of a delta";
    case FailWhat::not_delta:
      return "is not a delta: it does not begin with \"NEV2\"";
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
    case FailWhat::names_input: {
      std::string s = "names the ";
      s += input_name(f.named);
      s += ", which the output must not replace";
      return s;
    }
    case FailWhat::output_not_regular:
      return "exists and is not a regular file (a FIFO, socket or device is never replaced)";
    case FailWhat::output_is_folder:
      return "is a folder";
    case FailWhat::output_too_large:
      return "would be 2 GiB or larger, more than can be read back";
    case FailWhat::folder_missing:
      return "its folder does not exist";
    case FailWhat::folder_takes_no_files:
      return "cannot create a temporary file beside it: its folder exists but takes no new files";
    case FailWhat::output_exists:
      return "exists";
    case FailWhat::no_temporary_name:
      return "no free name for a temporary file beside it";
    case FailWhat::cannot_create:
      return "cannot create a temporary file beside it" + because(f);
    case FailWhat::write_failed:
      switch (f.system) {
        case SystemError::no_space:
        case SystemError::quota:
        case SystemError::read_only:
          return system_words(f.system, f.system_code);
        default:
          return "writing failed" + because(f);
      }
    case FailWhat::rename_failed:
      return "the new file could not be moved into place" + because(f);
  }
  return "failed";
}

std::string failure_words(const Failure& f) {
  std::string s = input_name(f.input);
  if (!s.empty()) s += ": ";
  return s + failure_reason(f);
}

}  // namespace ckpt

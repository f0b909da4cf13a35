// The extension's entry point and its two trivial methods.
//
// The comment blocks below are the methods' reference documentation: rdoc's
// C parser (and so ri, and the gem's generated docs) reads a method's text
// from the "Document-method" block of the file that defines it, which keeps
// all five here although three of the bodies live in other files. For the
// parser to pair a block with its rb_define_* call, the function argument of
// that call must be a bare identifier, hence the using-declarations.
#include "ext/core/bindings.h"
#include "ext/ruby_support.h"
#include "ext/version.h"

/*
 * Document-module: Brenzo::Checkpoint::NativeCore
 *
 * Compact deltas, rebuilds and fingerprints of saved model files.
 *
 * A model file is a 69-byte preamble followed by a ZIP archive whose main
 * entry, +model.dat+, holds the model. A delta file ("NEV2") holds the
 * target's +model.dat+ content as one Zstandard frame compressed against the
 * base's content and a zlib-compressed JSON manifest listing the target's
 * entries, carrying every other entry that the base lacks or holds with
 * another CRC-32.
 *
 * All methods are singleton methods and run to their end on the calling
 * thread, holding the interpreter's lock (other Ruby threads wait). Paths
 * are Strings whose bytes are taken as a UTF-8 path; the encoding tag is
 * ignored. Every file is read whole; the one output of a call is written to
 * an exclusively created <tt><path>.tmp.<n></tt> beside it, flushed, then
 * renamed over the path, so the path holds either its old content or the
 * complete new one.
 *
 * Failures of the work (a missing, empty or unreadable file, a file that is
 * not a model file, a damaged delta or one made against another base, a
 * failed write) are not raised: the working methods return +false+ or +nil+
 * and print nothing. The +checkpoint-delta+ tool runs the same operations
 * and says why one failed.
 */

/*
 * Document-method: create_delta
 *
 * call-seq:
 *   NativeCore.create_delta(base_path, target_path, delta_path) -> true or false
 *
 * Writes to +delta_path+ a delta from which +apply_delta+ rebuilds the model
 * file at +target_path+, given the model file at +base_path+.
 *
 * Returns +true+ when the delta file has been written. Returns +false+, and
 * leaves +delta_path+ as it was (no file, or the old one unchanged, and no
 * temporary file), when either input cannot be read (missing, empty, not a
 * regular file, 2 GiB or more), is not a model file or has no +model.dat+,
 * when a +model.dat+ cannot be decoded, or when the write fails (a missing
 * or unwritable folder).
 *
 * Reads +base_path+ and +target_path+; writes only +delta_path+.
 *
 * Raises TypeError for an argument that is not a String (there is no
 * +to_str+ conversion) and ArgumentError for a String holding a zero byte,
 * both before any file is touched; JSON::GeneratorError when an entry name
 * of the target is not valid UTF-8, with nothing written.
 */

/*
 * Document-method: apply_delta
 *
 * call-seq:
 *   NativeCore.apply_delta(base_path, delta_path, output_path) -> true or false
 *
 * Rebuilds the target model file from the model file at +base_path+ and the
 * delta at +delta_path+ (made by +create_delta+ against that same base) and
 * writes it to +output_path+.
 *
 * Returns +true+ when the output file has been written. Returns +false+, and
 * leaves +output_path+ as it was, when either input cannot be read, the base
 * is not a model file or its +model.dat+ cannot be decoded, the delta does
 * not begin with "NEV2" or its manifest or model frame is damaged, the frame
 * does not decode against this base (a delta made against another base), or
 * the write fails.
 *
 * Reads +base_path+ and +delta_path+; writes only +output_path+.
 *
 * Raises TypeError for an argument that is not a String and ArgumentError
 * for a String holding a zero byte, before any file is touched. A manifest
 * that decodes but is not what +create_delta+ writes raises, with nothing
 * written: JSON::ParserError when it is not JSON; TypeError or RangeError
 * for a carried entry whose "c", "s" or "u" is missing or not an unsigned
 * 64-bit number; ArgumentError for a zero byte in an entry name.
 */

/*
 * Document-method: geometry_sha256
 *
 * call-seq:
 *   NativeCore.geometry_sha256(path) -> String or nil
 *
 * The SHA-256 of the uncompressed +model.dat+ content of the model file at
 * +path+, as 64 lowercase hexadecimal digits: two model files hold the same
 * model exactly when their fingerprints are equal, whatever their other
 * entries, compression or preamble.
 *
 * Returns +nil+ when the file cannot be read, is not a model file, has no
 * +model.dat+ or its content cannot be decoded. Reads +path+; writes
 * nothing. The interpreter's +digest+ library is loaded on the first call
 * that gets as far as hashing.
 *
 * Raises TypeError for an argument that is not a String and ArgumentError
 * for a String holding a zero byte; whatever Digest::SHA256.hexdigest
 * raises propagates.
 */

/*
 * Document-method: available?
 *
 * call-seq:
 *   NativeCore.available? -> true
 *
 * Always +true+: the native code is loaded. Touches nothing.
 */

/*
 * Document-method: version
 *
 * call-seq:
 *   NativeCore.version -> String
 *
 * The build's name: the gem's release (Brenzo::Checkpoint::VERSION)
 * followed by "-native-inmemory-ucrt64", as a new, unfrozen binary String
 * on every call. Touches nothing.
 */

namespace ckpt {
namespace {

constexpr char kVersion[] = CKPT_BUILD_NAME;

VALUE m_available(VALUE) { return Qtrue; }

// A new, unfrozen String on every call, so that changing one result cannot
// change the next.
VALUE m_version(VALUE) { return rb_str_new_static(kVersion, sizeof kVersion - 1); }

}  // namespace
}  // namespace ckpt

extern "C" {
RUBY_FUNC_EXPORTED void Init_checkpoint_core(void);
}

void Init_checkpoint_core(void) {
  using ckpt::m_apply_delta;
  using ckpt::m_available;
  using ckpt::m_create_delta;
  using ckpt::m_geometry_sha256;
  using ckpt::m_version;
  rb_require("json");
  VALUE brenzo = rb_define_module("Brenzo");
  VALUE checkpoint = rb_define_module_under(brenzo, "Checkpoint");
  VALUE native = rb_define_module_under(checkpoint, "NativeCore");
  rb_define_singleton_method(native, "create_delta", m_create_delta, 3);
  rb_define_singleton_method(native, "apply_delta", m_apply_delta, 3);
  rb_define_singleton_method(native, "geometry_sha256", m_geometry_sha256, 1);
  rb_define_singleton_method(native, "available?", m_available, 0);
  rb_define_singleton_method(native, "version", m_version, 0);
}

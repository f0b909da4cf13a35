// The Ruby-free half of the geometry fingerprint: the model file read and
// indexed, and its "model.dat" decoded into a buffer that the caller hands
// out (the interpreter String that its digest hashes), so that the content
// exists once. Hashing is done by the caller.
#pragma once

#include <cstddef>
#include <string>

#include "archive/entry_content.h"
#include "common/bytes.h"
#include "common/failure.h"
#include "common/work_control.h"

namespace ckpt {

// ok: `*length` bytes of content are in the buffer `sink` gave last, and the
// model file has been let go. failed: `*why` (when given) says why (a delta
// given as the model is named as such). stopped: `sink` gave no buffer.
// Runs under `work` when given (else the control current on this thread),
// which stops it between steps and inside the inflate.
ContentResult decode_geometry(const std::string& path, const ContentBuffer& sink, std::size_t* length,
                              Failure* why = nullptr, WorkControl* work = nullptr);

}  // namespace ckpt

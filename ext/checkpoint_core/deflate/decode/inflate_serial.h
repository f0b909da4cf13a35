// Decodes one raw deflate stream on the calling thread, from its first bit
// straight into the caller's region, with zlib's verdict.
//
// Its rules are zlib's inflate's (the code sets are checked by the same
// builder and the code descriptions by the same reader as the parallel
// decoder's), and its output is known from the stream's first bit, so a
// match is copied as bytes the moment it is read. "done" is only ever given
// for a stream zlib decodes to the same bytes within `capacity`; every other
// stream is "declined": a fault, output past `capacity`, input that ends
// early, a stop of the current work. The caller then decodes the stream
// with zlib, whose verdict stands.
//
// It never reads outside [in, in + size) nor writes outside
// [out, out + capacity); bytes of the region past the output it reports may
// have been written too. Its working memory is its decoding tables, one
// allocation of a fixed size. A call that may be stopped (common/
// work_control.h) looks at the stop every few MiB of output and reports its
// progress there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/decode/inflate_parallel.h"

namespace ckpt {
namespace deflate_detail {

Verdict inflate_serial(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                       std::size_t capacity, std::size_t* produced);

}  // namespace deflate_detail
}  // namespace ckpt

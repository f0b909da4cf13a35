// Deflate decoding shared by the archive reader and the delta reader.
//
// Each decode makes up to two attempts over the same input: first with a
// zlib or gzip wrapper recognised from the header (window bits 15 + 32),
// then as raw deflate (window bits -15). ZIP entries are raw deflate and
// normally fail the first attempt at its two-byte header check, so the
// retry costs nothing worth measuring.
//
// Sizes are 64-bit throughout; zlib's avail_in/avail_out are 32-bit, so
// input and output are handed over in chunks of at most `max_chunk` bytes.
// zlib's own total_out is not used: it is 32 bits wide on 64-bit Windows.
//
// A raw stream goes to one of our own decoders first: a large one to the
// parallel decoder when there are threads for it, any other to the
// one-thread decoder. Their verdict is zlib's whenever they finish, and
// they finish only within the room the call would give zlib's first
// attempt; on anything else they decline and zlib decodes the stream.
#include "deflate/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/bytes.h"
#include "common/checked_size.h"
#include "common/thread_budget.h"
#include "common/work_control.h"
#include "deflate/decode/inflate_parallel.h"
#include "deflate/decode/inflate_serial.h"
#include "deflate/inflate_detail.h"

namespace ckpt {

namespace deflate_detail {

bool raw_candidate(const std::uint8_t* in, std::size_t size) {
  if (size < 2) return false;
  const unsigned b0 = in[0], b1 = in[1];
  if (b0 == 0x1F && b1 == 0x8B) return false;  // gzip
  // A zlib header: a multiple of 31, deflate (method 8), a window of at
  // most 32 KiB. zlib refuses anything else at once.
  return (b0 * 256 + b1) % 31 != 0 || (b0 & 0x0F) != 8 || (b0 >> 4) > 7;
}

// Whether the parallel decoder may take this stream: raw deflate, large
// enough, and more than one thread to run on. `settings.threads` 0 means
// the calling thread's share.
bool parallel_candidate(const std::uint8_t* in, std::size_t size, const ParallelTrial& trial) {
  if (size < trial.min_input || !raw_candidate(in, size)) return false;
  return trial.settings.threads >= 2 || (trial.settings.threads == 0 && thread_budget() >= 2);
}

// A raw stream goes to the parallel decoder when it may take it, else to
// the one-thread decoder. Either way false (declined) leaves the stream to
// zlib.
bool own_inflate(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t capacity,
                 const ParallelTrial& trial, std::size_t& produced) {
  if (out == nullptr || !raw_candidate(in, size)) return false;
  // Output barely larger than the input comes from stored blocks, which zlib
  // copies at memory speed; the parallel decoder's symbol buffers would only
  // add passes over it (measured: 0.25 x zlib's speed on stored random data).
  // The one-thread decoder copies them straight into the region.
  if (parallel_candidate(in, size, trial) && capacity >= size + size / deflate_detail::kStoredMargin) {
    deflate_detail::Settings settings = trial.settings;
    if (settings.threads == 0) settings.threads = thread_budget();
    // The region may claim any size: the stream's opening decides as well.
    settings.decline_cheap_opening = true;
    return deflate_detail::inflate_raw(in, size, out, capacity, settings, &produced) ==
           deflate_detail::Verdict::done;
  }
  return trial.one_thread &&
         deflate_detail::inflate_serial(in, size, out, capacity, &produced) == deflate_detail::Verdict::done;
}

// Largest output any decode may produce: what a 32-bit size states (an
// archive's size fields describe no more, and no rebuilt model file could
// store it).
constexpr std::uint64_t kMaxOutput = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxChunk = UINT_MAX;

// Deflate cannot expand beyond about 1032:1 (a 258-byte match in two bits);
// the slack covers tiny streams, whose headers make that ratio meaningless.
constexpr std::uint64_t kMaxExpansion = 1032;
constexpr std::uint64_t kExpansionSlack = 64 * 1024;
constexpr std::uint64_t kMinCapacity = 1024;

std::uint64_t initial_capacity(std::size_t input_size, std::uint32_t hint,
                               std::uint64_t max_output) {
  const std::uint64_t in = input_size;
  // Saturating: an input this large could not be handed to zlib anyway.
  const std::uint64_t plausible = saturating_add(saturating_mul(in, kMaxExpansion), kExpansionSlack);
  std::uint64_t want = hint != 0 ? hint : saturating_mul(in, 3);
  want = std::min(want, plausible);
  want = std::max(want, kMinCapacity);
  return std::min(want, max_output);
}

namespace {

// Output room that grows: a Bytes buffer doubled on demand up to the limit.
class GrowingRoom {
 public:
  GrowingRoom(Bytes& out, std::uint64_t max_output, std::size_t max_chunk)
      : out_(out), max_output_(std::min<std::uint64_t>(max_output, out.max_size())),
        max_chunk_(max_chunk) {}

  void start(z_stream& s) {
    s.next_out = out_.empty() ? &dummy_ : out_.data();
    s.avail_out = 0;
    give_allocated(s, 0);
  }

  // Called only when zlib made no progress with avail_out == 0.
  bool more(z_stream& s) {
    const std::size_t written = this->written(s);
    if (written < out_.size()) {
      give_allocated(s, written);
      return true;
    }
    const std::uint64_t size = out_.size();
    if (size >= max_output_) return false;
    const std::uint64_t grown = std::min(size == 0 ? kMinCapacity : size * 2, max_output_);
    // reserve first so the vector holds exactly `grown`, not its own guess.
    out_.reserve(static_cast<std::size_t>(grown));
    out_.resize(static_cast<std::size_t>(grown));
    give_allocated(s, written);
    return true;
  }

  std::uint64_t produced(const z_stream& s) const { return written(s); }

 private:
  std::size_t written(const z_stream& s) const {
    if (s.next_out == &dummy_) return 0;
    return static_cast<std::size_t>(s.next_out - out_.data());
  }
  void give_allocated(z_stream& s, std::size_t written) {
    if (out_.empty()) return;
    s.next_out = out_.data() + written;
    s.avail_out = static_cast<uInt>(std::min(out_.size() - written, max_chunk_));
  }

  Bytes& out_;
  std::uint64_t max_output_;
  std::size_t max_chunk_;
  Bytef dummy_ = 0;
};

// Output room fixed by the caller. When it is exhausted, decoding goes on
// into a scratch buffer only to learn whether the stream is sound and how
// long it is, so that "too small" is never reported for broken data.
class FixedRoom {
 public:
  FixedRoom(std::uint8_t* region, std::size_t capacity, std::uint64_t max_output,
            std::size_t max_chunk)
      : region_(region),
        capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, max_output))),
        max_output_(max_output), max_chunk_(max_chunk) {}

  void start(z_stream& s) {
    overflowed_ = 0;
    in_scratch_ = false;
    scratch_given_ = 0;
    if (region_ == nullptr || capacity_ == 0) {
      s.next_out = scratch_;
      s.avail_out = 0;
      in_scratch_ = true;
      return;
    }
    s.next_out = region_;
    s.avail_out = static_cast<uInt>(std::min(capacity_, max_chunk_));
  }

  bool more(z_stream& s) {
    if (!in_scratch_) {
      const std::size_t written = static_cast<std::size_t>(s.next_out - region_);
      if (written < capacity_) {
        s.avail_out = static_cast<uInt>(std::min(capacity_ - written, max_chunk_));
        return true;
      }
      in_scratch_ = true;
    } else {
      overflowed_ += scratch_given_;
    }
    const std::uint64_t used = capacity_ + overflowed_;
    if (used >= max_output_) return false;
    scratch_given_ = static_cast<std::size_t>(
        std::min<std::uint64_t>({sizeof scratch_, max_output_ - used, max_chunk_}));
    s.next_out = scratch_;
    s.avail_out = static_cast<uInt>(scratch_given_);
    return true;
  }

  std::uint64_t produced(const z_stream& s) const {
    if (!in_scratch_) return region_ == nullptr ? 0 : static_cast<std::uint64_t>(s.next_out - region_);
    return capacity_ + overflowed_ + (scratch_given_ - s.avail_out);
  }

 private:
  std::uint8_t* region_;
  std::size_t capacity_;
  std::uint64_t max_output_;
  std::size_t max_chunk_;
  bool in_scratch_ = false;
  std::uint64_t overflowed_ = 0;
  std::size_t scratch_given_ = 0;
  Bytef scratch_[32 * 1024];
};

// Ends the stream on every way out: growing the output can throw.
struct InflateStream {
  z_stream strm{};
  bool live = false;
  ~InflateStream() {
    if (live) inflateEnd(&strm);
  }
};

// Input handed to zlib at once while a stop is possible: a few ms of work.
constexpr std::size_t kStoppablePiece = std::size_t{1} << 20;

// One attempt. True only when the stream reached its end; `produced` is the
// exact output count then.
template <typename Room>
bool run_attempt(const std::uint8_t* in, std::size_t size, int window_bits, Room& room,
                 std::size_t max_chunk, std::uint64_t& produced) {
  InflateStream owner;
  z_stream& s = owner.strm;
  if (inflateInit2(&s, window_bits) != Z_OK) return false;
  owner.live = true;
  room.start(s);
  const std::uint8_t* next_in = in;
  std::size_t in_left = size;
  bool ended = false;
  // A call that may be stopped hands zlib its input in pieces and looks at
  // the stop between them; zlib's verdict does not depend on the pieces.
  WorkControl* const control = current_work();
  const std::size_t piece = control != nullptr ? std::min(max_chunk, kStoppablePiece) : max_chunk;
  for (;;) {
    if (work_stopped(control)) return false;
    if (s.avail_in == 0 && in_left != 0) {
      const std::size_t chunk = std::min(in_left, piece);
      s.next_in = const_cast<Bytef*>(next_in);
      s.avail_in = static_cast<uInt>(chunk);
      next_in += chunk;
      in_left -= chunk;
      work_report(control, WorkStep::inflating, size - in_left, size);
    }
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == Z_OK) continue;
    // No progress was possible. With output room left that means the input
    // ran out: the stream ends early. Without room, ask for more; the room
    // is only grown when zlib truly needs it, so an exact hint never regrows.
    if (rc == Z_BUF_ERROR && s.avail_out == 0 && room.more(s)) continue;
    break;
  }
  if (ended) produced = room.produced(s);
  return ended;
}

constexpr int kWrappedWindowBits = 15 + 32;
constexpr int kRawWindowBits = -15;

}  // namespace

bool inflate_bytes_with(const std::uint8_t* in, std::size_t size, Bytes& out, std::uint32_t hint,
                        std::uint64_t max_output, std::size_t max_chunk,
                        const ParallelTrial& trial) {
  if (max_chunk == 0 || max_chunk > kMaxChunk) max_chunk = kMaxChunk;
  const std::uint64_t capacity = initial_capacity(size, hint, max_output);
  out.resize(static_cast<std::size_t>(capacity));
  std::size_t own_out = 0;
  if (own_inflate(in, size, out.data(), out.size(), trial, own_out)) {
    out.resize(own_out);
    return true;
  }
  for (const int bits : {kWrappedWindowBits, kRawWindowBits}) {
    if (work_stopped()) break;
    GrowingRoom room(out, max_output, max_chunk);
    std::uint64_t produced = 0;
    if (run_attempt(in, size, bits, room, max_chunk, produced)) {
      out.resize(static_cast<std::size_t>(produced));
      return true;
    }
  }
  out.clear();
  return false;
}

InflateResult inflate_into_with(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                std::size_t capacity, std::size_t* produced,
                                std::uint64_t max_output, std::size_t max_chunk,
                                const ParallelTrial& trial) {
  if (max_chunk == 0 || max_chunk > kMaxChunk) max_chunk = kMaxChunk;
  if (produced != nullptr) *produced = 0;
  std::size_t own_out = 0;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, max_output));
  if (own_inflate(in, size, out, room, trial, own_out)) {
    if (produced != nullptr) *produced = own_out;
    return InflateResult::ok;
  }
  for (const int bits : {kWrappedWindowBits, kRawWindowBits}) {
    if (work_stopped()) break;
    FixedRoom room(out, capacity, max_output, max_chunk);
    std::uint64_t total = 0;
    if (run_attempt(in, size, bits, room, max_chunk, total)) {
      if (produced != nullptr) *produced = static_cast<std::size_t>(total);
      return total > capacity ? InflateResult::too_small : InflateResult::ok;
    }
  }
  return InflateResult::failed;
}

}  // namespace deflate_detail

std::size_t inflate_initial_capacity(std::size_t input_size, std::uint32_t hint) {
  return static_cast<std::size_t>(
      deflate_detail::initial_capacity(input_size, hint, deflate_detail::kMaxOutput));
}

bool inflate_bytes(const std::uint8_t* in, std::size_t size, Bytes& out, std::uint32_t hint) {
  return deflate_detail::inflate_bytes_with(in, size, out, hint, deflate_detail::kMaxOutput,
                                            deflate_detail::kMaxChunk, deflate_detail::ParallelTrial{});
}

bool inflate_bytes(const std::uint8_t* in, std::size_t size, Bytes& out, std::uint32_t hint,
                   std::uint64_t max_output) {
  return deflate_detail::inflate_bytes_with(in, size, out, hint,
                                            std::min(max_output, deflate_detail::kMaxOutput),
                                            deflate_detail::kMaxChunk, deflate_detail::ParallelTrial{});
}

InflateResult inflate_into(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                           std::size_t capacity, std::size_t* produced) {
  return deflate_detail::inflate_into_with(in, size, out, capacity, produced,
                                           deflate_detail::kMaxOutput, deflate_detail::kMaxChunk,
                                           deflate_detail::ParallelTrial{});
}

}  // namespace ckpt

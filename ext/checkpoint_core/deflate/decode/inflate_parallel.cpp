#include "deflate/decode/inflate_parallel.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/large_memory.h"
#include "common/thread_team.h"
#include "common/threads.h"
#include "common/work_control.h"
#include "deflate/decode/inflate_chunk.h"
#include "deflate/decode/inflate_finder.h"
#include "deflate/decode/inflate_resolve.h"

namespace ckpt {
namespace deflate_detail {
namespace {

// Candidates a chunk tries when the decode from one faults at once (a
// false start); past that the chunk waits for its predecessor.
constexpr int kStartTries = 8;
// Symbols a guess decodes between looks at its predecessor, the stop and
// the credit.
constexpr std::size_t kStretch = 64 * 1024;
// The guesses' credit for each byte of input (see inflate_parallel.h).
constexpr std::int64_t kCreditPerInputByte = 4;

// One thread's working set.
struct Work {
  Decoder decoder;
  LargeArray<std::uint16_t> storage;
  SymbolBuffer buffer;
};

// What a chunk hands its successor: where the stream really stands.
struct Link {
  bool ready = false;
  bool ok = false;     // false: the stream is not ours to finish
  bool ended = false;  // the final block is behind
  std::uint64_t bit = 0;
  std::uint64_t out_pos = 0;
};

struct Run {
  const std::uint8_t* in = nullptr;
  std::size_t size = 0;
  std::uint8_t* out = nullptr;
  std::size_t capacity = 0;
  std::uint64_t chunk_bits = 0;
  std::size_t chunks = 0;
  std::size_t buffer_symbols = 0;

  std::atomic<bool> stop{false};  // nothing further is needed
  std::atomic<bool> failed{false};  // a chunk failed: the call is declined
  std::atomic<std::int64_t> credit{0};  // symbols the guesses may still spend
  Trace* trace = nullptr;
  Mutex m;
  // Link k is waited for on changed[k % rings]: the chunks in hand at once
  // are never more than the threads, so each waits alone on its own.
  std::unique_ptr<CondVar[]> changed;
  std::size_t rings = 1;
  std::vector<Link> links;
  std::unique_ptr<std::atomic<bool>[]> linked;  // links[k].ready, read without the lock
  std::vector<std::unique_ptr<Work>> idle;

  std::unique_ptr<Work> take_work() {
    {
      MutexLock lock(m);
      if (!idle.empty()) {
        std::unique_ptr<Work> w = std::move(idle.back());
        idle.pop_back();
        return w;
      }
    }
    auto w = std::make_unique<Work>();
    if (!w->storage.allocate(kWindow + buffer_symbols + deflate_detail::kSlack)) throw std::bad_alloc();
    w->buffer.data = w->storage.get();
    w->buffer.capacity = buffer_symbols;
    deflate_detail::init_window(w->buffer);
    return w;
  }
  void give_back(std::unique_ptr<Work> w) {
    MutexLock lock(m);
    idle.push_back(std::move(w));
  }

  bool has_link(std::size_t k) { return linked[k].load(std::memory_order_acquire); }
  Link wait_for(std::size_t k) {
    MutexLock lock(m);
    changed[k % rings].wait(lock, [&] { return links[k].ready; });
    return links[k];
  }
  void publish(std::size_t k, Link link) {
    link.ready = true;
    if (!link.ok || link.ended) stop.store(true, std::memory_order_relaxed);
    MutexLock lock(m);
    links[k] = link;
    linked[k].store(true, std::memory_order_release);
    changed[k % rings].notify_all();
  }
};

void step(Run& r, std::size_t k, Trace::Step s) {
  if (r.trace != nullptr && r.trace->at != nullptr) r.trace->at(k, s);
}

Outcome decode_more(Run& r, Work& w, std::uint64_t stop_bit) {
  const std::size_t before = w.buffer.size;
  const Outcome o = deflate_detail::decode(w.decoder, w.buffer, stop_bit, &r.stop);
  if (r.trace != nullptr) r.trace->symbols.fetch_add(w.buffer.size - before, std::memory_order_relaxed);
  return o;
}

// Decodes a guess on in stretches paid for from the credit (`paid` adds
// up the payments). "full" also when it pauses: the credit is spent, or
// the predecessor has ended and the guess is confirmed or thrown away.
Outcome decode_guess(Run& r, std::size_t k, Work& w, std::uint64_t stop_bit, std::int64_t& paid) {
  SymbolBuffer& b = w.buffer;
  const std::size_t capacity = b.capacity;
  while (b.size < capacity) {
    if (r.stop.load(std::memory_order_relaxed)) return Outcome::cancelled;
    if (r.has_link(k - 1)) break;
    const std::size_t stretch = std::min(kStretch, capacity - b.size);
    const std::int64_t pay = static_cast<std::int64_t>(stretch);
    if (r.credit.fetch_sub(pay, std::memory_order_relaxed) < pay) {
      r.credit.fetch_add(pay, std::memory_order_relaxed);
      break;
    }
    paid += pay;
    step(r, k, Trace::Step::guessing);
    b.capacity = b.size + stretch;
    const Outcome o = decode_more(r, w, stop_bit);
    b.capacity = capacity;
    if (o != Outcome::full) return o;
  }
  return Outcome::full;
}

// The chunk's own guess: its first plausible block start, decoded as far
// as the chunk goes. False when no start held, or none is needed since
// the predecessor has ended.
bool guess(Run& r, std::size_t k, Work& w, std::uint64_t stop_bit, BlockStart& start,
           Outcome& outcome, std::int64_t& paid) {
  const std::uint64_t to = std::min<std::uint64_t>(r.chunk_bits * (k + 1), std::uint64_t{r.size} * 8);
  std::uint64_t from = r.chunk_bits * k;
  for (int tries = 0; tries < kStartTries && from < to; ++tries) {
    if (r.has_link(k - 1) ||
        !deflate_detail::find_block_start(w.decoder, r.in, r.size, from, to, start, &r.stop)) {
      return false;
    }
    w.buffer.clear();
    outcome = decode_guess(r, k, w, stop_bit, paid);
    // A final block ending more than a chunk before the input does is most
    // likely a false start too (a deflate stream stored inside this one):
    // look further.
    const bool early_end = outcome == Outcome::final_end &&
                           w.decoder.in.bit_pos() + r.chunk_bits < std::uint64_t{r.size} * 8;
    if (outcome != Outcome::fault && !early_end) return true;
    from = start.bit + 1;
  }
  return false;
}

// The chunk's share once its predecessor has ended at `prev`: false when the
// stream is not ours to finish. `published` is set once the chunk's link is.
bool settle(Run& r, std::size_t k, Work& w, std::uint64_t stop_bit, bool guessed,
            const BlockStart& start, Outcome outcome, const Link& prev, std::int64_t paid,
            bool& published) {
  if (!guessed || !deflate_detail::same_start(r.in, r.size, prev.bit, start)) {
    deflate_detail::start_at_header(w.decoder, r.in, r.size, prev.bit);
    w.buffer.clear();
    outcome = decode_more(r, w, stop_bit);
  } else {
    r.credit.fetch_add(paid, std::memory_order_relaxed);
  }
  SymbolBuffer& b = w.buffer;
  std::uint64_t pos = prev.out_pos;
  for (;;) {
    if (outcome == Outcome::fault || outcome == Outcome::cancelled) return false;
    if (!deflate_detail::references_within(b.lowest_ref, pos)) return false;
    const std::size_t n = b.size;
    if (n > r.capacity || pos > r.capacity - n) return false;
    std::uint8_t* const at = r.out + pos;
    if (outcome == Outcome::full) {
      deflate_detail::resolve(b.symbols(), n, at, at);
      pos += n;
      b.clear();
      outcome = decode_more(r, w, stop_bit);
      continue;
    }
    // The last 32 KiB first: they are all the next chunk needs.
    const std::size_t tail = std::min(n, kWindow);
    deflate_detail::resolve(b.symbols() + (n - tail), tail, at, at + (n - tail));
    Link next;
    next.ok = true;
    next.ended = outcome == Outcome::final_end;
    next.bit = w.decoder.in.bit_pos();
    next.out_pos = pos + n;
    r.credit.fetch_add(static_cast<std::int64_t>(next.out_pos - prev.out_pos), std::memory_order_relaxed);
    r.publish(k, next);
    published = true;
    step(r, k, Trace::Step::published);
    work_report(WorkStep::inflating, next.bit / 8, r.size);
    deflate_detail::resolve(b.symbols(), n - tail, at, at);
    return true;
  }
}

void run_chunk(Run& r, std::size_t k) {
  bool published = false;
  // A stopped call needs nothing more: the chunks still to come pass the
  // failure on, and the caller sees the stop before trying zlib.
  if (work_stopped()) r.stop.store(true, std::memory_order_relaxed);
  try {
    if (k > 0 && r.stop.load(std::memory_order_relaxed)) {
      // Nothing of this chunk is needed: pass the predecessor's word on.
      const Link prev = r.wait_for(k - 1);
      r.publish(k, prev.ok && !prev.ended ? Link{} : prev);
      published = true;
      return;
    }
    std::unique_ptr<Work> w = r.take_work();
    step(r, k, Trace::Step::taken);
    const bool last_chunk = k + 1 == r.chunks;
    const std::uint64_t stop_bit =
        last_chunk ? std::numeric_limits<std::uint64_t>::max() : r.chunk_bits * (k + 1);
    BlockStart start;
    Outcome outcome = Outcome::fault;
    bool guessed = false;
    std::int64_t paid = 0;
    if (k == 0) {
      deflate_detail::start_at_header(w->decoder, r.in, r.size, 0);
      w->buffer.clear();
      outcome = decode_more(r, *w, stop_bit);
      guessed = true;
    } else if (!r.stop.load(std::memory_order_relaxed)) {
      guessed = guess(r, k, *w, stop_bit, start, outcome, paid);
    }
    Link prev;
    prev.ok = true;
    if (k > 0) prev = r.wait_for(k - 1);
    if (!prev.ok || prev.ended) {
      r.publish(k, prev);
      published = true;
    } else if (!settle(r, k, *w, stop_bit, guessed, start, outcome, prev, paid, published)) {
      r.publish(k, Link{});
      published = true;
    }
    step(r, k, Trace::Step::finishing);
    r.give_back(std::move(w));
  } catch (...) {
    // Whatever this chunk has done may be missing from the output: the call
    // is declined. Its successor is told only if it has not been yet.
    r.failed.store(true);
    r.stop.store(true, std::memory_order_relaxed);
    if (!published) r.publish(k, Link{});
  }
}

// Whether the stream's opening (its first stretch of output, across
// blocks) decodes: most input that is not deflate at all fails here, before
// any thread is started or any buffer sized for the content is touched.
// With `decline_cheap`, also false when the opening shows that zlib's work
// is small: the stream ends within it, or it comes out barely larger than
// the input it took (stored blocks, which zlib copies at memory speed).
bool opening_decodes(const std::uint8_t* in, std::size_t size, bool decline_cheap) {
  constexpr std::size_t kProbeSymbols = 16 * 1024;
  auto w = std::make_unique<Work>();
  if (!w->storage.allocate(kWindow + kProbeSymbols + deflate_detail::kSlack)) throw std::bad_alloc();
  w->buffer.data = w->storage.get();
  w->buffer.capacity = kProbeSymbols;
  deflate_detail::init_window(w->buffer);
  deflate_detail::start_at_header(w->decoder, in, size, 0);
  const Outcome o =
      deflate_detail::decode(w->decoder, w->buffer, std::numeric_limits<std::uint64_t>::max(), nullptr);
  if (o == Outcome::fault || !deflate_detail::references_within(w->buffer.lowest_ref, 0)) return false;
  if (!decline_cheap) return true;
  const std::uint64_t taken = w->decoder.in.bit_pos() / 8;
  return o == Outcome::full && w->buffer.size >= taken + taken / kStoredMargin;
}

}  // namespace

Verdict inflate_raw(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                    std::size_t capacity, const Settings& settings, std::size_t* produced) {
  if (produced != nullptr) *produced = 0;
  if (size == 0 || out == nullptr) return Verdict::declined;
  const unsigned threads = std::max(1u, settings.threads);
  // Chunks sized for the output expected from the caller's region: three
  // for every thread, each with a buffer of twice its share. The buffer
  // never grows past twice the largest share, whatever the region claims:
  // a chunk whose output does not fit is resolved piece by piece.
  constexpr std::size_t kMinShare = 512 * 1024;
  constexpr std::size_t kMaxShare = 1024 * 1024;
  const std::uint64_t expected = std::max<std::uint64_t>(capacity, size);
  const double ratio = static_cast<double>(expected) / static_cast<double>(size);
  const std::uint64_t share =
      std::clamp<std::uint64_t>(expected / (std::uint64_t{threads} * 3), kMinShare, kMaxShare);
  std::size_t chunk_bytes = settings.chunk_bytes;
  if (chunk_bytes == 0) {
    chunk_bytes = std::max<std::size_t>(16 * 1024, static_cast<std::size_t>(static_cast<double>(share) / ratio));
  }
  std::size_t chunk_output = settings.chunk_output;
  if (chunk_output == 0) {
    const double want = 2.0 * ratio * static_cast<double>(chunk_bytes);
    chunk_output = static_cast<std::size_t>(std::clamp(want, 4096.0, 2.0 * kMaxShare));
  }

  try {
    if (!opening_decodes(in, size, settings.decline_cheap_opening)) return Verdict::declined;
    Run r;
    r.in = in;
    r.size = size;
    r.out = out;
    r.capacity = capacity;
    r.chunk_bits = std::uint64_t{chunk_bytes} * 8;
    r.chunks = (size + chunk_bytes - 1) / chunk_bytes;
    r.buffer_symbols = chunk_output;
    r.links.resize(r.chunks);
    r.linked.reset(new std::atomic<bool>[r.chunks]());
    const unsigned team_threads = static_cast<unsigned>(std::min<std::size_t>(threads, r.chunks));
    r.rings = team_threads;
    r.changed.reset(new CondVar[r.rings]);
    r.credit.store(kCreditPerInputByte * static_cast<std::int64_t>(size));
    r.trace = settings.trace;
    Team team(team_threads);
    if (!team.run(r.chunks, [&r](std::size_t k) { run_chunk(r, k); }) || r.failed.load()) {
      return Verdict::declined;
    }
    const Link& end = r.links.back();
    if (!end.ready || !end.ok || !end.ended) return Verdict::declined;
    if (produced != nullptr) *produced = static_cast<std::size_t>(end.out_pos);
    return Verdict::done;
  } catch (...) {
    return Verdict::declined;
  }
}

}  // namespace deflate_detail
}  // namespace ckpt

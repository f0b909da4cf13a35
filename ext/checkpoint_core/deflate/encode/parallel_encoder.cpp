#include "deflate/encode/parallel_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/threads.h"
#include "common/work_control.h"
#include "deflate/encode/agreement_walk.h"
#include "deflate/encode/bit_sink.h"
#include "deflate/encode/block_coder.h"
#include "deflate/encode/level1_codes.h"
#include "deflate/encode/level1_parser.h"

namespace ckpt {
namespace deflate_detail {

namespace {

// Where a chunk's parse may take over, found while the round's parses ran.
struct Tentative {
  bool found = false;
  bool against_orig = false;  // searched in the predecessor's own parse
  std::size_t walk_from = 0;  // symbol of that parse the search began at
  int p_piece = 0;
  std::size_t p_index = 0;
  std::size_t q_index = 0;
};

struct Slot {
  SymBuffer orig;      // the chunk's own parse, from `overlap` bytes early
  SymBuffer fallback;  // the predecessor's state carried on, when needed
  std::unique_ptr<MatchTables> tables;
  std::size_t chunk_begin = 0;
  std::size_t chunk_end = 0;
  std::uint32_t crc = 0;
  // The chunk's part of the final stream; its end is cut when the next
  // chunk takes over. Its last piece always runs to its buffer's end.
  Piece pieces[2] = {};
  int npieces = 0;
  Tentative tentative;
  MatchTables* end_tables() { return tables.get(); }
};

constexpr std::size_t kContinueBatch = 4096;

class ParallelEncoder {
 public:
  ParallelEncoder(const std::uint8_t* data, std::size_t n, Team& team, std::size_t chunk, std::size_t overlap)
      : data_(data), n_(n), team_(team), parser_(data, n), chunk_(chunk), overlap_(overlap),
        control_(current_work()) {}

  bool run(Bytes& out, std::uint32_t* crc) {
    const unsigned t = team_.size();
    const std::size_t chunks = (n_ + chunk_ - 1) / chunk_;
    slots_.resize(t + 1);
    groups_.resize(t);
    coders_.resize(t);
    out.resize(stream_capacity(n_));
    BitSink sink(out);
    carry_[0].allocate(kBlockSymbols);
    carry_[1].allocate(kBlockSymbols);
    carry_[0].start(0, 0);
    uLong crc_all = crc32(0L, Z_NULL, 0);

    int kept = -1;
    std::vector<int> ps;
    for (std::size_t first = 0; first < chunks; first += t) {
      if (work_stopped(control_)) return false;
      const std::size_t count = std::min<std::size_t>(t, chunks - first);
      ps.clear();
      for (int s = 0; s <= static_cast<int>(t) && ps.size() < count; ++s) {
        if (s != kept) ps.push_back(s);
      }
      // Each task parses its chunk, then looks for the point where it takes
      // over from its predecessor once that one is parsed too. The last
      // round's bits are joined meanwhile, as one more task.
      {
        MutexLock lock(progress_m_);
        progress_.assign(count, kPending);
      }
      const std::size_t tasks = count + (join_pending_ ? 1 : 0);
      const bool ok = team_.run(tasks, [&](std::size_t i) {
        if (i == count) {
          join_groups(sink);
          return;
        }
        ProgressMark mark(*this, i);
        Slot& cur = slots_[ps[i]];
        parse_chunk(cur, first + i);
        mark.done();
        cur.tentative = Tentative{};
        if (first + i == 0) return;
        if (i == 0) {
          check_agreement(slots_[kept], cur, false);
        } else if (wait_parsed(i - 1)) {
          check_agreement(slots_[ps[i - 1]], cur, true);
        }
      });
      join_pending_ = false;
      if (!ok) return false;

      finalized_.clear();
      for (std::size_t i = 0; i < count; ++i) {
        Slot& cur = slots_[ps[i]];
        if (first + i == 0) {
          cur.pieces[0] = Piece{&cur.orig, 0, cur.orig.count};
          cur.npieces = 1;
        } else {
          Slot& prev = slots_[i == 0 ? kept : ps[i - 1]];
          if (!apply_tentative(prev, cur)) join(prev, cur);
          finalize(prev);
        }
        crc_all = crc32_combine(crc_all, cur.crc, static_cast<z_off_t>(cur.chunk_end - cur.chunk_begin));
      }
      const bool last = first + count == chunks;
      if (last) finalize(slots_[ps[count - 1]]);
      kept = ps[count - 1];
      if (!encode_blocks(last)) return false;
      join_pending_ = true;
      work_report(control_, WorkStep::deflating, slots_[kept].chunk_end, n_);
    }
    join_groups(sink);
    out.resize(sink.byte_count());
    if (crc != nullptr) *crc = static_cast<std::uint32_t>(crc_all);
    return true;
  }

 private:
  void parse_chunk(Slot& s, std::size_t j) {
    s.chunk_begin = j * chunk_;
    s.chunk_end = std::min(n_, s.chunk_begin + chunk_);
    const std::size_t start = s.chunk_begin > overlap_ ? s.chunk_begin - overlap_ : 0;
    s.orig.allocate(chunk_ + overlap_ + 16);
    if (!s.tables) s.tables.reset(new MatchTables());
    std::memset(s.tables->head, 0, sizeof(s.tables->head));
    s.orig.start(start, start == 0 ? 0 : guess_base(start));
    parser_.run(*s.tables, s.orig, s.chunk_end, s.orig.capacity());
    s.crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), data_ + s.chunk_begin, static_cast<uInt>(s.chunk_end - s.chunk_begin)));
  }

  enum : char { kPending, kParsed, kFailed };

  // Marks a task's parse finished (or failed) on every way out of it, so
  // that its successor never waits forever.
  class ProgressMark {
   public:
    ProgressMark(ParallelEncoder& e, std::size_t i) : e_(e), i_(i) {}
    ~ProgressMark() {
      if (!done_) set(kFailed);
    }
    void done() {
      done_ = true;
      set(kParsed);
    }

   private:
    void set(char v) {
      {
        MutexLock lock(e_.progress_m_);
        e_.progress_[i_] = v;
      }
      e_.progress_cv_.notify_all();
    }
    ParallelEncoder& e_;
    std::size_t i_;
    bool done_ = false;
  };

  // Tasks start in index order, so the task waited for is already running.
  bool wait_parsed(std::size_t i) {
    MutexLock lock(progress_m_);
    progress_cv_.wait(lock, [&] { return progress_[i] != kPending; });
    return progress_[i] == kParsed;
  }

  // The agreement search of join() run early, in parallel, against prev's
  // own parse (`prev_orig`) or, for the round's first chunk, against prev's
  // final stream. An early result against prev's own parse holds when prev
  // turns out to have taken over before the point where the walk began.
  void check_agreement(const Slot& prev, Slot& cur, bool prev_orig) {
    Piece ppieces[2] = {};
    int np = 0;
    if (prev_orig) {
      ppieces[np++] = Piece{&prev.orig, 0, prev.orig.count};
    } else {
      for (int i = 0; i < prev.npieces; ++i) ppieces[np++] = prev.pieces[i];
    }
    const Piece qpiece{&cur.orig, 0, cur.orig.count};
    const int nq = 1;
    StreamCursor p;
    StreamCursor q;
    start_walk(ppieces, &np, &qpiece, &nq, p, q);
    Tentative& t = cur.tentative;
    t.against_orig = prev_orig;
    t.walk_from = p.index();
    AgreementWalker walker(n_, p, q);
    if (walker.step() != AgreementWalker::kFound) return;
    t.found = true;
    t.p_piece = p.piece();
    t.p_index = p.index();
    t.q_index = q.index();
  }

  bool apply_tentative(Slot& prev, Slot& cur) {
    const Tentative& t = cur.tentative;
    if (!t.found) return false;
    if (t.against_orig) {
      const Piece& last = prev.pieces[prev.npieces - 1];
      if (last.buf != &prev.orig || last.from > t.walk_from) return false;
      prev.pieces[prev.npieces - 1].to = t.p_index;
    } else {
      prev.npieces = t.p_piece + 1;
      prev.pieces[t.p_piece].to = t.p_index;
    }
    cur.pieces[0] = Piece{&cur.orig, t.q_index, cur.orig.count};
    cur.npieces = 1;
    return true;
  }

  // Decides where `cur` takes over from `prev` (whose pieces are final up to
  // their end) and sets cur's pieces.
  void join(Slot& prev, Slot& cur) {
    Piece ppieces[3] = {};
    int np = prev.npieces;
    for (int i = 0; i < np; ++i) ppieces[i] = prev.pieces[i];
    Piece qpiece{&cur.orig, 0, cur.orig.count};
    const int nq = 1;
    StreamCursor p;
    StreamCursor q;
    start_walk(ppieces, &np, &qpiece, &nq, p, q);
    AgreementWalker walker(n_, p, q);
    AgreementWalker::Result r = walker.step();
    if (r == AgreementWalker::kFound) {
      take_over(prev, cur, p, q, ppieces, prev.npieces);
      return;
    }

    // No agreement while prev's stream lasted: carry its state on through
    // cur's chunk, still watching for a point where cur's own parse agrees.
    const SymBuffer& tail = *ppieces[np - 1].buf;
    SymBuffer& fb = cur.fallback;
    fb.allocate(chunk_ + 16);
    fb.start(tail.end_pos, tail.end_base);
    const int prev_np = np;
    ppieces[np++] = Piece{&fb, 0, 0};
    MatchTables& tables = *prev.end_tables();
    bool watching = true;
    while (fb.end_pos < cur.chunk_end) {
      parser_.run(tables, fb, cur.chunk_end, fb.count + kContinueBatch);
      ppieces[prev_np].to = fb.count;
      if (!watching) continue;
      r = walker.step();
      if (r == AgreementWalker::kFound) {
        take_over(prev, cur, p, q, ppieces, prev_np);
        return;
      }
      if (r == AgreementWalker::kEndQ) watching = false;
    }
    // A batch may have filled up just as the data ended: take the last look.
    if (fb.end_pos == n_) parser_.run(tables, fb, n_, fb.count + 1);
    cur.pieces[0] = Piece{&fb, 0, fb.count};
    cur.npieces = 1;
    std::swap(prev.tables, cur.tables);
  }

  // cur's parse takes over at q's symbol; p is at the same position in the
  // stream made of prev's pieces (the first prev_np of them) and possibly
  // the fallback piece after them.
  void take_over(Slot& prev, Slot& cur, const StreamCursor& p, const StreamCursor& q, const Piece* ppieces,
                 int prev_np) {
    cur.npieces = 0;
    if (p.piece() < prev_np) {
      prev.npieces = p.piece() + 1;
      prev.pieces[p.piece()].to = p.index();
    } else if (p.index() > 0) {
      cur.pieces[cur.npieces++] = Piece{ppieces[prev_np].buf, 0, p.index()};
    }
    cur.pieces[cur.npieces++] = Piece{&cur.orig, q.index(), cur.orig.count};
  }

  // Hands a chunk's final pieces to the block stage, with their slides
  // (including the last look at the window when a piece ends the data).
  void finalize(const Slot& s) {
    for (int i = 0; i < s.npieces; ++i) {
      const Piece& pc = s.pieces[i];
      const bool ends_data = pc.to == pc.buf->count && pc.buf->end_pos == n_;
      for (const Slide& sl : pc.buf->slides) {
        if (sl.index < pc.from || sl.index > pc.to || (sl.index == pc.to && !ends_data)) continue;
        if (!slides_.empty() && slides_.back().pos == sl.pos) continue;
        slides_.push_back(sl);
      }
      if (pc.to > pc.from) finalized_.push_back(pc);
    }
  }

  std::size_t base_at(std::size_t pos) const {
    std::size_t b = base_floor_;
    for (const Slide& s : slides_) {
      if (s.pos > pos) break;
      b = s.base_after;
    }
    return b;
  }

  struct BlockJob {
    std::size_t first_piece;  // in stream_
    std::size_t first_index;  // symbol index in that piece's buffer
    std::size_t symbols;
  };

  // Appends the groups' bits of the last block stage to the output.
  void join_groups(BitSink& sink) {
    for (std::size_t g = 0; g < group_bits_.size(); ++g) join_bits(sink, groups_[g].data(), group_bits_[g]);
    group_bits_.clear();
  }

  bool encode_blocks(bool last_round) {
    SymBuffer& carry = carry_[carry_cur_];
    stream_.clear();
    if (carry.count > 0) stream_.push_back(Piece{&carry, 0, carry.count});
    for (const Piece& pc : finalized_) stream_.push_back(pc);
    std::size_t total = 0;
    for (const Piece& pc : stream_) total += pc.to - pc.from;

    const std::size_t full = total / kBlockSymbols;
    const std::size_t rest = total - full * kBlockSymbols;
    const std::size_t blocks = full + (last_round ? 1 : 0);

    // Block b starts at stream symbol b * kBlockSymbols.
    jobs_.clear();
    {
      std::size_t piece = 0;
      std::size_t idx = stream_.empty() ? 0 : stream_[0].from;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t syms = b < full ? kBlockSymbols : rest;
        jobs_.push_back(BlockJob{piece, idx, syms});
        walk_pieces(stream_, piece, idx, syms, [](const std::uint32_t*, std::size_t) {});
      }
      // What is left over starts the next round's first block.
      SymBuffer& next = carry_[carry_cur_ ^ 1];
      if (!last_round) {
        next.start(stream_.empty() ? carry.end_pos : stream_[piece].buf->pos_of(idx), 0);
        std::size_t p = next.start_pos;
        walk_pieces(stream_, piece, idx, rest, [&](const std::uint32_t* src, std::size_t here) {
          for (std::size_t k = 0; k < here; ++k) {
            if (next.count % kCheckpointEvery == 0) {
              next.checkpoints[next.count / kCheckpointEvery] = static_cast<std::uint32_t>(p);
            }
            next.syms[next.count++] = src[k];
            p += symbol_length(src[k]);
          }
        });
        next.end_pos = p;
      }
    }

    const std::size_t ngroups = std::min<std::size_t>(groups_.size(), blocks);
    group_bits_.assign(ngroups, GroupBits{});
    if (ngroups > 0) {
      const bool ok = team_.run(ngroups, [&](std::size_t g) {
        const std::size_t b0 = blocks * g / ngroups;
        const std::size_t b1 = blocks * (g + 1) / ngroups;
        if (!coders_[g]) coders_[g].reset(new BlockCoder());
        group_bits_[g] = encode_group(b0, b1, blocks, last_round, groups_[g], *coders_[g]);
      });
      if (!ok) return false;
    }

    // The next round needs slides from the carried block's start on.
    if (!last_round) {
      carry_cur_ ^= 1;
      const std::size_t keep_from = carry_[carry_cur_].start_pos;
      std::size_t drop = 0;
      while (drop < slides_.size() && slides_[drop].pos <= keep_from) base_floor_ = slides_[drop++].base_after;
      slides_.erase(slides_.begin(), slides_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    return true;
  }

  GroupBits encode_group(std::size_t b0, std::size_t b1, std::size_t blocks, bool last_round, Bytes& buf,
                         BlockCoder& coder) {
    // Room for about a chunk's worth of blocks; untouched pages cost nothing.
    if (buf.size() < chunk_ + chunk_ / 8 + 65536) buf.resize(chunk_ + chunk_ / 8 + 65536);
    BitSink bits(buf);
    std::vector<SymSpan> spans;
    std::size_t start = 0;
    for (std::size_t b = b0; b < b1; ++b) {
      const BlockJob& job = jobs_[b];
      spans.clear();
      std::size_t piece = job.first_piece;
      std::size_t idx = job.first_index;
      if (b == b0) start = stream_.empty() ? carry_[carry_cur_].end_pos : stream_[piece].buf->pos_of(idx);
      walk_pieces(stream_, piece, idx, job.symbols, [&spans](const std::uint32_t* first, std::size_t n) {
        spans.push_back(SymSpan{first, n});
      });
      const int nspans = static_cast<int>(spans.size());
      unsigned last_len = 0;
      const std::size_t bytes = coder.count(spans.data(), nspans, last_len);
      const bool final_block = last_round && b + 1 == blocks;
      const std::size_t flush_at = final_block ? n_ : start + bytes - last_len;
      const bool stored_ok = start >= base_at(flush_at);
      coder.emit(spans.data(), nspans, data_ + start, bytes, stored_ok, final_block, bits);
      start += bytes;
    }
    return bits.group();
  }

  const std::uint8_t* data_;
  std::size_t n_;
  Team& team_;
  Parser parser_;
  std::size_t chunk_;
  std::size_t overlap_;
  std::vector<Slot> slots_;
  std::vector<Piece> finalized_;
  std::vector<Piece> stream_;
  std::vector<BlockJob> jobs_;
  std::vector<Slide> slides_;
  std::size_t base_floor_ = 0;
  SymBuffer carry_[2];
  int carry_cur_ = 0;
  std::vector<Bytes> groups_;
  std::vector<std::unique_ptr<BlockCoder>> coders_;
  std::vector<GroupBits> group_bits_;
  bool join_pending_ = false;
  WorkControl* control_;
  Mutex progress_m_;
  CondVar progress_cv_;
  std::vector<char> progress_;
};

}  // namespace

bool deflate_parallel(const std::uint8_t* data, std::size_t n, Team& team, std::size_t chunk, std::size_t overlap,
                      Bytes& out, std::uint32_t* crc) {
  ParallelEncoder enc(data, n, team, chunk, overlap);
  return enc.run(out, crc);
}

}  // namespace deflate_detail
}  // namespace ckpt

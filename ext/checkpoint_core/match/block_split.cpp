#include "match/block_split.h"

#include <algorithm>

namespace ckpt {
namespace {

constexpr std::size_t kChecksumBytes = 4;

class Splitter {
 public:
  Splitter(const ParseInput& in, int window_log, SequenceCoder& coder)
      : in_(in), window_log_(window_log), coder_(coder) {}

  // The cuts of the block whose sequences are seqs[first, last] (seqs[last]
  // its delimiter) starting at target position `bb`: indexes k before
  // which a delimiter goes, in order. False when the library fails.
  bool run(const ZSTD_Sequence* seqs, std::size_t first, std::size_t last, std::size_t bb,
           std::vector<std::size_t>& cuts) {
    seqs_ = seqs;
    first_ = first;
    last_ = last;
    starts_.resize(last - first + 1);
    std::size_t pos = bb;
    for (std::size_t k = first; k <= last; ++k) {
      starts_[k - first] = pos;
      pos += seqs[k].litLength + seqs[k].matchLength;
    }
    end_ = pos;
    cuts.clear();
    std::size_t whole = 0;
    return cost(first, last, whole) && split(first, last, whole, cuts);
  }

 private:
  // Tries sequences [a, b) cut at each of kSplitWays points spread evenly
  // over their count and keeps the cheapest cut, when it is cheaper than
  // `whole`, their cost uncut; then tries each side the same way.
  bool split(std::size_t a, std::size_t b, std::size_t whole, std::vector<std::size_t>& cuts) {
    if (b - a < 2 * kSplitLeastSequences) return true;
    std::size_t best = whole;
    std::size_t best_left = 0;
    std::size_t best_right = 0;
    std::size_t at = 0;
    for (std::size_t w = 1; w <= kSplitWays; ++w) {
      const std::size_t mid = a + (b - a) * w / (kSplitWays + 1);
      if (mid - a < kSplitLeastSequences || b - mid < kSplitLeastSequences) continue;
      std::size_t left = 0;
      std::size_t right = 0;
      if (!cost(a, mid, left) || !cost(mid, b, right)) return false;
      if (left + right < best) {
        best = left + right;
        best_left = left;
        best_right = right;
        at = mid;
      }
    }
    if (at == 0) return true;
    if (!split(a, at, best_left, cuts)) return false;
    cuts.push_back(at);
    return split(at, b, best_right, cuts);
  }

  // The bytes of the block made of sequences [a, b), closed by the block's
  // own delimiter when b is its end: a frame of it less the frame's header
  // and checksum.
  bool cost(std::size_t a, std::size_t b, std::size_t& out) {
    trial_.assign(seqs_ + a, seqs_ + b);
    std::size_t stop = end_;
    if (b == last_) {
      trial_.push_back(seqs_[last_]);
    } else {
      trial_.push_back(ZSTD_Sequence{0, 0, 0, 0});
      stop = starts_[b - first_];
    }
    const std::size_t start = starts_[a - first_];
    if (!coder_) coder_ = make_sequence_coder(window_log_);
    if (!coder_) return false;
    const ByteView src{in_.target.data + start, stop - start};
    if (!code_sequences(coder_.get(), trial_.data(), trial_.size(), src, coded_)) return false;
    const std::size_t header = ZSTD_frameHeaderSize(coded_.data(), coded_.size());
    if (ZSTD_isError(header) || header + kChecksumBytes > coded_.size()) return false;
    out = coded_.size() - header - kChecksumBytes;
    return true;
  }

  const ParseInput& in_;
  const int window_log_;
  SequenceCoder& coder_;
  const ZSTD_Sequence* seqs_ = nullptr;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  std::size_t end_ = 0;
  std::vector<std::size_t> starts_;  // target position of each sequence's literals
  SequenceList trial_;
  Bytes coded_;
};

}  // namespace

bool split_blocks(const ParseInput& in, std::size_t begin, std::size_t end, int window_log, SequenceCoder& coder,
                  SequenceList& seqs) {
  Splitter splitter(in, window_log, coder);
  SequenceList result;
  std::vector<std::size_t> cuts;
  bool any = false;
  std::size_t bb = begin;
  for (std::size_t first = 0; first < seqs.size();) {
    std::size_t last = first;
    std::size_t size = 0;
    while (last < seqs.size() && seqs[last].matchLength != 0) {
      size += seqs[last].litLength + seqs[last].matchLength;
      ++last;
    }
    if (last == seqs.size()) return false;  // no delimiter: not a parse
    size += seqs[last].litLength;
    cuts.clear();
    if (last - first >= 2 * kSplitLeastSequences && !splitter.run(seqs.data(), first, last, bb, cuts)) return false;
    if (!cuts.empty() && !any) {
      result.reserve(seqs.size() + seqs.size() / kSplitLeastSequences + 1);
      result.assign(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(first));
      any = true;
    }
    if (any) {
      std::size_t c = 0;
      for (std::size_t k = first; k <= last; ++k) {
        if (c < cuts.size() && cuts[c] == k) {
          result.push_back(ZSTD_Sequence{0, 0, 0, 0});
          ++c;
        }
        result.push_back(seqs[k]);
      }
    }
    bb += size;
    first = last + 1;
  }
  if (bb != end) return false;
  if (any) seqs.swap(result);
  return true;
}

}  // namespace ckpt

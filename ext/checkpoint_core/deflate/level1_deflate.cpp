// The entry points: the split for a size and thread count, the one-pass
// encoder for small content and single threads, and zlib itself for content
// past 32-bit positions.
#include "deflate/level1_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/thread_team.h"
#include "common/thread_budget.h"
#include "deflate/encode/bit_sink.h"
#include "deflate/encode/block_coder.h"
#include "deflate/encode/level1_codes.h"
#include "deflate/encode/level1_parser.h"
#include "deflate/encode/parallel_encoder.h"
#include "deflate/zlib_deflate.h"

namespace ckpt {

namespace {

using namespace deflate_detail;

// Splitting, by measurement (bench/deflate_speed.cpp).
constexpr std::size_t kTargetChunk = std::size_t{1} << 20;
constexpr std::size_t kMinChunk = std::size_t{512} << 10;
constexpr std::size_t kOverlap = std::size_t{128} << 10;  // agreement came 32.5-91 KB in on model data
constexpr std::size_t kMaxThreads = 16;
constexpr std::size_t kParallelFrom = std::size_t{2} << 20;

// The largest content handled with 32-bit positions.
constexpr std::size_t kMaxContent = 0xFFFFFFFFu - 2 * kWindowBytes;

void deflate_one_pass(const std::uint8_t* data, std::size_t n, Bytes& out) {
  out.resize(stream_capacity(n));
  BitSink sink(out);
  std::unique_ptr<MatchTables> tables(new MatchTables());
  SymBuffer buf;
  buf.allocate(kBlockSymbols);
  std::unique_ptr<BlockCoder> coder(new BlockCoder());
  const Parser parser(data, n);
  std::size_t block_start = 0;
  std::size_t pos = 0;
  std::size_t base = 0;
  for (;;) {
    buf.start(pos, base);
    parser.run(*tables, buf, n, kBlockSymbols);
    pos = buf.end_pos;
    base = buf.end_base;
    const bool last = pos == n && buf.count < kBlockSymbols;
    const SymSpan span{buf.syms.data(), buf.count};
    unsigned last_len = 0;
    coder->count(&span, 1, last_len);
    coder->emit(&span, 1, data + block_start, pos - block_start, block_start >= base, last, sink);
    block_start = pos;
    if (last) break;
  }
  out.resize(sink.byte_count());
}

// zlib's own settings for the stream this encoder writes.
constexpr DeflateSettings kZlibLevel1{1, -15, 8, Z_DEFAULT_STRATEGY};

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const std::size_t k = std::min<std::size_t>(n, UINT_MAX);
    crc = crc32(crc, p, static_cast<uInt>(k));
    p += k;
    n -= k;
  }
  return static_cast<std::uint32_t>(crc);
}

bool deflate_split(ByteView content, Bytes& out, std::uint32_t* crc, unsigned threads, std::size_t chunk,
                   std::size_t overlap) {
  try {
    const std::uint8_t* data = content.data;
    const std::size_t n = content.size;
    if (n > kMaxContent) {
      // Content too large for 32-bit positions goes to zlib itself.
      if (!deflate_whole(ByteView{data, n}, kZlibLevel1, UINT64_MAX, out)) return false;
      if (crc != nullptr) *crc = crc_of(data, n);
      return true;
    }
    if (threads > 1 && n > chunk) {
      Team team(threads);
      if (team.size() > 1) return deflate_parallel(data, n, team, chunk, overlap, out, crc);
    }
    deflate_one_pass(data, n, out);
    if (crc != nullptr) *crc = crc_of(data, n);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool deflate_level1_split(ByteView content, Bytes& out, std::uint32_t* crc, const Level1Split& split) {
  // Bounds that keep buffer sizes and zlib's signed 32-bit CRC lengths in
  // range on every platform.
  const unsigned threads = std::max(1u, std::min(split.threads, 256u));
  const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(split.chunk_size, 4096), 256u << 20);
  const std::size_t overlap = std::min<std::size_t>(split.overlap, 16u << 20);
  return deflate_split(content, out, crc, threads, chunk, overlap);
}

Level1Split level1_split_for(std::size_t n, unsigned available) {
  std::size_t threads = std::min<std::size_t>(available == 0 ? 1 : available, kMaxThreads);
  threads = std::min<std::size_t>(threads, n / kMinChunk);
  Level1Split split;
  split.overlap = kOverlap;
  if (n < kParallelFrom || threads < 2) {
    split.threads = 1;
    split.chunk_size = n;
    return split;
  }
  // Whole rounds of one chunk per thread, chunks near the target size.
  const std::size_t round = threads * kTargetChunk;
  const std::size_t rounds = std::max<std::size_t>(1, (n + round / 2) / round);
  split.threads = static_cast<unsigned>(threads);
  split.chunk_size = (n + threads * rounds - 1) / (threads * rounds);
  return split;
}

bool deflate_level1(ByteView content, Bytes& out, std::uint32_t* crc) {
  return deflate_level1_split(content, out, crc, level1_split_for(content.size, thread_budget()));
}

}  // namespace ckpt

#include "match/repeat_blocks.h"

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "common/zstd_block.h"
#include "match/segment_parse.h"
#include "match/sequence_coder.h"

namespace ckpt {
namespace {

// A block's content, as the format lays it out for one sequence without
// literals: the literals section header (raw, none), the sequence count,
// the three codes' modes (literal length, offset, match length; 1 is a
// single symbol, 3 the tables of the block before), the symbols of the
// single-symbol tables, then the bit stream. Of the three codes only the
// match length has extra bits (its code 52 counts from 65539 in 16 bits);
// the stream holds them and its end mark, and reads no bits for states of
// single-symbol tables.
constexpr std::uint8_t kNoLiterals = 0x00;
constexpr std::uint8_t kOneSequence = 0x01;
constexpr std::uint8_t kSingleSymbols = 0x54;
constexpr std::uint8_t kReusedTables = 0xFC;
constexpr std::uint8_t kLiteralLengthCode = 0;   // no literals
constexpr std::uint8_t kOffsetCode = 0;          // offset value 1: with no literals, the second repeat offset
constexpr std::uint8_t kMatchLengthCode = 52;
constexpr std::uint32_t kMatchLengthBase = 65539;
constexpr std::uint32_t kExtra = static_cast<std::uint32_t>(kBlockSize) - kMatchLengthBase;  // 16 bits
constexpr std::uint8_t kStream[3] = {static_cast<std::uint8_t>(kExtra & 0xFF),
                                     static_cast<std::uint8_t>(kExtra >> 8), 0x01};
static_assert(kExtra < (1u << 16), "the block's match length fits code 52's extra bits");

constexpr std::uint8_t kFirstOfRun[] = {kNoLiterals,        kOneSequence, kSingleSymbols, kLiteralLengthCode,
                                        kOffsetCode,        kMatchLengthCode, kStream[0],   kStream[1],
                                        kStream[2]};
constexpr std::uint8_t kRestOfRun[] = {kNoLiterals, kOneSequence, kReusedTables, kStream[0], kStream[1], kStream[2]};

struct Block {
  std::size_t at;  // of its header in the frame
  ZstdBlockHeader header;
};

// The frame's blocks; false when it does not walk as one frame.
bool walk_blocks(const Bytes& frame, std::vector<Block>& blocks, std::size_t& tail) {
  const std::size_t head = ZSTD_frameHeaderSize(frame.data(), frame.size());
  if (ZSTD_isError(head)) return false;
  std::size_t pos = head;
  for (;;) {
    if (frame.size() - pos < kZstdBlockHeader) return false;
    const Block b{pos, read_zstd_block_header(frame.data() + pos)};
    if (b.header.type == kReservedBlock || frame.size() - pos - kZstdBlockHeader < b.header.stored()) return false;
    blocks.push_back(b);
    pos += kZstdBlockHeader + b.header.stored();
    if (b.header.last) break;
  }
  tail = pos;
  return true;
}

// How the library codes the block described above.
struct Known {
  bool usable = false;
  std::uint8_t content[16] = {};
  std::size_t size = 0;
};

bool is_known(const Bytes& frame, const Block& b, const Known& k) {
  return b.header.type == kCompressedBlock && b.header.size == k.size &&
         std::memcmp(frame.data() + b.at + kZstdBlockHeader, k.content, k.size) == 0;
}

void put_block(Bytes& out, bool last, const std::uint8_t* content, std::size_t size) {
  std::uint8_t h[kZstdBlockHeader];
  put_zstd_block_header(ZstdBlockHeader{last, kCompressedBlock, static_cast<std::uint32_t>(size)}, h);
  out.insert(out.end(), h, h + kZstdBlockHeader);
  out.insert(out.end(), content, content + size);
}

void recode(Bytes& frame, const Known& k) {
  std::vector<Block> blocks;
  std::size_t tail = 0;
  if (!walk_blocks(frame, blocks, tail)) return;
  // 0: as it is; 1: first of a run; 2: reusing the run's tables.
  std::vector<std::uint8_t> plan(blocks.size(), 0);
  bool in_run = false;
  bool any = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].header.type != kCompressedBlock) continue;  // no sequences: the tables stay
    if (!is_known(frame, blocks[i], k)) {
      in_run = false;
      continue;
    }
    if (in_run) {
      plan[i] = 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < blocks.size() && blocks[j].header.type != kCompressedBlock) ++j;
    if (j < blocks.size() && is_known(frame, blocks[j], k)) {
      plan[i] = 1;
      in_run = true;
      any = true;
    }
  }
  if (!any) return;
  Bytes out;
  out.reserve(frame.size());
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(blocks[0].at));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (plan[i] == 1) {
      put_block(out, b.header.last, kFirstOfRun, sizeof kFirstOfRun);
    } else if (plan[i] == 2) {
      put_block(out, b.header.last, kRestOfRun, sizeof kRestOfRun);
    } else {
      out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(b.at),
                 frame.begin() + static_cast<std::ptrdiff_t>(b.at + kZstdBlockHeader + b.header.stored()));
    }
  }
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(tail), frame.end());
  frame.swap(out);
}

// Asks the library for a frame of one block that repeats its first four
// bytes and then four blocks that each repeat the one before: the first two at a new offset, the last
// two at the second repeat offset, which are the blocks to learn. Then the
// frame is recoded and must decode to its content.
Known learn() {
  Known k;
  constexpr std::size_t kBlocks = 5;
  Bytes content(kBlocks * kBlockSize);
  // Four distinct bytes over and over: the first block is four literals
  // and a match, quick to code, and no block is one byte value.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(1 + i % 4);
  SequenceList seqs;
  seqs.push_back(ZSTD_Sequence{4, 4, static_cast<unsigned>(kBlockSize - 4), 0});
  seqs.push_back(ZSTD_Sequence{0, 0, 0, 0});
  for (std::size_t b = 1; b < kBlocks; ++b) {
    seqs.push_back(ZSTD_Sequence{static_cast<unsigned>(kBlockSize), 0, static_cast<unsigned>(kBlockSize), 0});
    seqs.push_back(ZSTD_Sequence{0, 0, 0, 0});
  }
  const SequenceCoder coder = make_sequence_coder(18);
  Bytes frame;
  if (!coder || !code_sequences(coder.get(), seqs.data(), seqs.size(), view_of(content), frame)) return k;
  std::vector<Block> blocks;
  std::size_t tail = 0;
  if (!walk_blocks(frame, blocks, tail) || blocks.size() != kBlocks) return k;
  const Block& a = blocks[3];
  const Block& b = blocks[4];
  if (a.header.type != kCompressedBlock || b.header.type != kCompressedBlock || a.header.size != b.header.size ||
      a.header.size > sizeof k.content || a.header.size + 1 < sizeof kFirstOfRun ||
      std::memcmp(frame.data() + a.at + kZstdBlockHeader, frame.data() + b.at + kZstdBlockHeader, a.header.size) != 0) {
    return k;
  }
  Known trial;
  trial.size = a.header.size;
  std::memcpy(trial.content, frame.data() + a.at + kZstdBlockHeader, trial.size);
  const std::size_t before = frame.size();
  recode(frame, trial);
  if (frame.size() >= before) return k;
  Bytes back(content.size());
  const std::size_t got = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
  if (ZSTD_isError(got) || got != content.size() || back != content) return k;
  trial.usable = true;
  return trial;
}

const Known& known() {
  static const Known k = learn();
  return k;
}

}  // namespace

void shrink_repeat_blocks(Bytes& frame) {
  // Out of memory, the frame stays as the library made it: `frame` is only
  // replaced once the recoded copy is whole.
  try {
    const Known& k = known();
    if (k.usable) recode(frame, k);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace ckpt

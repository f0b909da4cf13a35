// Smaller blocks for stretches of a frame that only repeat their history.
//
// Where a target repeats its base for many blocks on end, most blocks of our
// frames are a single match of the whole 128 KiB at the second repeat
// offset, with no literals. The library codes each of those alone, with
// its predefined tables: 11 bytes. The format also lets a block give each
// of its three codes as a single symbol (RLE tables, 12 bytes for such a
// block) and lets every block after it reuse those tables (9 bytes). So a
// run of two or more such blocks, with no other compressed block between
// them, is recoded: the first with single-symbol tables, each after it
// reusing them. Raw and RLE blocks between them are left as they are: they
// have no sequences and leave the tables alone.
//
// What it promises:
// - The frame decodes to the same bytes as before, with the same repeat
//   offsets after every block: only the way the three codes are given
//   changes, never the sequence. A block is recoded only when its bytes are
//   exactly those the library makes for that sequence (learnt once from
//   the library itself, see below), so any other block stays as it is.
// - A block the library makes after a recoded one never reuses tables:
//   after a block with predefined tables it has none to reuse. The
//   literals' table is untouched, as neither kind of block has literals.
// - The recoded bytes were checked once in this process: a small frame
//   holding such a run is made by the library, recoded and decoded again
//   with the library; when that does not give its content back, or the
//   library makes those blocks some other way, frames are left alone.
#pragma once

#include "common/bytes.h"

namespace ckpt {

// Recodes the runs described above in `frame`, one whole frame as
// ZSTD_compressSequences made it (header, blocks, checksum). The frame
// only ever shrinks; one that does not walk as a frame is left as it is, and
// so is any frame when memory runs out.
void shrink_repeat_blocks(Bytes& frame);

}  // namespace ckpt

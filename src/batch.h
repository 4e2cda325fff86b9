// Batches of blocks of either order, as the reader's groups and the batch
// entry point hold them: the order-0 blocks go to the order-0 batch
// decoder (vector lanes where the CPU has them), the order-1 blocks two at
// a time through one loop. Every block ends exactly as it would alone.
#ifndef QUARVEL_BATCH_H
#define QUARVEL_BATCH_H

#include <cstddef>
#include <cstdint>

#include "order0_multi.h"

namespace quarvel {

// Decodes two order-1 blocks, each exactly as decompress_O1 would alone:
// the same bytes and status, out_len and block_len set on ok only. Where
// both blocks' tables take the slot layout, their streams advance side by
// side in one loop; otherwise (or when a block is refused before its first
// symbol) each decodes alone. Returns whether the two went side by side.
// REQUIRES: neither block's out overlaps the other's in or out.
bool decompress_O1_two(BatchBlock& a, BatchBlock& b);

// Whether decode_blocks pairs order-1 blocks (the default) or leaves each
// to decode alone: the same bytes and statuses either way. For tests and
// benchmarks, which compare the two; returns the setting before.
bool set_o1_two(bool on);
bool o1_two();
// How many pairs decode_blocks has sent side by side through the
// two-block loop so far, in every thread: for tests, which check that a
// path pairs blocks at all.
uint64_t o1_pairs_side_by_side();

// Decodes blocks[0, count), each exactly as decompress_O0 / decompress_O1
// would, into its own buffer; order-1 blocks pair up in the order they
// come.
// REQUIRES: no block's in or out overlaps any block's out.
void decode_blocks(BatchBlock* blocks, size_t count);

}  // namespace quarvel

#endif  // QUARVEL_BATCH_H

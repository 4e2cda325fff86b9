// What the multi-block order-0 decoders share with the scalar one: a block
// taken part way (its table in one packed word a slot, its four states, its
// stream position), started and finished by order0.cpp's own checked code,
// and the vector kernels that advance many such blocks at once in between.
#ifndef QUARVEL_ORDER0_MULTI_H
#define QUARVEL_ORDER0_MULTI_H

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "rans_core.h"

namespace quarvel {

// One slot of a block's table in 32 bits: the symbol in bits 0-7, the
// slot's distance from the symbol's first slot in bits 8-19 and its
// frequency in bits 20-31, where one shift takes it out for the multiply
// that every step waits on. Both fit 12 bits: a table totals at most 4095.
// A slot no symbol owns holds 0 (frequency 0), as in the scalar decoder's
// records.
using PackedSlot = uint32_t;
constexpr uint32_t PACKED_BIAS_SHIFT = 8;
constexpr uint32_t PACKED_FREQ_SHIFT = 20;

inline PackedSlot pack_slot(uint32_t sym, uint32_t freq, uint32_t bias) {
    return sym | bias << PACKED_BIAS_SHIFT | freq << PACKED_FREQ_SHIFT;
}

struct PackedTable {
    PackedSlot slot[PROB_TOTAL];
};

// An order-0 block between its start and its end: i of its n symbols
// decoded (a multiple of 4, within the first n - n % 4), the states x as
// they stand, the stream read up to p.
struct O0Progress {
    CoderState x[4];
    const uint8_t* p;
    const uint8_t* begin;  // the block's first byte, for its length
    const uint8_t* end;    // one past the block's input
    uint8_t* out;
    uint32_t n;
    uint32_t i;
    SecondByte second;  // the scalar loops' variant for this block
};

// Reads the header, the table (into *t) and the states of the order-0
// block in[0, in_size), to be decoded into out[0, out_cap): the checks
// decompress_O0 makes before its first symbol, with the same statuses.
// On ok, *b stands at symbol 0.
Status o0_start(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap, PackedTable* t,
                O0Progress* b);

// Decodes the rest of b with decompress_O0's own loops, checked to the
// last byte, and makes its final check. On ok, *out_len and *block_len as
// decompress_O0 gives them.
Status o0_finish(const PackedTable& t, const O0Progress& b, uint32_t* out_len, uint32_t* block_len);

// How many steps (4 symbols each) the kernels may take on b without a
// check: no more than the symbols of its whole steps left, and no more
// than leave every 8-byte window they read inside the block's input (a
// step takes in at most 8 bytes).
constexpr size_t KERNEL_WINDOW = 8;
inline uint32_t o0_unchecked_steps(const O0Progress& b) {
    const uint32_t steps_left = (b.n >> 2) - (b.i >> 2);
    const size_t bytes_left = static_cast<size_t>(b.end - b.p);
    const size_t by_bytes = bytes_left / MAX_BYTES_PER_STEP;
    return by_bytes < steps_left ? static_cast<uint32_t>(by_bytes) : steps_left;
}
static_assert(KERNEL_WINDOW == MAX_BYTES_PER_STEP, "a window is one step's most");

// A kernel asks for each block's stream this far ahead of its cursor
// every four steps: eight streams read side by side outrun the
// processor's own prefetching (2-4 % faster, bench/NOTES.md). The address
// may lie past the block's input; a prefetch never faults, and it is
// formed as an integer, not as a pointer past its object.
constexpr uintptr_t PREFETCH_AHEAD = 512;
inline void prefetch_stream(const uint8_t* cur) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(cur) + PREFETCH_AHEAD));
}

// The lanes a kernel advances together, one block in each: states by
// block, four apiece, then the blocks' stream cursors, output cursors and
// tables (tables + PROB_TOTAL * k is block k's).
template <unsigned Blocks>
struct KernelLanes {
    alignas(64) uint32_t x[4 * Blocks];
    const uint8_t* cur[Blocks];
    uint8_t* out[Blocks];
    const PackedSlot* tables;
};

constexpr unsigned AVX2_BLOCKS = 8;     // four groups of two blocks, one group a 256-bit register
constexpr unsigned AVX512_BLOCKS = 8;   // two groups of four, one group a 512-bit register

// Advance every lane by `steps` steps, no check made: the caller has
// bounded steps by o0_unchecked_steps of every lane's block. Defined only
// on x86-64, and only to be called where the CPU has the extension.
void o0_kernel_avx2(KernelLanes<AVX2_BLOCKS>& lanes, uint32_t steps);
void o0_kernel_avx512(KernelLanes<AVX512_BLOCKS>& lanes, uint32_t steps);

// ---------------------------------------------------------------------------
// The batch: many independent blocks decoded in one call.

// Which decoder a batch's order-0 blocks go through. Every one gives the
// same bytes and statuses.
enum class O0Decoder { scalar = 0, avx2 = 1, avx512 = 2 };

// The best decoder this CPU can run (scalar off x86-64).
O0Decoder best_o0_decoder();
// The decoder batches use: the best, or the one the environment variable
// QUARVEL_DECODER names (scalar, avx2 or avx512; one the CPU lacks falls
// back to the best below it), or the one set_o0_decoder chose last.
O0Decoder current_o0_decoder();
// Forces the decoder (or, with a decoder the CPU lacks, the best below
// it); returns the one now in use. For tests, fuzzers and benchmarks.
O0Decoder set_o0_decoder(O0Decoder d);
const char* o0_decoder_name(O0Decoder d);

// One block of a batch: the input block and its order (0, or any other
// value for order 1), the buffer it decodes into; and the results, as
// decompress_O0 / decompress_O1 give them (out_len and block_len set on ok
// only), with lane_symbols.
struct BatchBlock {
    const uint8_t* in;
    uint32_t in_size;
    int order;
    uint8_t* out;
    uint32_t out_cap;
    Status status;
    uint32_t out_len;
    uint32_t block_len;
    uint32_t lane_symbols;
};

// (lane_symbols: how many of the block's symbols a vector kernel decoded,
// 0 when it went through the scalar loops alone; for tests and benchmarks.)
//
// A kernel runs while at least this many of its lanes hold a block: fewer
// in flight lose to the scalar loop, the kernel's step costing the same
// with idle lanes.
constexpr unsigned AVX2_MIN_ACTIVE = 6;
constexpr unsigned AVX512_MIN_ACTIVE = 6;
unsigned min_active_blocks(O0Decoder d);
// Lanes of d's kernel (blocks in flight), 1 for the scalar decoder.
unsigned lane_blocks(O0Decoder d);

// Decodes blocks[0, count) with the current decoder (or d), each exactly
// as decompress_O0 / decompress_O1 would, into its own buffer.
void decode_batch(BatchBlock* blocks, size_t count);
void decode_batch_with(O0Decoder d, BatchBlock* blocks, size_t count);

}  // namespace quarvel

#endif  // QUARVEL_ORDER0_MULTI_H

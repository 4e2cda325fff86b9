// What the multi-block order-0 encoders share with the scalar one: a block
// taken part way (its entries, its four states, where its output and its
// input stand), started and finished by order0.cpp's own code, and the
// vector kernels that advance many such blocks at once in between.
#ifndef QUARVEL_ORDER0_ENCODE_LANES_H
#define QUARVEL_ORDER0_ENCODE_LANES_H

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "rans_core.h"

namespace quarvel {

// An order-0 block between its start and its end. The encoder runs from
// the last byte down: the tail (n % 4 bytes) is coded by o0_encode_start,
// and the body's groups of four at [0, body_left) remain, each coded
// state 3 first, shedding its bytes below p.
struct O0EncodeProgress {
    EncodeEntry enc[256];
    CoderState x[4];
    uint8_t* p;          // the coded part so far is [p, out + cap)
    uint8_t* table_end;  // one past the block's table
    const uint8_t* in;
    uint32_t n;
    uint32_t body_left;  // a multiple of 4
    SecondByte second;   // the scalar loop's variant for this block
};

// Checks, counts and normalises the block in[0, n), writes its header and
// table into out and codes its tail: compress_O0's work before its first
// group of four, with the same statuses.
Status o0_encode_start(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, O0EncodeProgress* b);

// Codes b's remaining groups with compress_O0's own loop, flushes the
// states and moves the coded part behind the table: *out_len as
// compress_O0 gives it.
Status o0_encode_finish(O0EncodeProgress& b, uint8_t* out, size_t cap, uint32_t* out_len);

// A block's entry in the kernels' form, one 64-bit word a byte value: the
// reciprocal in bits 0-31 (next to the state for an unsigned 32 x 32
// multiply), the frequency in bits 32-43, the offset in bits 44-56 and the
// reciprocal's shift in bits 57-62, where one shift takes it out. Every
// field of an EncodeEntry fits: frequency 1..4095, offset at most 8190,
// shift 32..43.
using LaneEntry = uint64_t;
constexpr unsigned LANE_FREQ_SHIFT = 32;
constexpr unsigned LANE_OFFSET_SHIFT = 44;
constexpr unsigned LANE_RSHIFT_SHIFT = 57;
constexpr uint64_t LANE_FREQ_MASK = 0xFFF;
constexpr uint64_t LANE_OFFSET_MASK = 0x1FFF;
constexpr uint64_t LANE_RSHIFT_MASK = 0x3F;

inline LaneEntry lane_entry(const EncodeEntry& e) {
    const uint64_t freq = PROB_TOTAL - e.compl_freq;
    return uint64_t{e.recip} | freq << LANE_FREQ_SHIFT | uint64_t{e.offset} << LANE_OFFSET_SHIFT |
           uint64_t{e.recip_shift} << LANE_RSHIFT_SHIFT;
}

struct LaneTable {
    LaneEntry e[256];
};

// The lanes a kernel advances together, one block in each: states by
// block, four apiece, each in the low half of a 64-bit word; the blocks'
// input cursors (one past the next group to code: a step reads the 4
// bytes below and moves it down by 4); their output cursors (a step sheds
// 0 to 8 bytes below, and may write any of the 8 bytes below as it
// stands); their tables (tables[k] is block k's).
template <unsigned Blocks>
struct EncodeLanes {
    alignas(64) uint64_t x[4 * Blocks];
    const uint8_t* src[Blocks];
    uint8_t* p[Blocks];
    const LaneTable* tables;
};

constexpr unsigned ENC_AVX2_BLOCKS = 8;
constexpr unsigned ENC_AVX512_BLOCKS = 8;

// Advance every lane by `steps` groups of four, no check made: the caller
// has bounded steps by each lane's groups left, and every output cursor
// has the bytes below it that the block's coding may still shed, plus 8
// (o0_encode_start's capacity check and the 16 bytes of states still to
// come below the last group see to that). Defined only on x86-64, and only
// to be called where the CPU has the extension.
void o0_encode_kernel_avx2(EncodeLanes<ENC_AVX2_BLOCKS>& lanes, uint32_t steps);
void o0_encode_kernel_avx512(EncodeLanes<ENC_AVX512_BLOCKS>& lanes, uint32_t steps);

// The bytes a step sheds and how: for the counts c_k (0, 1 or 2) of
// bytes state k sheds, index c_k >= 1 in bit k and c_k == 2 in bit k + 4,
// the shuffle that places them (from the states' low 16 bits, state k's
// at bytes 2k and 2k + 1) in the order the scalar encoder leaves them,
// ending at byte 7, and how many they are (the index's bits set). pick[1]
// is pick[0] for the high half of a 128-bit shuffle, each pick 8 more.
// Indices where c_k == 2 without c_k >= 1 never occur.
struct ShedShuffle {
    uint8_t pick[2][256][8];
    uint8_t count[256];
};
extern const ShedShuffle SHED_SHUFFLE;

}  // namespace quarvel

#endif  // QUARVEL_ORDER0_ENCODE_LANES_H

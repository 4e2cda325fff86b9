// Order 0: one frequency table for the whole block. Byte j of the block is
// coded by state j mod 4; the encoder runs from the last byte to the first.
#include <algorithm>
#include <cstring>

#include "codec.h"
#include "order0_encode_lanes.h"
#include "order0_multi.h"
#include "rans_core.h"
#include "tables.h"

namespace quarvel {
namespace {

// Counts byte values in four sub-histograms, so that runs of one value do
// not serialise on a single counter. The sub-histograms count in 16 bits,
// 2 KiB together, and are added into the totals before any of them can
// overflow: each takes one byte in four, so at most 65535 of every
// COUNT_SPAN bytes. (Against 32-bit sub-histograms, 4 KiB: the batch
// encoder 1.01-1.04 times as fast, bench/NOTES.md.)
constexpr uint32_t COUNT_SPAN = 4 * 65535;

void count_bytes(const uint8_t* in, uint32_t n, uint32_t counts[256]) {
    uint16_t c[4][256];
    std::memset(counts, 0, 256 * sizeof counts[0]);
    uint32_t i = 0;
    while (i < n) {
        std::memset(c, 0, sizeof c);
        const uint32_t end = n - i > COUNT_SPAN ? i + COUNT_SPAN : n;
        for (; end - i >= 4; i += 4) {
            ++c[0][in[i]];
            ++c[1][in[i + 1]];
            ++c[2][in[i + 2]];
            ++c[3][in[i + 3]];
        }
        for (; i < end; ++i) ++c[0][in[i]];
        for (int v = 0; v < 256; ++v) counts[v] += uint32_t{c[0][v]} + c[1][v] + c[2][v] + c[3][v];
    }
}

// Scales counts of n >= 1 bytes to frequencies that total TABLE_TOTAL.
//
// scale / 2^31 is about 4096.5 / n; each frequency is floor(c * scale / 2^31),
// raised to 1 when it rounds to 0, and the most frequent value (the lowest on
// ties) absorbs the difference to 4095. When that would leave it below 1, it
// keeps its own share and the overshoot is taken from the largest
// frequencies instead.
void normalise(const uint32_t counts[256], uint32_t n, int32_t freq[256]) {
    const uint64_t scale = (uint64_t{1} << 43) / n + (uint32_t{1} << 30) / n;
    int32_t total = 0;
    uint32_t max_count = 0;
    int top = 0;
    for (int v = 0; v < 256; ++v) {
        const uint32_t c = counts[v];
        freq[v] = 0;
        if (c == 0) continue;
        if (c > max_count) {
            max_count = c;
            top = v;
        }
        uint32_t f = static_cast<uint32_t>((uint64_t{c} * scale) >> 31);
        if (f == 0) f = 1;
        freq[v] = static_cast<int32_t>(f);
        total += static_cast<int32_t>(f);
    }
    settle_total(freq, top, total);
}

// The decoder's view of the table: per slot its symbol, and its symbol's
// frequency with the slot's distance from the symbol's first slot.
struct SlotRecord {
    uint16_t freq;
    uint16_t bias;
};

struct DecodeTable {
    uint8_t sym[PROB_TOTAL];
    SlotRecord slot[PROB_TOTAL];
};

// A slot's symbol, frequency and bias, from either table the decoding loops
// take: the scalar decoder's records or the multi-block decoders' packed
// slots, which finish their blocks here.
inline uint32_t sym_of(const DecodeTable& t, uint32_t k) { return t.sym[k]; }
inline uint32_t freq_of(const DecodeTable& t, uint32_t k) { return t.slot[k].freq; }
inline uint32_t bias_of(const DecodeTable& t, uint32_t k) { return t.slot[k].bias; }
inline uint32_t sym_of(const PackedTable& t, uint32_t k) { return t.slot[k] & 0xFF; }
inline uint32_t freq_of(const PackedTable& t, uint32_t k) { return t.slot[k] >> PACKED_FREQ_SHIFT; }
inline uint32_t bias_of(const PackedTable& t, uint32_t k) {
    return (t.slot[k] >> PACKED_BIAS_SHIFT) & SLOT_MASK;
}

// The records of a symbol's slots [cum, cum + freq), given slot + cum. A
// loop of its own, so that g++ vectorises it: written inside the table
// reader's callback it stayed one record at a time, and short blocks spend
// most of their decoding time here (blocks of 1 KiB decoded 1.2 to 1.4
// times as fast once it was moved out).
void fill_records(SlotRecord* slot, uint32_t freq) {
    for (uint32_t j = 0; j < freq; ++j)
        slot[j] = SlotRecord{static_cast<uint16_t>(freq), static_cast<uint16_t>(j)};
}

// The block's variant: from the weight of its table, unless forced.
SecondByte choose_second(uint32_t pair_weight_sum, O0Second forced) {
    if (forced == O0Second::automatic) return second_byte_for(pair_weight_sum);
    return forced == O0Second::select ? SecondByte::select : SecondByte::branch;
}

// Codes the groups of four at in[0, body) backwards below p, state 3 of
// each first, from the states as they stand; returns the write position.
template <SecondByte Second>
uint8_t* code_groups(const uint8_t* in, uint32_t body, const EncodeEntry* enc, CoderState x[4], uint8_t* p) {
    CoderState x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    for (const uint8_t* src = in + body; src != in;) {
        src -= 4;
        const uint32_t group = load_u32le(src);
        enc_put<Second>(x3, p, enc[group >> 24]);
        enc_put<Second>(x2, p, enc[(group >> 16) & 0xFF]);
        enc_put<Second>(x1, p, enc[(group >> 8) & 0xFF]);
        enc_put<Second>(x0, p, enc[group & 0xFF]);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3;
    return p;
}

// Codes the tail of a block of n bytes, its last n % 4, into the states
// from STATE_LOW below p: state tail - 1 down to 0. Returns the write
// position.
template <SecondByte Second>
uint8_t* code_tail(const uint8_t* in, uint32_t n, const EncodeEntry* enc, CoderState x[4], uint8_t* p) {
    CoderState x0 = STATE_LOW, x1 = STATE_LOW, x2 = STATE_LOW, x3 = STATE_LOW;
    const uint32_t tail = n & 3;
    const uint32_t body = n - tail;
    switch (tail) {
        case 3: enc_put<Second>(x2, p, enc[in[body + 2]]); [[fallthrough]];
        case 2: enc_put<Second>(x1, p, enc[in[body + 1]]); [[fallthrough]];
        case 1: enc_put<Second>(x0, p, enc[in[body]]); [[fallthrough]];
        default: break;
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3;
    return p;
}

// Decodes symbols i to n of a block into out with the table t, the states
// and stream as they stand at symbol i (a multiple of 4 within the block's
// whole steps: 0 from decode_block, further on where a multi-block decoder
// hands a block back), the coded bytes ending at end. Returns where the
// stream ended, or null when it runs out or the states do not end at
// STATE_LOW.
template <SecondByte Second, class Table>
const uint8_t* decode_rest(const Table& t, CoderState x0, CoderState x1, CoderState x2, CoderState x3,
                           const uint8_t* p, const uint8_t* end, uint8_t* out, uint32_t n, uint32_t i) {
    const uint32_t tail = n & 3;
    const uint32_t body = n - tail;

    // Fast loop: while two whole steps' worst case of input remains, the
    // renormalisations read without checks. The bound compares what is
    // left: i + 8 would wrap to 0 for a raw_length of 2^32 - 8 or more.
    auto step = [&](uint32_t at) QUARVEL_INLINE {
        const uint32_t k0 = dec_slot(x0), k1 = dec_slot(x1), k2 = dec_slot(x2), k3 = dec_slot(x3);
        out[at] = static_cast<uint8_t>(sym_of(t, k0));
        out[at + 1] = static_cast<uint8_t>(sym_of(t, k1));
        out[at + 2] = static_cast<uint8_t>(sym_of(t, k2));
        out[at + 3] = static_cast<uint8_t>(sym_of(t, k3));
        dec_advance_slot<Second>(x0, p, freq_of(t, k0), bias_of(t, k0));
        dec_advance_slot<Second>(x1, p, freq_of(t, k1), bias_of(t, k1));
        dec_advance_slot<Second>(x2, p, freq_of(t, k2), bias_of(t, k2));
        dec_advance_slot<Second>(x3, p, freq_of(t, k3), bias_of(t, k3));
    };
    for (; body - i >= 8 && static_cast<size_t>(end - p) >= 2 * MAX_BYTES_PER_STEP; i += 8) {
        step(i);
        step(i + 4);
    }
    // Careful loop: the remaining steps, every byte checked. Highly
    // compressible blocks spend most of their symbols here, since their
    // whole stream is shorter than the fast loop's margin.
    auto checked = [&](CoderState& x, uint32_t at) QUARVEL_INLINE {
        const uint32_t k = dec_slot(x);
        out[at] = static_cast<uint8_t>(sym_of(t, k));
        return dec_advance_slot_checked(x, p, end, freq_of(t, k), bias_of(t, k));
    };
    for (; i < body; i += 4)
        if (!checked(x0, i) || !checked(x1, i + 1) || !checked(x2, i + 2) || !checked(x3, i + 3))
            return nullptr;
    // The tail states, advanced too: their bytes close the block.
    if ((tail > 0 && !checked(x0, i)) || (tail > 1 && !checked(x1, i + 1)) ||
        (tail > 2 && !checked(x2, i + 2)))
        return nullptr;

    // Every encoder starts its states at STATE_LOW, so a complete and
    // undamaged block brings all four back there.
    if ((x0 ^ STATE_LOW) | (x1 ^ STATE_LOW) | (x2 ^ STATE_LOW) | (x3 ^ STATE_LOW))
        return nullptr;
    return p;
}

// Decodes the n bytes of a block from the states at p, as decode_rest.
//
// REQUIRES: 16 readable bytes at p.
template <SecondByte Second, class Table>
const uint8_t* decode_block(const Table& t, const uint8_t* p, const uint8_t* end, uint8_t* out,
                            uint32_t n) {
    const CoderState x0 = dec_read_state(p);
    const CoderState x1 = dec_read_state(p);
    const CoderState x2 = dec_read_state(p);
    const CoderState x3 = dec_read_state(p);
    return decode_rest<Second>(t, x0, x1, x2, x3, p, end, out, n, 0);
}

// The packed slots of a symbol v owning [cum, cum + freq), given slot +
// cum: a loop of its own, like fill_records, so that it vectorises.
void fill_packed(PackedSlot* slot, uint32_t v, uint32_t freq) {
    const PackedSlot first = pack_slot(v, freq, 0);
    for (uint32_t j = 0; j < freq; ++j) slot[j] = first + (j << PACKED_BIAS_SHIFT);
}

}  // namespace

namespace {

// o0_encode_start, with compress_O0_with's seams.
Status o0_encode_start_with(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, O0EncodeProgress* b,
                            O0Second forced, const BetweenPasses* between) {
    if (n > MAX_INPUT) return Status::input_too_large;
    if (cap < compress_bound_O0(n)) return Status::output_too_small;

    int32_t freq[256];
    if (n == 0) {
        // An empty block still needs a table the decoder accepts: value 0
        // with the whole range. No symbol is coded, the states stay low.
        std::memset(freq, 0, sizeof freq);
        freq[0] = static_cast<int32_t>(TABLE_TOTAL);
    } else {
        uint32_t counts[256];
        count_bytes(in, n, counts);
        normalise(counts, n, freq);
    }

    // Every value has an entry, the ones the table leaves out the absent
    // symbol's: should the input change before it is coded, every step is
    // still a valid one, and the coded part keeps within coded_bound(n),
    // which the capacity checked above leaves behind the largest table.
    EncodeEntry* const enc = b->enc;
    std::fill(enc, enc + 256, absent_entry<EncodeEntry>());
    uint32_t pair_weight_sum = 0;
    b->table_end = write_o0_table(out + HEADER_SIZE, freq, MemberBits(freq),
                                  [&](unsigned v, uint32_t cum, uint32_t f) {
                                      enc[v] = enc_entry_init(cum, f);
                                      pair_weight_sum += pair_weight(f);
                                  });

    if (between != nullptr) between->call(between->context);
    b->second = choose_second(pair_weight_sum, forced);
    b->in = in;
    b->n = n;
    b->body_left = n - (n & 3);
    b->p = b->second == SecondByte::select ? code_tail<SecondByte::select>(in, n, enc, b->x, out + cap)
                                           : code_tail<SecondByte::branch>(in, n, enc, b->x, out + cap);
    return Status::ok;
}

}  // namespace

Status o0_encode_start(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, O0EncodeProgress* b) {
    return o0_encode_start_with(in, n, out, cap, b, O0Second::automatic, nullptr);
}

Status o0_encode_finish(O0EncodeProgress& b, uint8_t* out, size_t cap, uint32_t* out_len) {
    uint8_t* p = b.second == SecondByte::select
                     ? code_groups<SecondByte::select>(b.in, b.body_left, b.enc, b.x, b.p)
                     : code_groups<SecondByte::branch>(b.in, b.body_left, b.enc, b.x, b.p);
    b.body_left = 0;
    p = enc_flush_states(b.x[0], b.x[1], b.x[2], b.x[3], p);
    return finish_block(out, cap, b.table_end, p, b.n, out_len);
}

Status compress_O0_with(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len,
                        O0Second forced, const BetweenPasses* between) {
    O0EncodeProgress b;
    const Status s = o0_encode_start_with(in, n, out, cap, &b, forced, between);
    if (s != Status::ok) return s;
    return o0_encode_finish(b, out, cap, out_len);
}

Status compress_O0(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len) {
    return compress_O0_with(in, n, out, cap, out_len, O0Second::automatic, nullptr);
}

Status block_raw_length(const uint8_t* in, uint32_t in_size, uint32_t* raw_length) {
    if (in_size < HEADER_SIZE) return Status::corrupt;
    *raw_length = load_u32le(in);
    return Status::ok;
}

Status decompress_O0_with(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                          uint32_t* out_len, O0Second forced, uint32_t* block_len) {
    if (in_size < HEADER_SIZE) return Status::corrupt;
    const uint32_t n = load_u32le(in);
    if (n > out_cap) return Status::output_too_small;
    const uint8_t* const end = in + in_size;

    // Read the table; its reader refuses any total above 4095 before a slot
    // is filled past it. Each slot gets its own record, so that one lookup
    // gives all a decoding step needs. Unassigned slots keep frequency 0: no
    // read is undefined, and a state that selects one collapses, which the
    // final check refuses.
    DecodeTable t;
    uint32_t total = 0, pair_weight_sum = 0;
    const uint8_t* p =
        read_o0_table(in + HEADER_SIZE, end, [&](unsigned v, uint32_t cum, uint32_t f) {
            std::memset(t.sym + cum, static_cast<int>(v), f);
            fill_records(t.slot + cum, f);
            total = cum + f;
            pair_weight_sum += pair_weight(f);
        });
    if (p == nullptr) return Status::corrupt;
    std::memset(t.sym + total, 0, PROB_TOTAL - total);
    std::memset(t.slot + total, 0, (PROB_TOTAL - total) * sizeof(SlotRecord));

    if (static_cast<size_t>(end - p) < STATES_SIZE) return Status::corrupt;
    const SecondByte second = choose_second(pair_weight_sum, forced);
    p = second == SecondByte::select ? decode_block<SecondByte::select>(t, p, end, out, n)
                                     : decode_block<SecondByte::branch>(t, p, end, out, n);
    return decoded(in, p, n, out_len, block_len);
}

Status decompress_O0(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                     uint32_t* out_len, uint32_t* block_len) {
    return decompress_O0_with(in, in_size, out, out_cap, out_len, O0Second::automatic, block_len);
}

Status o0_start(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap, PackedTable* t,
                O0Progress* b) {
    if (in_size < HEADER_SIZE) return Status::corrupt;
    const uint32_t n = load_u32le(in);
    if (n > out_cap) return Status::output_too_small;
    const uint8_t* const end = in + in_size;

    // The table as decompress_O0_with reads it, into packed slots.
    uint32_t total = 0, pair_weight_sum = 0;
    const uint8_t* p =
        read_o0_table(in + HEADER_SIZE, end, [&](unsigned v, uint32_t cum, uint32_t f) {
            fill_packed(t->slot + cum, v, f);
            total = cum + f;
            pair_weight_sum += pair_weight(f);
        });
    if (p == nullptr) return Status::corrupt;
    std::memset(t->slot + total, 0, (PROB_TOTAL - total) * sizeof(PackedSlot));

    if (static_cast<size_t>(end - p) < STATES_SIZE) return Status::corrupt;
    for (CoderState& x : b->x) x = dec_read_state(p);
    b->p = p;
    b->begin = in;
    b->end = end;
    b->out = out;
    b->n = n;
    b->i = 0;
    b->second = choose_second(pair_weight_sum, O0Second::automatic);
    return Status::ok;
}

Status o0_finish(const PackedTable& t, const O0Progress& b, uint32_t* out_len, uint32_t* block_len) {
    const uint8_t* const p =
        b.second == SecondByte::select
            ? decode_rest<SecondByte::select>(t, b.x[0], b.x[1], b.x[2], b.x[3], b.p, b.end, b.out, b.n, b.i)
            : decode_rest<SecondByte::branch>(t, b.x[0], b.x[1], b.x[2], b.x[3], b.p, b.end, b.out, b.n, b.i);
    return decoded(b.begin, p, b.n, out_len, block_len);
}

}  // namespace quarvel

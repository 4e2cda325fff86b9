// The rANS coding core shared by both models: constants, the coder state,
// the per-symbol records, the inline steps that code one symbol and the
// rules of the output buffer. The tables a block carries are in tables.h.
//
// A compressed block is laid out as
//
//   offset 0      raw_length, u32 little-endian: bytes of the uncompressed block
//   offset 4      the frequency table, ending with its 0 terminator
//   offset H      the four final encoder states, state 0 first, u32 LE each
//   offset H+16   the byte stream, read upward by the decoder
//
// The encoder codes backwards and sheds bytes downward from the end of its
// buffer; the decoder reads the same bytes upward and produces the symbols
// first to last.
#ifndef QUARVEL_RANS_CORE_H
#define QUARVEL_RANS_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Forces inlining of the small steps of the hot loops; compilers otherwise
// leave a lambda of a loop body as a call now and then.
#if defined(__GNUC__)
#define QUARVEL_INLINE __attribute__((always_inline))
#else
#define QUARVEL_INLINE
#endif

namespace quarvel {

// ---------------------------------------------------------------------------
// Constants

constexpr uint32_t PROB_BITS = 12;
constexpr uint32_t PROB_TOTAL = 1u << PROB_BITS;  // the coder's scale
constexpr uint32_t SLOT_MASK = PROB_TOTAL - 1;
constexpr uint32_t STATE_LOW = 1u << 23;          // lower bound of a normalised state

// The tables the encoders build total one less than the scale: slot 4095
// belongs to no symbol.
constexpr uint32_t TABLE_TOTAL = PROB_TOTAL - 1;

constexpr size_t HEADER_SIZE = 4;   // raw_length
constexpr size_t STATES_SIZE = 16;  // four u32 states

// Longest input the compressors take: 1.05 * n must stay below 2^31.
constexpr uint32_t MAX_INPUT = 2045222521u;

// A state lies in [STATE_LOW, 2^31) between two symbols.
using CoderState = uint32_t;

// ---------------------------------------------------------------------------
// Little-endian loads and stores, byte by byte: free of alignment and
// byte-order assumptions, and compiled to a single move on x86-64.

inline uint32_t load_u32le(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_u32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---------------------------------------------------------------------------
// Encoder records and steps

// The high 64 bits of a * b from 32-bit halves, for compilers without a
// 128-bit integer.
inline uint64_t mul_high_by_halves(uint64_t a, uint64_t b) {
    const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi;
    const uint64_t mid = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + (lo_hi & 0xFFFFFFFFu);
    return a_hi * b_hi + (hi_lo >> 32) + (lo_hi >> 32) + (mid >> 32);
}

// The high 64 bits of a * b: one multiply on 64-bit targets. (__extension__
// marks the 128-bit type as the compiler's own, which ISO C++ lacks.)
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Uint128;
#endif

// WebAssembly has no 64 x 64 -> 128 multiply: there the 128-bit product is
// a library call (__multi3), and the four 32-bit products are faster. The
// result is the same either way.
inline uint64_t mul_high(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__) && !defined(__wasm__)
    return static_cast<uint64_t>((static_cast<Uint128>(a) * b) >> 64);
#else
    return mul_high_by_halves(a, b);
#endif
}

// Everything enc_put needs for one symbol, precomputed once per table entry
// so that coding divides by nothing. Two forms of the same 16 bytes, which
// differ in how they divide the state by freq; each model uses the one its
// coding loop runs faster with: the wide form's 64-bit multiply takes fixed
// registers, which suit one loop's register use and not the other's.
//
// Both serve x below 2^31, and freq 1 through the same path: its quotient
// comes out as x - 1, and the offset cum + 4095 turns x + offset + 4095 *
// (x - 1) into exactly 4096 * x + cum.
//
// EncodeEntry: a 32-bit reciprocal and a shift. recip = ceil(2^(31+s) /
// freq) with s = ceil(log2 freq), and (x * recip) >> (31 + s) equals
// floor(x / freq) for every x below freq << 19.
struct EncodeEntry {
    uint32_t limit;        // a state at or above this sheds bytes first: freq << 19
    uint32_t recip;        // fixed-point reciprocal of freq; 0xFFFFFFFF for freq 1
    uint32_t offset;       // cum; cum + 4095 for freq 1
    uint16_t compl_freq;   // PROB_TOTAL - freq
    uint16_t recip_shift;  // shift of the 64-bit product state * recip, 32..43

    static constexpr EncodeEntry of_freq(uint32_t freq) {
        uint32_t s = 1;
        while ((1u << s) < freq) ++s;
        EncodeEntry e{};
        e.limit = freq << 19;  // ((STATE_LOW >> PROB_BITS) << 8) * freq
        e.recip = freq < 2 ? 0xFFFFFFFFu
                           : static_cast<uint32_t>(((uint64_t{1} << (31 + s)) + freq - 1) / freq);
        e.offset = freq < 2 ? TABLE_TOTAL : 0;
        e.compl_freq = static_cast<uint16_t>(PROB_TOTAL - freq);
        e.recip_shift = static_cast<uint16_t>(freq < 2 ? 32 : 31 + s);
        return e;
    }
    uint32_t quotient(CoderState x) const {
        return static_cast<uint32_t>((uint64_t{x} * recip) >> recip_shift);
    }
};

// WideEncodeEntry: a 64-bit reciprocal, no shift. recip = ceil(2^64 /
// freq) = 2^64 / freq + d with 0 <= d < 1, and the high half of x * recip
// is floor(x / freq) for every x below 2^31: the error x * d / 2^64 stays
// below 2^-33, less than the 1 / freq >= 2^-12 between x / freq and the
// next integer.
struct WideEncodeEntry {
    uint64_t recip;       // 2^64 - 1 for freq 1
    uint32_t limit;       // as in EncodeEntry
    uint16_t offset;      // cum; cum + 4095 for freq 1: at most 8190
    uint16_t compl_freq;  // PROB_TOTAL - freq

    static constexpr WideEncodeEntry of_freq(uint32_t freq) {
        WideEncodeEntry e{};
        // ceil(2^64 / freq) = floor((2^64 - 1) / freq) + 1 for freq >= 2.
        e.recip = freq < 2 ? ~uint64_t{0} : ~uint64_t{0} / freq + 1;
        e.limit = freq << 19;
        e.offset = static_cast<uint16_t>(freq < 2 ? TABLE_TOTAL : 0);
        e.compl_freq = static_cast<uint16_t>(PROB_TOTAL - freq);
        return e;
    }
    uint32_t quotient(CoderState x) const { return static_cast<uint32_t>(mul_high(x, recip)); }
};

// The entry of every frequency at cum 0, for enc_entry_init: a symbol's
// entry is its frequency's with cum added to the offset. Compile-time
// tables, so that building the up to 65536 entries of an order-1 table
// divides by nothing and copies 16 bytes an entry.
template <class Entry>
struct EntryTable {
    Entry of[PROB_TOTAL + 1];
};

// The entry of a symbol its table leaves out: frequency 1 in slot 4095,
// which no table assigns (see TABLE_TOTAL). Coding from a table of the
// same input never meets one; an input that changed after it was counted
// can, and then such a symbol is a valid step of 12 bits like any of
// frequency 1, so that coded_bound holds whatever bytes the coding pass
// reads. The decoders find no symbol in that slot and refuse the block.
template <class Entry>
constexpr Entry absent_entry() {
    Entry e = Entry::of_freq(1);
    e.offset = static_cast<decltype(e.offset)>(e.offset + TABLE_TOTAL);
    return e;
}

// of[0] is the absent symbol's entry: a table's frequency 0 then gives a
// harmless entry through enc_entry_init(0, 0) as well.
template <class Entry>
constexpr EntryTable<Entry> make_entries() {
    EntryTable<Entry> t{};
    t.of[0] = absent_entry<Entry>();
    for (uint32_t freq = 1; freq <= PROB_TOTAL; ++freq) t.of[freq] = Entry::of_freq(freq);
    return t;
}

template <class Entry>
inline constexpr EntryTable<Entry> ENTRY_OF_FREQ = make_entries<Entry>();

// Builds the entry of a symbol owning slots [cum, cum + freq), freq in
// 1..4096; freq 0 with cum 0 gives absent_entry().
template <class Entry = EncodeEntry>
inline Entry enc_entry_init(uint32_t cum, uint32_t freq) {
    Entry e = ENTRY_OF_FREQ<Entry>.of[freq];
    e.offset = static_cast<decltype(e.offset)>(e.offset + cum);
    return e;
}

// How a coding loop handles the second byte of a renormalisation, needed
// only around a symbol of frequency below 16. Text meets one in about a
// hundred symbols, machine code (many byte values of frequency 1 to 8) in
// about twenty: a branch there costs little on the first, and on the
// second mispredicts often enough to cost a sixth of the speed. The coding
// loops take the variant as a template parameter and choose it per block
// (see PAIR_SHARE_SELECT); both code and decode exactly the same bytes.
//
// - branch: the first byte branch-free, the second a rarely taken branch;
//   the shortest path for blocks that seldom need it.
// - select: both bytes branch-free, the pointer moved by 0, 1 or 2 with
//   conditional moves; a few instructions more per symbol, and no branch.
enum class SecondByte { branch, select };

// Codes one symbol into state x, shedding 0, 1 or 2 bytes below p (low
// byte first, at the higher address). The result is
// floor(x / freq) * 4096 + x mod freq + cum, computed without a division.
//
// The first byte is shed branch-free: it is stored below p in any case and
// p moves down only when the state is at or above the limit. The second is
// a rarely taken branch (SecondByte::branch) or stored below that in any
// case too (SecondByte::select), p moving down a second time when the state
// shifted by a byte is still at or above the limit.
//
// REQUIRES: x in [STATE_LOW, 2^31); at least 2 writable bytes below p, and
// both may be overwritten even when nothing is shed.
template <SecondByte Second = SecondByte::branch, class Entry>
inline void enc_put(CoderState& x, uint8_t*& p, const Entry& e) {
    p[-1] = static_cast<uint8_t>(x);
    const CoderState shifted = x >> 8;
    if constexpr (Second == SecondByte::select) {
        p[-2] = static_cast<uint8_t>(shifted);
        const CoderState twice = x >> 16;
#if defined(__x86_64__) && defined(__GNUC__)
        // x >> 8 at or above the limit implies x at or above it, so the
        // second move and carry can only follow the first.
        __asm__("cmpl %[limit], %[x]\n\t"
                "cmovael %[shifted], %[x]\n\t"
                "adcq $-1, %[p]\n\t"
                "cmpl %[limit], %[shifted]\n\t"
                "cmovael %[twice], %[x]\n\t"
                "adcq $-1, %[p]"
                : [x] "+&r"(x), [p] "+&r"(p)
                : [shifted] "r"(shifted), [twice] "r"(twice), [limit] "r"(e.limit)
                : "cc");
#else
        const uint32_t one = x >= e.limit, two = shifted >= e.limit;
        x = two ? twice : one ? shifted : x;
        p -= one + two;
#endif
    } else {
#if defined(__x86_64__) && defined(__GNUC__)
        // Compilers turn a select here into a branch that mispredicts on
        // about every other symbol: compare, move when not below, and
        // p - 1 + carry.
        __asm__("cmpl %[limit], %[x]\n\t"
                "cmovael %[shifted], %[x]\n\t"
                "adcq $-1, %[p]"
                : [x] "+r"(x), [p] "+r"(p)
                : [shifted] "r"(shifted), [limit] "r"(e.limit)
                : "cc");
#else
        const uint32_t take = x >= e.limit;
        const uint32_t mask = 0u - take;
        x = (shifted & mask) | (x & ~mask);
        p -= take;
#endif
        if (__builtin_expect(x >= e.limit, 0)) {
            *--p = static_cast<uint8_t>(x);
            x >>= 8;
        }
    }
    const uint32_t q = e.quotient(x);
    x = x + e.offset + uint32_t{e.compl_freq} * q;
}

// How often a block's symbols need a second byte, estimated from its
// table alone, so that encoder and decoder can choose a SecondByte variant
// without looking at the data. A state about to code a symbol of frequency
// f sheds two bytes when it is at or above f << 27; states spread about
// evenly over the eight octaves of [2^23, 2^31), so that happens with a
// chance of (4 - log2 f) / 8 for f below 16, and never above. A symbol's
// weight is its share of the slots times that chance, in units of
// 2^-20: round(32 f (4 - log2 f)). The weights of a table sum to its
// expected share of two-byte symbols, times 2^20.
constexpr uint16_t PAIR_WEIGHT[16] = {0,   128, 192, 232, 256, 268, 272, 267,
                                      256, 239, 217, 190, 159, 125, 86,  45};

inline uint32_t pair_weight(uint32_t freq) { return freq < 16 ? PAIR_WEIGHT[freq] : 0; }

// From this weight on, an estimated 2.1 % of the symbols needing two
// bytes, SecondByte::select codes faster than a branch; below it, the
// branch's shorter path wins. The branch costs in proportion to the share
// of two-byte symbols, select a fixed few instructions a symbol, and the
// two break even near 2 %. (bench/NOTES.md has the measurements, and why
// they take data coded once: the same bytes coded over and over teach the
// processor where the branch goes.)
constexpr uint32_t PAIR_SHARE_SELECT = 22000;

inline SecondByte second_byte_for(uint32_t weight) {
    return weight >= PAIR_SHARE_SELECT ? SecondByte::select : SecondByte::branch;
}

// Writes the state as u32 little-endian into the 4 bytes below p.
inline void enc_flush(CoderState x, uint8_t*& p) {
    p -= 4;
    store_u32le(p, x);
}

// Ends a block's coding: the four states below p, state 0 first in memory,
// where the decoder reads them. Returns the final write position.
inline uint8_t* enc_flush_states(CoderState x0, CoderState x1, CoderState x2, CoderState x3,
                                 uint8_t* p) {
    enc_flush(x3, p);
    enc_flush(x2, p);
    enc_flush(x1, p);
    enc_flush(x0, p);
    return p;
}

// ---------------------------------------------------------------------------
// Decoder records and steps

struct DecodeEntry {
    uint16_t cum;
    uint16_t freq;
};

// Slot to symbol: entry s holds the symbol whose range [cum, cum + freq)
// contains s.
struct SlotTable {
    uint8_t sym[PROB_TOTAL];
};

inline DecodeEntry dec_entry_init(uint32_t cum, uint32_t freq) {
    return DecodeEntry{static_cast<uint16_t>(cum), static_cast<uint16_t>(freq)};
}

// REQUIRES: 4 readable bytes at p.
inline CoderState dec_read_state(const uint8_t*& p) {
    CoderState x = load_u32le(p);
    p += 4;
    return x;
}

inline uint32_t dec_slot(CoderState x) { return x & SLOT_MASK; }

// Takes in the bytes the encoder shed for the symbol just decoded: while
// the state is below STATE_LOW, shift it up by a byte from the stream. A
// well-formed stream needs at most two; a damaged one that would ask for
// more only yields a wrong state, which the decoders' final check catches,
// so two bounded steps suffice and nothing can loop.
//
// The first step, taken by about every other symbol of typical data, is
// branch-free (a conditional move and an add); the second, needed only after
// a symbol of frequency below 16, is a rarely taken branch
// (SecondByte::branch) or branch-free as well (SecondByte::select: both
// bytes read in any case, the state below 2^15 exactly when it needs two).
//
// REQUIRES: 2 readable bytes at p.
template <SecondByte Second = SecondByte::branch>
inline void dec_renorm(CoderState& x, const uint8_t*& p) {
    if constexpr (Second == SecondByte::select) {
        constexpr CoderState TWO_BYTES_BELOW = STATE_LOW >> 8;
#if defined(__x86_64__) && defined(__GNUC__)
        // Both compares are on x as it came, into a copy: the carries that
        // move p then wait on nothing but x.
        const CoderState shifted = (x << 8) | p[0];
        const CoderState twice = (shifted << 8) | p[1];
        CoderState r = x;
        __asm__("cmpl %[low], %[x]\n\t"
                "cmovbl %[shifted], %[r]\n\t"
                "adcq $0, %[p]\n\t"
                "cmpl %[low2], %[x]\n\t"
                "cmovbl %[twice], %[r]\n\t"
                "adcq $0, %[p]"
                : [r] "+&r"(r), [p] "+&r"(p)
                : [x] "r"(x), [shifted] "r"(shifted), [twice] "r"(twice), [low] "i"(STATE_LOW),
                  [low2] "i"(TWO_BYTES_BELOW)
                : "cc");
        x = r;
#else
        const CoderState shifted = (x << 8) | p[0];
        const CoderState twice = (shifted << 8) | p[1];
        const uint32_t one = x < STATE_LOW, two = x < TWO_BYTES_BELOW;
        x = two ? twice : one ? shifted : x;
        p += one + two;
#endif
    } else {
        const CoderState shifted = (x << 8) | p[0];
#if defined(__x86_64__) && defined(__GNUC__)
        // Compilers turn a select here into a branch that mispredicts on
        // about every other symbol: compare, move on carry, add the carry
        // to p.
        __asm__("cmpl %[low], %[x]\n\t"
                "cmovbl %[shifted], %[x]\n\t"
                "adcq $0, %[p]"
                : [x] "+r"(x), [p] "+r"(p)
                : [shifted] "r"(shifted), [low] "i"(STATE_LOW)
                : "cc");
#else
        const uint32_t take = x < STATE_LOW;
        const uint32_t mask = 0u - take;
        x = (shifted & mask) | (x & ~mask);
        p += take;
#endif
        if (__builtin_expect(x < STATE_LOW, 0)) x = (x << 8) | *p++;
    }
}

// The state before the symbol was coded, enc_put's arithmetic undone
// without its renormalisation: bias is the state's slot minus the symbol's
// cum, so that the result is freq * (x >> 12) + slot - cum. Unsigned
// arithmetic throughout: garbage states wrap, they never overflow. Every
// decoding step below goes through here.
inline CoderState dec_unput(CoderState x, uint32_t freq, uint32_t bias) {
    return freq * (x >> PROB_BITS) + bias;
}

// Undoes one enc_put: the state before the symbol was coded, then the bytes
// the encoder shed, taken in again.
//
// REQUIRES: 2 readable bytes at p.
template <SecondByte Second = SecondByte::branch>
inline void dec_advance(CoderState& x, const uint8_t*& p, uint32_t cum, uint32_t freq) {
    x = dec_unput(x, freq, dec_slot(x) - cum);
    dec_renorm<Second>(x, p);
}

// The same step from a slot's own record, which holds freq and bias.
template <SecondByte Second = SecondByte::branch>
inline void dec_advance_slot(CoderState& x, const uint8_t*& p, uint32_t freq, uint32_t bias) {
    x = dec_unput(x, freq, bias);
    dec_renorm<Second>(x, p);
}

// dec_renorm for the careful end of a stream: every byte taken in is
// checked against end. Returns false when the stream runs out.
inline bool dec_renorm_checked(CoderState& x, const uint8_t*& p, const uint8_t* end) {
    for (int i = 0; i < 2 && x < STATE_LOW; ++i) {
        if (p == end) return false;
        x = (x << 8) | *p++;
    }
    return true;
}

// dec_advance and dec_advance_slot for the careful end of a stream: every
// byte taken in is checked against end. Return false when the stream runs
// out.
inline bool dec_advance_checked(CoderState& x, const uint8_t*& p, const uint8_t* end, uint32_t cum,
                                uint32_t freq) {
    x = dec_unput(x, freq, dec_slot(x) - cum);
    return dec_renorm_checked(x, p, end);
}

inline bool dec_advance_slot_checked(CoderState& x, const uint8_t*& p, const uint8_t* end,
                                     uint32_t freq, uint32_t bias) {
    x = dec_unput(x, freq, bias);
    return dec_renorm_checked(x, p, end);
}

// Bytes one dec_advance may take in, and one step of four states.
constexpr size_t MAX_BYTES_PER_SYMBOL = 2;
constexpr size_t MAX_BYTES_PER_STEP = 4 * MAX_BYTES_PER_SYMBOL;

// ---------------------------------------------------------------------------
// Normalisation shared by both models

// Brings a table whose sum overshoots target back to target when its most
// frequent symbol cannot give the difference up: one unit at a time from the
// currently largest frequency (the lowest value on ties), which costs the
// least compression. Every present symbol keeps at least 1. Only tables in
// which many rare symbols were raised to 1 get here, so the overshoot is at
// most about one unit per present symbol.
//
// REQUIRES: sum(freq) > target > number of present symbols.
inline void remove_overshoot(int32_t* freq, int32_t sum, int32_t target) {
    while (sum > target) {
        int top = 0;
        for (int v = 1; v < 256; ++v)
            if (freq[v] > freq[top]) top = v;
        --freq[top];
        --sum;
    }
}

// The last step of both models' normalisation: the difference between
// sum, the frequencies' total, and TABLE_TOTAL goes to the most frequent
// symbol top; when that would leave it below 1, it keeps its own share and
// the overshoot is taken from the largest frequencies instead.
inline void settle_total(int32_t* freq, int32_t top, int32_t sum) {
    const int32_t adjust = static_cast<int32_t>(TABLE_TOTAL) - sum;
    if (freq[top] + adjust >= 1)
        freq[top] += adjust;
    else
        remove_overshoot(freq, sum, static_cast<int32_t>(TABLE_TOTAL));
}

// ---------------------------------------------------------------------------
// Output buffer

// Size of a compressor's output buffer for n input bytes:
// 198151 (3 * 257 * 257 + 4) plus floor(1.05 * n).
inline size_t output_capacity(uint32_t n) {
    return 198151 + static_cast<size_t>(static_cast<int32_t>(1.05 * n));
}

// Worst case of the coded part (states and stream) for n symbols. Every
// symbol has a frequency of at least 1 of 4096, so coding it multiplies the
// state by at most 4096 / freq * (1 + 2^-11): 12 bits and a rounding loss
// below 0.0008 bits. Four states start at 2^23 and end below 2^31 in 16
// bytes, so the stream takes at most 1.5001 * n + 12 bytes; n / 4096 covers
// the 0.0001 * n and 32 the constant.
inline size_t coded_bound(uint64_t n) {
    return STATES_SIZE + n + n / 2 + n / 4096 + 32;
}

}  // namespace quarvel

#endif  // QUARVEL_RANS_CORE_H

// The order-0 kernel in AVX-512 (F, BW, VL): eight blocks advanced
// together, four to a 512-bit register, each block's four states in one
// 128-bit lane. Compiled for the extension function by function, so that
// the rest of the library needs no flag; called only when the CPU has it.
#include "order0_multi.h"

#if defined(__x86_64__) && defined(__GNUC__)

// g++ 12's AVX-512 intrinsics start some results from a self-initialised
// "undefined" register, which its own -Wmaybe-uninitialized then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#define QUARVEL_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))
#define QUARVEL_AVX512_INLINE QUARVEL_AVX512_TARGET __attribute__((always_inline)) inline

namespace quarvel {
namespace {

constexpr unsigned GROUPS = AVX512_BLOCKS / 4;

// Four blocks in one register: their states, and the symbols of up to
// four steps, block j's in lane j, step s's in its dword s; and their
// stream cursors.
struct Group {
    __m512i x;
    __m512i syms;
    const uint8_t* cur[4];
};

// The 8-byte windows of four blocks' streams, block j's in the low half
// of lane j.
QUARVEL_AVX512_INLINE __m512i load_windows(const uint8_t* const* cur) {
    const __m128i w0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur[0]));
    const __m128i w1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur[1]));
    const __m128i w2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur[2]));
    const __m128i w3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur[3]));
    const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(w0), w1, 1);
    const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(w2), w3, 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// One step of group g: four symbols of each of its four blocks, the
// step's symbols placed at dword S of their lanes.
template <unsigned S>
QUARVEL_AVX512_INLINE void step(Group& g, const PackedSlot* tables) {
    const __m512i slot_mask = _mm512_set1_epi32(SLOT_MASK);
    constexpr int T = static_cast<int>(PROB_TOTAL);

    const __m512i window = load_windows(g.cur);

    // Lane j reads the table of the group's block j: the slot or'd with
    // j * PROB_TOTAL (the slot is below PROB_TOTAL, so or is add), in one
    // instruction (ternary logic 0xEA: a & b | c).
    const __m512i base = _mm512_set_epi32(3 * T, 3 * T, 3 * T, 3 * T, 2 * T, 2 * T, 2 * T, 2 * T, T, T, T, T, 0, 0,
                                          0, 0);
    const __m512i idx = _mm512_ternarylogic_epi32(g.x, slot_mask, base, 0xEA);
    const __m512i e = _mm512_i32gather_epi32(idx, tables, 4);

    // The symbols: the low byte of each entry, to dword S of the lane.
    constexpr char Z = -1;
    const __m512i place = _mm512_broadcast_i32x4(_mm_setr_epi8(
        S == 0 ? 0 : Z, S == 0 ? 4 : Z, S == 0 ? 8 : Z, S == 0 ? 12 : Z, S == 1 ? 0 : Z, S == 1 ? 4 : Z,
        S == 1 ? 8 : Z, S == 1 ? 12 : Z, S == 2 ? 0 : Z, S == 2 ? 4 : Z, S == 2 ? 8 : Z, S == 2 ? 12 : Z,
        S == 3 ? 0 : Z, S == 3 ? 4 : Z, S == 3 ? 8 : Z, S == 3 ? 12 : Z));
    const __m512i sym = _mm512_shuffle_epi8(e, place);
    g.syms = S == 0 ? sym : _mm512_or_si512(g.syms, sym);

    // freq * (x >> 12) + bias, wrapping as the scalar step does.
    const __m512i freq = _mm512_srli_epi32(e, PACKED_FREQ_SHIFT);
    const __m512i bias = _mm512_and_si512(_mm512_srli_epi32(e, PACKED_BIAS_SHIFT), slot_mask);
    __m512i x = _mm512_add_epi32(_mm512_mullo_epi32(freq, _mm512_srli_epi32(g.x, PROB_BITS)), bias);

    // Bytes each state takes in: one below 2^23, two below 2^15. As
    // count2, the count times 0x101 (the count in each of the dword's two
    // low bytes), and as bits, 8 times the count.
    const __mmask16 one_byte = _mm512_cmplt_epu32_mask(x, _mm512_set1_epi32(STATE_LOW));
    const __mmask16 two_bytes = _mm512_cmplt_epu32_mask(x, _mm512_set1_epi32(STATE_LOW >> 8));
    const __m512i c101 = _mm512_set1_epi32(0x101);
    const __m512i eight = _mm512_set1_epi32(8);
    const __m512i one_101 = _mm512_maskz_mov_epi32(one_byte, c101);
    const __m512i count2 = _mm512_mask_add_epi32(one_101, two_bytes, one_101, c101);
    const __m512i one_8 = _mm512_maskz_mov_epi32(one_byte, eight);
    const __m512i bits = _mm512_mask_add_epi32(one_8, two_bytes, one_8, eight);

    // A state's bytes start at from in its block's window: the total of
    // the states before it, in the order 0 to 3 in which the scalar decoder
    // reads them. Three shifted copies added, rather than a running total
    // in two rounds, leave fewer steps between the multiply and the next
    // lookup (2-4 % faster on the machine measured, bench/NOTES.md). The
    // two bytes there, first byte high, as pair, from pick = from * 0x101
    // + 0x80800001; then x << bits | pair >> (16 - bits) takes in none,
    // the first, or both (pair is below 2^16). The second may lie past
    // the state's own bytes, but never past the window.
    const __m512i from2 = _mm512_add_epi32(_mm512_add_epi32(_mm512_bslli_epi128(count2, 4),
                                                            _mm512_bslli_epi128(count2, 8)),
                                           _mm512_bslli_epi128(count2, 12));
    const __m512i pick = _mm512_add_epi32(from2, _mm512_set1_epi32(static_cast<int>(0x80800001u)));
    const __m512i pair = _mm512_shuffle_epi8(window, pick);
    g.x = _mm512_or_si512(_mm512_sllv_epi32(x, bits),
                          _mm512_srlv_epi32(pair, _mm512_sub_epi32(_mm512_set1_epi32(16), bits)));

    // Each block's cursor moves by its states' total: from + count of its
    // state 3, in the low byte of lane 3.
    const __m512i upto2 = _mm512_add_epi32(from2, count2);
    const __m128i totals = _mm512_castsi512_si128(
        _mm512_permutexvar_epi32(_mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 11, 7, 3), upto2));
    const uint64_t t01 = static_cast<uint64_t>(_mm_cvtsi128_si64(totals));
    const uint64_t t23 = static_cast<uint64_t>(_mm_extract_epi64(totals, 1));
    g.cur[0] += static_cast<uint8_t>(t01);
    g.cur[1] += static_cast<uint8_t>(t01 >> 32);
    g.cur[2] += static_cast<uint8_t>(t23);
    g.cur[3] += static_cast<uint8_t>(t23 >> 32);
}

QUARVEL_AVX512_INLINE void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Block j's 16 symbols of four steps, at out[j] + at.
QUARVEL_AVX512_INLINE void store_symbols(const Group& g, uint8_t* const* out, size_t at) {
    store16(out[0] + at, _mm512_castsi512_si128(g.syms));
    store16(out[1] + at, _mm512_extracti32x4_epi32(g.syms, 1));
    store16(out[2] + at, _mm512_extracti32x4_epi32(g.syms, 2));
    store16(out[3] + at, _mm512_extracti32x4_epi32(g.syms, 3));
}

QUARVEL_AVX512_INLINE void store4(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

QUARVEL_AVX512_TARGET void o0_kernel_avx512(KernelLanes<AVX512_BLOCKS>& lanes, uint32_t steps) {
    Group g[GROUPS];
    for (unsigned k = 0; k < GROUPS; ++k) {
        g[k].x = _mm512_load_si512(lanes.x + 16 * k);
        for (unsigned j = 0; j < 4; ++j) g[k].cur[j] = lanes.cur[4 * k + j];
        g[k].syms = _mm512_setzero_si512();
    }
    const PackedSlot* const tables = lanes.tables;
    size_t at = 0;
    uint32_t s = 0;
    for (; steps - s >= 4; s += 4, at += 16) {
#pragma GCC unroll 16
        for (unsigned k = 0; k < GROUPS; ++k) step<0>(g[k], tables + 4 * PROB_TOTAL * k);
#pragma GCC unroll 16
        for (unsigned k = 0; k < GROUPS; ++k)
            for (unsigned j = 0; j < 4; ++j) prefetch_stream(g[k].cur[j]);
#pragma GCC unroll 16
        for (unsigned k = 0; k < GROUPS; ++k) step<1>(g[k], tables + 4 * PROB_TOTAL * k);
#pragma GCC unroll 16
        for (unsigned k = 0; k < GROUPS; ++k) step<2>(g[k], tables + 4 * PROB_TOTAL * k);
#pragma GCC unroll 16
        for (unsigned k = 0; k < GROUPS; ++k) {
            step<3>(g[k], tables + 4 * PROB_TOTAL * k);
            store_symbols(g[k], lanes.out + 4 * k, at);
        }
    }
    // The last steps one at a time, each block's four symbols stored alone.
    for (; s < steps; ++s, at += 4) {
        for (unsigned k = 0; k < GROUPS; ++k) {
            step<0>(g[k], tables + 4 * PROB_TOTAL * k);
            alignas(64) uint32_t four[16];
            _mm512_store_si512(four, g[k].syms);
            for (unsigned j = 0; j < 4; ++j) store4(lanes.out[4 * k + j] + at, four[4 * j]);
        }
    }
    for (unsigned k = 0; k < GROUPS; ++k) {
        _mm512_store_si512(lanes.x + 16 * k, g[k].x);
        for (unsigned j = 0; j < 4; ++j) lanes.cur[4 * k + j] = g[k].cur[j];
    }
    for (unsigned j = 0; j < AVX512_BLOCKS; ++j) lanes.out[j] += 4 * size_t{steps};
}

}  // namespace quarvel

#endif

// The order-0 kernel in AVX-512 (F, BW, VL): twelve blocks advanced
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

QUARVEL_AVX512_INLINE void store4(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// One step of one group: four symbols of each of its four blocks.
QUARVEL_AVX512_INLINE void step(__m512i& x, const __m512i base, const PackedSlot* tables,
                                const uint8_t** cur, uint8_t* const* out, uint32_t at) {
    const __m512i slot_mask = _mm512_set1_epi32(SLOT_MASK);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i window = load_windows(cur);

    const __m512i idx = _mm512_add_epi32(_mm512_and_si512(x, slot_mask), base);
    const __m512i e = _mm512_i32gather_epi32(idx, tables, 4);

    // The symbols: the low byte of each entry, four a block.
    const __m128i sym = _mm512_cvtepi32_epi8(e);
    const uint64_t s01 = static_cast<uint64_t>(_mm_cvtsi128_si64(sym));
    const uint64_t s23 = static_cast<uint64_t>(_mm_extract_epi64(sym, 1));
    store4(out[0] + at, static_cast<uint32_t>(s01));
    store4(out[1] + at, static_cast<uint32_t>(s01 >> 32));
    store4(out[2] + at, static_cast<uint32_t>(s23));
    store4(out[3] + at, static_cast<uint32_t>(s23 >> 32));

    // freq * (x >> 12) + bias, wrapping as the scalar step does.
    const __m512i freq = _mm512_and_si512(_mm512_srli_epi32(e, PACKED_FREQ_SHIFT), slot_mask);
    const __m512i bias = _mm512_srli_epi32(e, PACKED_BIAS_SHIFT);
    x = _mm512_add_epi32(_mm512_mullo_epi32(freq, _mm512_srli_epi32(x, PROB_BITS)), bias);

    // Bytes each state takes in: one below 2^23, two below 2^15; their
    // running total over a block's states 0 to 3, the order in which the
    // scalar decoder reads them.
    const __mmask16 one_byte = _mm512_cmplt_epu32_mask(x, _mm512_set1_epi32(STATE_LOW));
    const __mmask16 two_bytes = _mm512_cmplt_epu32_mask(x, _mm512_set1_epi32(STATE_LOW >> 8));
    const __m512i count = _mm512_add_epi32(_mm512_maskz_mov_epi32(one_byte, one),
                                           _mm512_maskz_mov_epi32(two_bytes, one));
    __m512i upto = _mm512_add_epi32(count, _mm512_bslli_epi128(count, 4));
    upto = _mm512_add_epi32(upto, _mm512_bslli_epi128(upto, 8));

    // A state's bytes start at from = upto - count in its block's window.
    // The two there, first byte high, as pair; then x << 8 * count |
    // pair >> (16 - 8 * count) takes in none, the first, or both (pair
    // is below 2^16). The second may lie past the state's own bytes, but
    // never past the window.
    const __m512i from = _mm512_sub_epi32(upto, count);
    const __m512i pick = _mm512_add_epi32(_mm512_add_epi32(from, _mm512_slli_epi32(from, 8)),
                                          _mm512_set1_epi32(static_cast<int>(0x80800001u)));
    const __m512i pair = _mm512_shuffle_epi8(window, pick);
    const __m512i bits = _mm512_slli_epi32(count, 3);
    x = _mm512_or_si512(_mm512_sllv_epi32(x, bits),
                        _mm512_srlv_epi32(pair, _mm512_sub_epi32(_mm512_set1_epi32(16), bits)));

    // Each block's cursor moves by its states' total, lane 3 of its total.
    const __m128i totals = _mm512_castsi512_si128(
        _mm512_permutexvar_epi32(_mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 11, 7, 3), upto));
    const uint64_t t01 = static_cast<uint64_t>(_mm_cvtsi128_si64(totals));
    const uint64_t t23 = static_cast<uint64_t>(_mm_extract_epi64(totals, 1));
    cur[0] += static_cast<uint32_t>(t01);
    cur[1] += t01 >> 32;
    cur[2] += static_cast<uint32_t>(t23);
    cur[3] += t23 >> 32;
}

}  // namespace

QUARVEL_AVX512_TARGET void o0_kernel_avx512(KernelLanes<AVX512_BLOCKS>& lanes, uint32_t steps) {
    __m512i x[GROUPS], base[GROUPS];
    for (unsigned g = 0; g < GROUPS; ++g) {
        x[g] = _mm512_load_si512(lanes.x + 16 * g);
        // Lane 4j + k of group g reads the table of block 4g + j.
        const int b = static_cast<int>(PROB_TOTAL * 4 * g);
        constexpr int T = static_cast<int>(PROB_TOTAL);
        base[g] = _mm512_add_epi32(_mm512_set1_epi32(b), _mm512_set_epi32(3 * T, 3 * T, 3 * T, 3 * T, 2 * T, 2 * T,
                                                                          2 * T, 2 * T, T, T, T, T, 0, 0, 0, 0));
    }
    const uint8_t* cur[AVX512_BLOCKS];
    for (unsigned j = 0; j < AVX512_BLOCKS; ++j) cur[j] = lanes.cur[j];
    const PackedSlot* const tables = lanes.tables;
    for (uint32_t s = 0; s < steps; ++s) {
        const uint32_t at = 4 * s;
#pragma GCC unroll 16
        for (unsigned g = 0; g < GROUPS; ++g) step(x[g], base[g], tables, cur + 4 * g, lanes.out + 4 * g, at);
    }
    for (unsigned g = 0; g < GROUPS; ++g) _mm512_store_si512(lanes.x + 16 * g, x[g]);
    for (unsigned j = 0; j < AVX512_BLOCKS; ++j) {
        lanes.cur[j] = cur[j];
        lanes.out[j] += 4 * size_t{steps};
    }
}

}  // namespace quarvel

#endif

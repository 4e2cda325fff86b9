// The order-0 kernel in AVX2: eight blocks advanced together, two to a
// 256-bit register, each block's four states in one 128-bit lane. Compiled
// for the extension function by function, so that the rest of the library
// needs no flag; called only when the CPU has it.
#include "order0_multi.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>

#define QUARVEL_AVX2_TARGET __attribute__((target("avx2")))
#define QUARVEL_AVX2_INLINE QUARVEL_AVX2_TARGET __attribute__((always_inline)) inline

namespace quarvel {
namespace {

constexpr unsigned GROUPS = AVX2_BLOCKS / 2;

QUARVEL_AVX2_INLINE void store4(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// All ones where a (unsigned) is below 2^bits.
template <int Bits>
QUARVEL_AVX2_INLINE __m256i below(__m256i a) {
    return _mm256_cmpeq_epi32(_mm256_srli_epi32(a, Bits), _mm256_setzero_si256());
}

// The entries at the eight indices (each below 2 * PROB_TOTAL: a slot of
// one of the group's two tables), by eight scalar loads. AVX2's gather
// does the same work more slowly: on the machine the kernel was tuned on
// it took 5.6 ns for eight entries where these loads take 4.0 (L1) to 4.9
// ns (L2), and the kernel ran 1.15 to 1.2 times as fast without it.
QUARVEL_AVX2_INLINE __m256i load_entries(const PackedSlot* tables, __m256i idx) {
    const __m128i lo = _mm256_castsi256_si128(idx);
    const __m128i hi = _mm256_extracti128_si256(idx, 1);
    const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(lo));
    const uint64_t b = static_cast<uint64_t>(_mm_extract_epi64(lo, 1));
    const uint64_t c = static_cast<uint64_t>(_mm_cvtsi128_si64(hi));
    const uint64_t d = static_cast<uint64_t>(_mm_extract_epi64(hi, 1));
    __m128i r0 = _mm_cvtsi32_si128(static_cast<int>(tables[static_cast<uint32_t>(a)]));
    r0 = _mm_insert_epi32(r0, static_cast<int>(tables[a >> 32]), 1);
    r0 = _mm_insert_epi32(r0, static_cast<int>(tables[static_cast<uint32_t>(b)]), 2);
    r0 = _mm_insert_epi32(r0, static_cast<int>(tables[b >> 32]), 3);
    __m128i r1 = _mm_cvtsi32_si128(static_cast<int>(tables[static_cast<uint32_t>(c)]));
    r1 = _mm_insert_epi32(r1, static_cast<int>(tables[c >> 32]), 1);
    r1 = _mm_insert_epi32(r1, static_cast<int>(tables[static_cast<uint32_t>(d)]), 2);
    r1 = _mm_insert_epi32(r1, static_cast<int>(tables[d >> 32]), 3);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(r0), r1, 1);
}

// One step of one group: four symbols of each of its two blocks.
// tables: the group's first block's table, the second's following it.
QUARVEL_AVX2_INLINE void step(__m256i& x, const PackedSlot* tables, const uint8_t** cur, uint8_t* const* out,
                              uint32_t at) {
    const __m256i slot_mask = _mm256_set1_epi32(SLOT_MASK);
    // The 8-byte windows of the two blocks' streams, block j's in the low
    // half of lane j.
    const __m256i window =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur[0]))),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur[1])), 1);

    const int t = static_cast<int>(PROB_TOTAL);
    const __m256i idx = _mm256_add_epi32(_mm256_and_si256(x, slot_mask), _mm256_setr_epi32(0, 0, 0, 0, t, t, t, t));
    const __m256i e = load_entries(tables, idx);

    // The symbols: the low byte of each entry, four a block.
    const __m256i sym = _mm256_shuffle_epi8(
        e, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1,
                            -1, -1, -1, -1, -1, -1, -1, -1, -1));
    store4(out[0] + at, static_cast<uint32_t>(_mm256_extract_epi32(sym, 0)));
    store4(out[1] + at, static_cast<uint32_t>(_mm256_extract_epi32(sym, 4)));

    // freq * (x >> 12) + bias, wrapping as the scalar step does.
    const __m256i freq = _mm256_srli_epi32(e, PACKED_FREQ_SHIFT);
    const __m256i bias = _mm256_and_si256(_mm256_srli_epi32(e, PACKED_BIAS_SHIFT), slot_mask);
    x = _mm256_add_epi32(_mm256_mullo_epi32(freq, _mm256_srli_epi32(x, PROB_BITS)), bias);

    // Bytes each state takes in: one below 2^23, two below 2^15; their
    // running total over a block's states 0 to 3, the order in which the
    // scalar decoder reads them.
    const __m256i count = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), below<23>(x)), below<15>(x));
    __m256i upto = _mm256_add_epi32(count, _mm256_slli_si256(count, 4));
    upto = _mm256_add_epi32(upto, _mm256_slli_si256(upto, 8));

    // A state's bytes start at from = upto - count in its block's window.
    // The two there, first byte high, as pair; then x << 8 * count |
    // pair >> (16 - 8 * count) takes in none, the first, or both (pair
    // is below 2^16). The second may lie past the state's own bytes, but
    // never past the window.
    const __m256i from = _mm256_sub_epi32(upto, count);
    const __m256i pick = _mm256_add_epi32(_mm256_add_epi32(from, _mm256_slli_epi32(from, 8)),
                                          _mm256_set1_epi32(static_cast<int>(0x80800001u)));
    const __m256i pair = _mm256_shuffle_epi8(window, pick);
    const __m256i bits = _mm256_slli_epi32(count, 3);
    x = _mm256_or_si256(_mm256_sllv_epi32(x, bits),
                        _mm256_srlv_epi32(pair, _mm256_sub_epi32(_mm256_set1_epi32(16), bits)));

    // Each block's cursor moves by its states' total, in lanes 3 and 7.
    cur[0] += static_cast<uint32_t>(_mm256_extract_epi32(upto, 3));
    cur[1] += static_cast<uint32_t>(_mm256_extract_epi32(upto, 7));
}

}  // namespace

QUARVEL_AVX2_TARGET void o0_kernel_avx2(KernelLanes<AVX2_BLOCKS>& lanes, uint32_t steps) {
    __m256i x[GROUPS];
    for (unsigned g = 0; g < GROUPS; ++g) x[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.x + 8 * g));
    const uint8_t* cur[AVX2_BLOCKS];
    for (unsigned j = 0; j < AVX2_BLOCKS; ++j) cur[j] = lanes.cur[j];
    const PackedSlot* const tables = lanes.tables;
    for (uint32_t s = 0; s < steps; ++s) {
        const uint32_t at = 4 * s;
        if (s % 4 == 0)
            for (unsigned j = 0; j < AVX2_BLOCKS; ++j) prefetch_stream(cur[j]);
#pragma GCC unroll 16
        for (unsigned g = 0; g < GROUPS; ++g) step(x[g], tables + 2 * PROB_TOTAL * g, cur + 2 * g, lanes.out + 2 * g, at);
    }
    for (unsigned g = 0; g < GROUPS; ++g) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.x + 8 * g), x[g]);
    for (unsigned j = 0; j < AVX2_BLOCKS; ++j) {
        lanes.cur[j] = cur[j];
        lanes.out[j] += 4 * size_t{steps};
    }
}

}  // namespace quarvel

#endif

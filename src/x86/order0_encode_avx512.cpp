// The order-0 encoding kernel in AVX-512 (F, BW, VL): eight blocks coded
// together, two to a 512-bit register, each state in a 64-bit lane of its
// own so that the unsigned 32 x 32 multiply finds it beside its entry's
// reciprocal. Compiled for the extension function by function, so that the
// rest of the library needs no flag; called only when the CPU has it.
#include "order0_encode_lanes.h"

#if defined(__x86_64__) && defined(__GNUC__)

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#define QUARVEL_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))
#define QUARVEL_AVX512_INLINE QUARVEL_AVX512_TARGET __attribute__((always_inline)) inline

// g++ packs the eight output cursors into a vector register, each store
// then taking its address out again; kept in general registers the kernel
// codes 1.03-1.05 times as fast (paired runs, bench/NOTES.md). The AVX2
// kernel, with the same packing, runs as fast either way.
#if defined(__GNUC__) && !defined(__clang__)
#define QUARVEL_NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define QUARVEL_NO_SLP
#endif

namespace quarvel {
namespace {

constexpr unsigned REGS = ENC_AVX512_BLOCKS / 2;

QUARVEL_AVX512_INLINE uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// An unaligned 8-byte store (the high half of a register through
// _mm_storeh_pd would be a misaligned double).
QUARVEL_AVX512_INLINE void store8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// One group of four symbols of each of register r's two blocks (lanes a =
// 2r and a + 1), whose groups start at ga and gb: the entries loaded by
// the input bytes, the bytes each state sheds placed and stored below each
// block's cursor, and the states coded. Scalar loads of the entries: the
// gather is slower where the kernel was measured (0.8 to 1.0 times the
// scalar encoder's speed with it, bench/NOTES.md).
QUARVEL_AVX512_INLINE void step(__m512i& x, const LaneEntry* entries, const uint8_t* ga, const uint8_t* gb,
                                uint8_t** p) {
    // State k of a block codes the group's byte k, each block with its own
    // table (tb follows ta). Each byte by a load of its own: one load of the
    // group and shifts ran 0.90 times as fast (bench/NOTES.md).
    const LaneEntry* const ta = entries;
    const LaneEntry* const tb = entries + 256;
    const __m256i lo = _mm256_set_epi64x(static_cast<long long>(ta[ga[3]]), static_cast<long long>(ta[ga[2]]),
                                         static_cast<long long>(ta[ga[1]]), static_cast<long long>(ta[ga[0]]));
    const __m256i hi = _mm256_set_epi64x(static_cast<long long>(tb[gb[3]]), static_cast<long long>(tb[gb[2]]),
                                         static_cast<long long>(tb[gb[1]]), static_cast<long long>(tb[gb[0]]));
    const __m512i e = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);

    // Renormalise: shed a byte at or above the limit (freq << 19), a
    // second when the state shifted by one still is; x >> 8 at or above
    // it implies x at or above it, so two is within one.
    const __m512i limit = _mm512_and_si512(_mm512_srli_epi64(e, LANE_FREQ_SHIFT - 19),
                                           _mm512_set1_epi64(static_cast<long long>(LANE_FREQ_MASK << 19)));
    const __m512i shifted = _mm512_srli_epi64(x, 8);
    const __mmask8 one = _mm512_cmpge_epu64_mask(x, limit);
    const __mmask8 two = _mm512_cmpge_epu64_mask(shifted, limit);

    // The shed bytes: the states' low 16 bits, block a's in bytes 0-7 and
    // block a + 1's in 8-15, shuffled into the order the scalar encoder
    // leaves them and stored to end at each cursor (the bytes below the
    // shed ones are overwritten by the steps after).
    const unsigned one_bits = one, two_bits = two;
    const unsigned ia = (one_bits & 0xF) | (two_bits & 0xF) << 4;
    const unsigned ib = one_bits >> 4 | (two_bits & 0xF0);
    const __m128i pick = _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(SHED_SHUFFLE.pick[0][ia])),
                                          static_cast<long long>(load8(SHED_SHUFFLE.pick[1][ib])), 1);
    const __m128i shed = _mm_shuffle_epi8(_mm512_cvtepi64_epi16(x), pick);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p[0] - 8), shed);
    store8(p[1] - 8, static_cast<uint64_t>(_mm_extract_epi64(shed, 1)));
    p[0] -= SHED_SHUFFLE.count[ia];
    p[1] -= SHED_SHUFFLE.count[ib];

    __m512i r = _mm512_mask_mov_epi64(x, one, shifted);
    r = _mm512_mask_srli_epi64(r, two, r, 8);

    // q = floor(r / freq) = (r * recip) >> shift, then r + offset +
    // (4096 - freq) * q: every value below 2^32, every product exact.
    const __m512i rshift = _mm512_srli_epi64(e, LANE_RSHIFT_SHIFT);
    const __m512i q = _mm512_srlv_epi64(_mm512_mul_epu32(r, e), rshift);
    const __m512i freq = _mm512_and_si512(_mm512_srli_epi64(e, LANE_FREQ_SHIFT),
                                          _mm512_set1_epi64(static_cast<long long>(LANE_FREQ_MASK)));
    const __m512i offset = _mm512_and_si512(_mm512_srli_epi64(e, LANE_OFFSET_SHIFT),
                                            _mm512_set1_epi64(static_cast<long long>(LANE_OFFSET_MASK)));
    const __m512i compl_freq = _mm512_sub_epi64(_mm512_set1_epi64(PROB_TOTAL), freq);
    x = _mm512_add_epi64(_mm512_add_epi64(r, offset), _mm512_mul_epu32(compl_freq, q));
}

}  // namespace

QUARVEL_NO_SLP QUARVEL_AVX512_TARGET void o0_encode_kernel_avx512(EncodeLanes<ENC_AVX512_BLOCKS>& lanes,
                                                                  uint32_t steps) {
    __m512i x[REGS];
    // Every block's input cursor moves down by 4 a step: block k's group
    // of step s starts at src[k] - 4 (s + 1), one count for all.
    const uint8_t* src[ENC_AVX512_BLOCKS];
    uint8_t* p[ENC_AVX512_BLOCKS];
    for (unsigned r = 0; r < REGS; ++r) x[r] = _mm512_load_si512(lanes.x + 8 * r);
    for (unsigned k = 0; k < ENC_AVX512_BLOCKS; ++k) {
        src[k] = lanes.src[k];
        p[k] = lanes.p[k];
    }
    const LaneEntry* const entries = lanes.tables[0].e;
    for (size_t back = 4; back <= 4 * size_t{steps}; back += 4) {
#pragma GCC unroll 8
        for (unsigned r = 0; r < REGS; ++r)
            step(x[r], entries + 512 * r, src[2 * r] - back, src[2 * r + 1] - back, p + 2 * r);
    }
    for (unsigned r = 0; r < REGS; ++r) _mm512_store_si512(lanes.x + 8 * r, x[r]);
    for (unsigned k = 0; k < ENC_AVX512_BLOCKS; ++k) {
        lanes.src[k] = src[k] - 4 * size_t{steps};
        lanes.p[k] = p[k];
    }
}

}  // namespace quarvel

#endif

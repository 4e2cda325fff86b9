// The order-0 encoding kernel in AVX2: eight blocks coded together, one
// to a 256-bit register, each state in a 64-bit lane of its own so that
// the unsigned 32 x 32 multiply finds it beside its entry's reciprocal.
// Compiled for the extension function by function, so that the rest of
// the library needs no flag; called only when the CPU has it.
#include "order0_encode_lanes.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>

#define QUARVEL_AVX2_TARGET __attribute__((target("avx2")))
#define QUARVEL_AVX2_INLINE QUARVEL_AVX2_TARGET __attribute__((always_inline)) inline

namespace quarvel {
namespace {

QUARVEL_AVX2_INLINE uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// An unaligned 8-byte store (the high half of a register through
// _mm_storeh_pd would be a misaligned double).
QUARVEL_AVX2_INLINE void store8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The states of one block after its group's renormalisation, and its shed
// bytes' index into SHED_SHUFFLE: the first half of a step.
struct Half {
    __m256i r;
    __m128i low16;  // the states' low 16 bits before it, state k's at bytes 2k, 2k + 1
    unsigned idx;
};

// The block's four entries, by four scalar loads of the group's bytes and
// four of their entries (one load of the group and shifts ran 0.93 times
// as fast, bench/NOTES.md; AVX2's gather is slower on the machines the
// decoding kernel was tuned on), and the renormalisation of its states.
QUARVEL_AVX2_INLINE Half shed(const __m256i x, const LaneEntry* table, const uint8_t* group, __m256i& e) {
    e = _mm256_set_epi64x(static_cast<long long>(table[group[3]]), static_cast<long long>(table[group[2]]),
                          static_cast<long long>(table[group[1]]), static_cast<long long>(table[group[0]]));
    // Every value is below 2^32, so the signed compare serves.
    const __m256i limit = _mm256_and_si256(_mm256_srli_epi64(e, LANE_FREQ_SHIFT - 19),
                                           _mm256_set1_epi64x(static_cast<long long>(LANE_FREQ_MASK << 19)));
    const __m256i shifted = _mm256_srli_epi64(x, 8);
    const __m256i below_one = _mm256_cmpgt_epi64(limit, x);
    const __m256i below_two = _mm256_cmpgt_epi64(limit, shifted);
    const unsigned one = ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(below_one))) & 0xF;
    const unsigned two = ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(below_two))) & 0xF;

    Half h;
    const __m256i r1 = _mm256_blendv_epi8(shifted, x, below_one);
    h.r = _mm256_blendv_epi8(_mm256_srli_epi64(x, 16), r1, below_two);
    const __m256i packed = _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9, -1, -1, -1, -1,
                            -1, -1, -1, -1, -1, -1, -1, -1));
    h.low16 = _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    h.idx = one | two << 4;
    return h;
}

// The second half: q = floor(r / freq) = (r * recip) >> shift, then r +
// offset + (4096 - freq) * q, every value below 2^32, every product exact.
QUARVEL_AVX2_INLINE __m256i code(const Half& h, const __m256i e) {
    const __m256i rshift = _mm256_srli_epi64(e, LANE_RSHIFT_SHIFT);
    const __m256i q = _mm256_srlv_epi64(_mm256_mul_epu32(h.r, e), rshift);
    const __m256i freq = _mm256_and_si256(_mm256_srli_epi64(e, LANE_FREQ_SHIFT),
                                          _mm256_set1_epi64x(static_cast<long long>(LANE_FREQ_MASK)));
    const __m256i offset = _mm256_and_si256(_mm256_srli_epi64(e, LANE_OFFSET_SHIFT),
                                            _mm256_set1_epi64x(static_cast<long long>(LANE_OFFSET_MASK)));
    const __m256i compl_freq = _mm256_sub_epi64(_mm256_set1_epi64x(PROB_TOTAL), freq);
    return _mm256_add_epi64(_mm256_add_epi64(h.r, offset), _mm256_mul_epu32(compl_freq, q));
}

// One group of four symbols of blocks a and a + 1: their shed bytes
// shuffled together into the order the scalar encoder leaves them, each
// block's stored to end at its cursor (the bytes below the shed ones are
// overwritten by the steps after).
QUARVEL_AVX2_INLINE void step(__m256i* x, const LaneTable* tables, const uint8_t** src, uint8_t** p) {
    const uint8_t* const ga = src[0] - 4;
    const uint8_t* const gb = src[1] - 4;
    src[0] -= 4;
    src[1] -= 4;
    __m256i ea, eb;
    const Half a = shed(x[0], tables[0].e, ga, ea);
    const Half b = shed(x[1], tables[1].e, gb, eb);
    const __m128i pick_a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(SHED_SHUFFLE.pick[0][a.idx]));
    const __m128i pick = _mm_insert_epi64(pick_a, static_cast<long long>(load8(SHED_SHUFFLE.pick[1][b.idx])), 1);
    const __m128i bytes = _mm_shuffle_epi8(_mm_unpacklo_epi64(a.low16, b.low16), pick);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p[0] - 8), bytes);
    store8(p[1] - 8, static_cast<uint64_t>(_mm_extract_epi64(bytes, 1)));
    p[0] -= SHED_SHUFFLE.count[a.idx];
    p[1] -= SHED_SHUFFLE.count[b.idx];
    x[0] = code(a, ea);
    x[1] = code(b, eb);
}

}  // namespace

QUARVEL_AVX2_TARGET void o0_encode_kernel_avx2(EncodeLanes<ENC_AVX2_BLOCKS>& lanes, uint32_t steps) {
    __m256i x[ENC_AVX2_BLOCKS];
    const uint8_t* src[ENC_AVX2_BLOCKS];
    uint8_t* p[ENC_AVX2_BLOCKS];
    for (unsigned k = 0; k < ENC_AVX2_BLOCKS; ++k) {
        x[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.x + 4 * k));
        src[k] = lanes.src[k];
        p[k] = lanes.p[k];
    }
    for (uint32_t s = 0; s < steps; ++s) {
#pragma GCC unroll 8
        for (unsigned k = 0; k < ENC_AVX2_BLOCKS; k += 2) step(x + k, lanes.tables + k, src + k, p + k);
    }
    for (unsigned k = 0; k < ENC_AVX2_BLOCKS; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.x + 4 * k), x[k]);
        lanes.src[k] = src[k];
        lanes.p[k] = p[k];
    }
}

}  // namespace quarvel

#endif

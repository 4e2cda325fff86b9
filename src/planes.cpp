// Byte planes (see planes.h). The element size is a template constant for
// the common sizes, which lets the compiler unroll and vectorise the inner
// loops (strided loads and interleaving stores, at -O3 some 15 to 50 GB/s
// for 2 and 4 bytes in cache); 8-byte elements go through 8 x 8 byte
// transposes in registers; the others, and the tails, work on tiles that
// stay in the first-level cache: a tile of elements read once and its
// planes written as n short runs, so both sides move through memory in
// order. No loop branches on a byte's value.
#include "planes.h"

#include <algorithm>
#include <cstring>

namespace quarvel {
namespace {

// Elements a tile: TILE * n bytes of input (at most 4 KiB for n <= 16),
// and n runs of TILE bytes.
constexpr size_t TILE = 256;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Transposes the 8 x 8 byte matrix whose row r is x[r] (byte c of a row
// its column c, bytes counted from the least significant): afterwards x[c]
// holds column c. Three rounds swap ever larger square blocks across the
// diagonal, 1, 2 and 4 bytes wide, by masked shifts. An involution.
inline void transpose8x8(uint64_t x[8]) {
    constexpr uint64_t M1 = 0x00FF00FF00FF00FFull, M2 = 0x0000FFFF0000FFFFull, M4 = 0x00000000FFFFFFFFull;
    for (int r = 0; r < 8; r += 2) {
        const uint64_t t = ((x[r] >> 8) ^ x[r + 1]) & M1;
        x[r + 1] ^= t;
        x[r] ^= t << 8;
    }
    for (int r : {0, 1, 4, 5}) {
        const uint64_t t = ((x[r] >> 16) ^ x[r + 2]) & M2;
        x[r + 2] ^= t;
        x[r] ^= t << 16;
    }
    for (int r = 0; r < 4; ++r) {
        const uint64_t t = ((x[r] >> 32) ^ x[r + 4]) & M4;
        x[r + 4] ^= t;
        x[r] ^= t << 32;
    }
}

// Plane k of a tile of m elements of N bytes.
template <unsigned N>
inline void gather_tile(const uint8_t* in, size_t m, unsigned k, uint8_t* out) {
    for (size_t t = 0; t < m; ++t) out[t] = in[t * N + k];
}

template <unsigned N>
void gather_fixed(const uint8_t* in, size_t elems, unsigned k, uint8_t* out) {
    gather_tile<N>(in, elems, k, out);
}

template <unsigned N>
void split_fixed(const uint8_t* in, size_t elems, uint8_t* planes, size_t stride) {
    size_t i = 0;
    if constexpr (N == 8) {
        for (; i + 8 <= elems; i += 8) {
            uint64_t x[8];
            for (int r = 0; r < 8; ++r) x[r] = load64(in + (i + r) * 8);
            transpose8x8(x);
            for (int c = 0; c < 8; ++c) store64(planes + c * stride + i, x[c]);
        }
    }
    for (; i < elems; i += TILE) {
        const size_t m = std::min(TILE, elems - i);
        for (unsigned k = 0; k < N; ++k) gather_tile<N>(in + i * N, m, k, planes + k * stride + i);
    }
}

template <unsigned N>
void join_fixed(const uint8_t* planes, size_t stride, size_t elems, uint8_t* out) {
    size_t i = 0;
    if constexpr (N == 8) {
        for (; i + 8 <= elems; i += 8) {
            uint64_t x[8];
            for (int c = 0; c < 8; ++c) x[c] = load64(planes + c * stride + i);
            transpose8x8(x);
            for (int r = 0; r < 8; ++r) store64(out + (i + r) * 8, x[r]);
        }
    }
    if constexpr (N <= 4) {
        // Each element whole from its N planes: a group of N stores the
        // compiler turns into vector interleaves (N = 2 and 4 run some ten
        // times faster so than by tiles).
        const uint8_t* p[N];
        for (unsigned k = 0; k < N; ++k) p[k] = planes + k * stride;
        for (; i < elems; ++i)
            for (unsigned k = 0; k < N; ++k) out[i * N + k] = p[k][i];
        return;
    }
    for (; i < elems; i += TILE) {
        const size_t m = std::min(TILE, elems - i);
        uint8_t* const o = out + i * N;
        for (unsigned k = 0; k < N; ++k) {
            const uint8_t* const p = planes + k * stride + i;
            for (size_t t = 0; t < m; ++t) o[t * N + k] = p[t];
        }
    }
}

// Any other size: the same tiles, n a variable.
void gather_any(const uint8_t* in, size_t elems, unsigned n, unsigned k, uint8_t* out) {
    for (size_t t = 0; t < elems; ++t) out[t] = in[t * n + k];
}

void split_any(const uint8_t* in, size_t elems, unsigned n, uint8_t* planes, size_t stride) {
    for (size_t i = 0; i < elems; i += TILE) {
        const size_t m = std::min(TILE, elems - i);
        for (unsigned k = 0; k < n; ++k) gather_any(in + i * n, m, n, k, planes + k * stride + i);
    }
}

void join_any(const uint8_t* planes, size_t stride, size_t elems, unsigned n, uint8_t* out) {
    for (size_t i = 0; i < elems; i += TILE) {
        const size_t m = std::min(TILE, elems - i);
        uint8_t* const o = out + i * n;
        for (unsigned k = 0; k < n; ++k) {
            const uint8_t* const p = planes + k * stride + i;
            for (size_t t = 0; t < m; ++t) o[t * n + k] = p[t];
        }
    }
}

}  // namespace

void gather_plane(const uint8_t* in, size_t elems, unsigned n, unsigned k, uint8_t* out) {
    if (elems == 0) return;
    switch (n) {
        case 1: std::memcpy(out, in, elems); return;
        case 2: return gather_fixed<2>(in, elems, k, out);
        case 3: return gather_fixed<3>(in, elems, k, out);
        case 4: return gather_fixed<4>(in, elems, k, out);
        case 8: return gather_fixed<8>(in, elems, k, out);
        case 16: return gather_fixed<16>(in, elems, k, out);
        default: return gather_any(in, elems, n, k, out);
    }
}

void split_planes(const uint8_t* in, size_t elems, unsigned n, uint8_t* planes, size_t stride) {
    if (elems == 0) return;
    switch (n) {
        case 1: std::memcpy(planes, in, elems); return;
        case 2: return split_fixed<2>(in, elems, planes, stride);
        case 3: return split_fixed<3>(in, elems, planes, stride);
        case 4: return split_fixed<4>(in, elems, planes, stride);
        case 8: return split_fixed<8>(in, elems, planes, stride);
        case 16: return split_fixed<16>(in, elems, planes, stride);
        default: return split_any(in, elems, n, planes, stride);
    }
}

void join_planes(const uint8_t* planes, size_t stride, size_t elems, unsigned n, uint8_t* out) {
    if (elems == 0) return;
    switch (n) {
        case 1: std::memcpy(out, planes, elems); return;
        case 2: return join_fixed<2>(planes, stride, elems, out);
        case 3: return join_fixed<3>(planes, stride, elems, out);
        case 4: return join_fixed<4>(planes, stride, elems, out);
        case 8: return join_fixed<8>(planes, stride, elems, out);
        case 16: return join_fixed<16>(planes, stride, elems, out);
        default: return join_any(planes, stride, elems, n, out);
    }
}

}  // namespace quarvel

// The limit of each model: the empirical entropy of an input, measured
// block by block at the tool's block size, as a ratio of output to input
// bytes (total bits / 8 / total bytes; no tables, no frame headers).
#ifndef QUARVEL_BENCH_ENTROPY_H
#define QUARVEL_BENCH_ENTROPY_H

#include <cstddef>
#include <cstdint>

namespace quarvel_bench {

// Order 0: each block against its own byte histogram.
double entropy_ratio_O0(const uint8_t* in, size_t n);

// Order 1: each block's conditional entropy given the previous byte; the
// first byte of a block has no predecessor and counts under context 0.
double entropy_ratio_O1(const uint8_t* in, size_t n);

}  // namespace quarvel_bench

#endif

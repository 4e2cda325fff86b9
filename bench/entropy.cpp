/*
 * Computes how small an ideal coder could make an input if it knew each block's exact symbol
 * statistics for free. Both models count bytes afresh per block, turn the counts into bits with
 * code_bits and divide the sum by the input size.
 */
#include "entropy.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "coders.h"  // BLOCK_SIZE

namespace quarvel_bench {

namespace {

// Bits of an ideal code for symbols drawn with these counts:
// total * log2(total) - sum of c * log2(c) over the counts.
double code_bits(const uint32_t* counts, size_t k) {
    double total = 0, sum = 0;
    for (size_t i = 0; i < k; ++i) {
        // A zero count must be skipped: log2(0) is minus infinity, and 0 times that is NaN.
        if (counts[i] == 0) continue;
        const double c = counts[i];
        total += c;
        sum += c * std::log2(c);
    }
    // Counts of 3 and 1 give 4 * 2 - 3 * 1.585, about 3.25 bits.
    return total == 0 ? 0 : total * std::log2(total) - sum;
}

}  // namespace

double entropy_ratio_O0(const uint8_t* in, size_t n) {
    if (n == 0) return 0;
    double bits = 0;
    uint32_t counts[256];
    for (size_t pos = 0; pos < n; pos += BLOCK_SIZE) {
        const size_t m = std::min(BLOCK_SIZE, n - pos);
        std::fill(counts, counts + 256, 0);
        for (size_t i = 0; i < m; ++i) ++counts[in[pos + i]];
        bits += code_bits(counts, 256);
    }
    return bits / 8 / static_cast<double>(n);
}

double entropy_ratio_O1(const uint8_t* in, size_t n) {
    if (n == 0) return 0;
    double bits = 0;
    std::vector<uint32_t> counts(256 * 256);  // [context][symbol]
    for (size_t pos = 0; pos < n; pos += BLOCK_SIZE) {
        const size_t m = std::min(BLOCK_SIZE, n - pos);
        std::fill(counts.begin(), counts.end(), 0);
        unsigned context = 0;
        for (size_t i = 0; i < m; ++i) {
            const unsigned sym = in[pos + i];
            ++counts[context * 256 + sym];
            context = sym;
        }
        // Each previous byte has an ideal code of its own; contexts the block never used add 0.
        for (size_t c = 0; c < 256; ++c) bits += code_bits(&counts[c * 256], 256);
    }
    return bits / 8 / static_cast<double>(n);
}

}  // namespace quarvel_bench

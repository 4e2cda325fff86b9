// The order-0 encoder counts its input in 16-bit sub-histograms that it
// adds into the totals at intervals: a counter that wrapped would give a
// frequent value a tiny frequency (a block much larger than its entropy)
// or none (a block that does not decode). Blocks long enough to cross the
// intervals, with each value's bytes falling in one sub-histogram or
// spread over all four, must code within their entropy and decode back.
#include <cmath>
#include <string>

#include "test_util.h"

namespace {

struct Shape {
    const char* name;
    uint8_t (*at)(size_t i);
};

const Shape kShapes[] = {
    {"one value", [](size_t) -> uint8_t { return 0x61; }},
    // 'a' every fourth byte, so that all of them land in one sub-histogram.
    {"a at every fourth byte", [](size_t i) -> uint8_t { return i % 4 == 0 ? 'a' : static_cast<uint8_t>('b' + i % 3); }},
    {"two values in runs", [](size_t i) -> uint8_t { return (i / 1000) % 2 ? 'x' : 'y'; }},
};

// Around one interval of 4 * 65535 bytes, two, and a sub-histogram's
// 65536th byte.
const size_t kLengths[] = {4 * 65535 - 1, 4 * 65535, 4 * 65535 + 1, 4 * 65536, 4 * 65536 + 3, 8 * 65535 + 5, 600001};

double entropy_bytes(const Bytes& in) {
    double count[256] = {};
    for (uint8_t v : in) ++count[v];
    double bits = 0;
    for (double c : count)
        if (c > 0) bits -= c * std::log2(c / static_cast<double>(in.size()));
    return bits / 8;
}

TEST(Order0Count, LongBlocksCodeWithinTheirEntropyAndDecode) {
    for (const Shape& s : kShapes)
        for (size_t n : kLengths) {
            Bytes in(n);
            for (size_t i = 0; i < n; ++i) in[i] = s.at(i);
            const std::string what = std::string(s.name) + ", " + std::to_string(n) + " bytes";
            Bytes block(quarvel::compress_bound_O0(n));
            uint32_t len = 0;
            ASSERT_EQ(quarvel::compress_O0(in.data(), static_cast<uint32_t>(n), block.data(), block.size(), &len),
                      quarvel::Status::ok)
                << what;
            // The table (at most 1025 bytes), the states, and within 1 %
            // of the entropy: a value given a tiny frequency costs bits.
            EXPECT_LE(len, 1025 + 32 + 1.01 * entropy_bytes(in)) << what;
            Bytes back(n);
            uint32_t got = 0;
            ASSERT_EQ(quarvel::decompress_O0(block.data(), len, back.data(), static_cast<uint32_t>(n), &got),
                      quarvel::Status::ok)
                << what;
            EXPECT_EQ(back, in) << what;
        }
}

}  // namespace

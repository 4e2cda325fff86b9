// Order-0 blocks: exact bytes of known inputs, round trips, and the inputs
// whose most frequent value cannot absorb the rounding.
#include "guard_page.h"
#include "quarvel.h"
#include "test_util.h"

namespace {

struct Exact {
    const char* name;
    Bytes input;
    std::string block;
};

const std::vector<Exact>& exact_blocks() {
    static const std::vector<Exact> cases = {
        {"one byte", hex("61"), "01 00 00 00 | 61 8F FF 00 | 00 08 80 00 | 00 00 80 00 | 00 00 80 00 | 00 00 80 00"},
        {"tie goes to the lowest", hex("61 62"),
         "02 00 00 00 | 61 87 FF 62 00 88 00 00 | 02 20 00 01 | FF 07 00 01 | 00 00 80 00 | 00 00 80 00"},
        {"three values, no adjustment", hex("61 62 63"),
         "03 00 00 00 | 61 85 55 62 01 85 55 85 55 00 | AB 12 80 01 | 00 18 80 01 | 55 1D 80 01 | 00 00 80 00"},
        {"one group, no tail", hex("61 62 63 64"),
         "04 00 00 00 | 61 83 FF 62 02 84 00 84 00 84 00 00 | 08 80 00 02 | FF 03 00 02 | FF 07 00 02 | FF 0B 00 02"},
        {"abracadabra", text("abracadabra"),
         "0B 00 00 00 | 61 87 47 62 02 82 E8 81 74 81 74 72 82 E8 00 | D2 02 A4 42 | 0D 3A 52 21 | D0 FE A1 42 | 40 A6 6A 02"},
        {"hello world, with a stream", text("hello world!"),
         "0C 00 00 00 | 20 81 55 21 00 81 55 64 81 55 65 00 81 55 68 81 55 6C 84 02 6F 82 AA 72 81 55 77 81 55 00"
         " | 0B 46 B1 01 | 4F 04 20 01 | D8 06 20 01 | B5 06 90 00 | 76 00 72 C8"},
        {"five equal bytes", text("aaaaa"),
         "05 00 00 00 | 61 8F FF 00 | 01 10 80 00 | 00 08 80 00 | 00 08 80 00 | 00 08 80 00"},
    };
    return cases;
}

TEST(Order0, CompressesKnownInputsToExactBytes) {
    for (const Exact& c : exact_blocks()) {
        Result r = run(rans_compress_O0, c.input);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.bytes, hex(c.block)) << c.name;
    }
}

TEST(Order0, DecodesKnownBlocksToTheirInputs) {
    for (const Exact& c : exact_blocks()) {
        Result r = run(rans_uncompress_O0, hex(c.block));
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.bytes, c.input) << c.name;
    }
}

TEST(Order0, OneRepeatedValueCostsAlmostNothing) {
    Result r = run(rans_compress_O0, Bytes(262144, 0x78));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes.size(), 32u);
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), hex("00 00 04 00 78 8F FF 00"));
    Result back = run(rans_uncompress_O0, r.bytes);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.bytes, Bytes(262144, 0x78));
}

TEST(Order0, AllValuesOnceGiveSixteenEachAndFifteenToZero) {
    Bytes in(256);
    for (int v = 0; v < 256; ++v) in[v] = static_cast<uint8_t>(v);
    Result r = run(rans_compress_O0, in);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes.size(), 536u);
    Bytes table = hex("00 0F 01 FE");
    table.insert(table.end(), 255, 0x10);
    table.push_back(0);
    EXPECT_EQ(Bytes(r.bytes.begin() + 4, r.bytes.begin() + 264), table);
    EXPECT_EQ(run(rans_uncompress_O0, r.bytes).bytes, in);
}

// Inputs where raising rare values to 1 leaves nothing for the most
// frequent one; they must still code to blocks that decode.
Bytes starved_5416() {
    Bytes in;
    for (int v = 0; v <= 128; ++v) in.insert(in.end(), 41, static_cast<uint8_t>(v));
    for (int v = 129; v <= 255; ++v) in.push_back(static_cast<uint8_t>(v));
    return in;
}

Bytes starved_100000() {
    Bytes in;
    for (int v = 0; v < 200; ++v) in.push_back(static_cast<uint8_t>(v));
    for (int v = 200; v < 256; ++v) in.insert(in.end(), v < 208 ? 1783 : 1782, static_cast<uint8_t>(v));
    return in;
}

// One value fewer than starved_5416: the most frequent value then ends at
// exactly 1 after giving up the difference, and keeps the adjustment.
// Values 0 to 128 at 31, 129 to 254 raised to 1: 4125, 30 over.
TEST(Order0, MostFrequentValueLeftAtOneTakesTheWholeAdjustment) {
    Bytes in = starved_5416();
    in.pop_back();
    ASSERT_EQ(in.size(), 5415u);
    Result r = run(rans_compress_O0, in);
    ASSERT_TRUE(r.ok);
    Bytes table = hex("00 01 | 01 FD 1F");  // 0 at 1, then 1 .. 254 in one run
    table.insert(table.end(), 127, 0x1F);  // 2 .. 128 at 31
    table.insert(table.end(), 126, 0x01);  // 129 .. 254 at 1
    table.push_back(0);
    ASSERT_GE(r.bytes.size(), 4 + table.size());
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 4), hex("27 15 00 00"));
    EXPECT_EQ(Bytes(r.bytes.begin() + 4, r.bytes.begin() + 4 + static_cast<long>(table.size())), table);
    EXPECT_EQ(run(rans_uncompress_O0, r.bytes).bytes, in);
}

TEST(Order0, StarvedMostFrequentValueStillRoundTrips) {
    const Bytes inputs[] = {starved_5416(), starved_100000()};
    ASSERT_EQ(inputs[0].size(), 5416u);
    ASSERT_EQ(inputs[1].size(), 100000u);
    for (const Bytes& in : inputs) {
        Bytes shuffled = in;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        for (const Bytes* b : {&in, static_cast<const Bytes*>(&shuffled)}) {
            Result r = run(rans_compress_O0, *b);
            ASSERT_TRUE(r.ok);
            Result back = run(rans_uncompress_O0, r.bytes);
            ASSERT_TRUE(back.ok);
            EXPECT_EQ(back.bytes, *b);
        }
    }
}

TEST(Order0, RoundTripsAssortedSizesAndShapes) {
    std::vector<Bytes> inputs;
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 4095, 4096, 4097, 262143, 262144, 262145})
        inputs.push_back(random_bytes(n, static_cast<uint32_t>(n)));
    Bytes skewed(300000);
    std::mt19937 rng(3);
    std::geometric_distribution<int> geo(0.3);
    for (auto& v : skewed) v = static_cast<uint8_t>(std::min(geo(rng), 255));
    inputs.push_back(skewed);
    inputs.push_back(Bytes(1000, 0));
    inputs.push_back(random_bytes(600000, 99));  // beyond what 1.05 * n + 198151 always holds
    for (const Bytes& in : inputs) {
        Result r = run(rans_compress_O0, in);
        ASSERT_TRUE(r.ok) << in.size();
        Result back = run(rans_uncompress_O0, r.bytes);
        ASSERT_TRUE(back.ok) << in.size();
        EXPECT_EQ(back.bytes, in) << in.size();
    }
}

// Which way the loops take a second byte is the coder's own business: both
// variants, forced or chosen per block, write the same blocks and decode
// them alike, also blocks where about one symbol in twenty needs two
// bytes, and lengths with every tail.
TEST(Order0, BothSecondByteVariantsWriteAndReadTheSameBlocks) {
    using quarvel::O0Second;
    std::vector<Bytes> inputs;
    for (const Exact& c : exact_blocks()) inputs.push_back(c.input);
    for (size_t n : {13, 4096, 70001, 262144}) inputs.push_back(code_like_bytes(n, static_cast<uint32_t>(n)));
    inputs.push_back(random_bytes(100003, 8));
    inputs.push_back(starved_5416());
    inputs.push_back(Bytes(70000, 'A'));
    for (const Bytes& in : inputs) {
        const Result automatic = run(rans_compress_O0, in);
        const Result branch = run(compress_O0_as<O0Second::branch>, in);
        const Result select = run(compress_O0_as<O0Second::select>, in);
        ASSERT_TRUE(automatic.ok && branch.ok && select.ok) << in.size();
        EXPECT_EQ(branch.bytes, automatic.bytes) << in.size();
        EXPECT_EQ(select.bytes, automatic.bytes) << in.size();
        for (CodecFn decode : {uncompress_O0_as<O0Second::branch>, uncompress_O0_as<O0Second::select>}) {
            const Result back = run(decode, automatic.bytes);
            ASSERT_TRUE(back.ok) << in.size();
            EXPECT_EQ(back.bytes, in) << in.size();
        }
    }
}

// Both variants write the output buffer only below its end and read a
// block only up to its end, the branch-free one included, which reads and
// writes two bytes at once: blocks that end right at an unreadable page,
// output buffers of exactly the bound there.
TEST(Order0, SecondByteVariantsStayInsideTheirBuffers) {
    using quarvel::O0Second;
    for (const Bytes& in : {code_like_bytes(50001, 3), code_like_bytes(7, 4), random_bytes(4099, 5)}) {
        for (O0Second second : {O0Second::branch, O0Second::select}) {
            const size_t cap = quarvel::compress_bound_O0(in.size());
            GuardedBytes coded(cap);
            ASSERT_TRUE(coded.ok());
            uint32_t len = 0;
            ASSERT_EQ(quarvel::compress_O0_with(in.data(), static_cast<uint32_t>(in.size()), coded.data(), cap,
                                                &len, second),
                      quarvel::Status::ok);
            const GuardedBytes block(Bytes(coded.data(), coded.data() + len));
            GuardedBytes out(in.size());
            ASSERT_TRUE(block.ok() && out.ok());
            uint32_t got = 0, block_len = 0;
            ASSERT_EQ(quarvel::decompress_O0_with(block.data(), len, out.data(), static_cast<uint32_t>(in.size()),
                                                  &got, second, &block_len),
                      quarvel::Status::ok);
            EXPECT_EQ(block_len, len);
            EXPECT_EQ(Bytes(out.data(), out.data() + got), in);
        }
    }
}

TEST(Order0, EmptyInputGivesABlockOfAnEmptyBuffer) {
    Result r = run(rans_compress_O0, Bytes{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, hex("00 00 00 00 | 00 8F FF 00 | 00 00 80 00 00 00 80 00 00 00 80 00 00 00 80 00"));
    Result back = run(rans_uncompress_O0, r.bytes);
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(back.bytes.empty());
}

}  // namespace

// Order-1 blocks: exact bytes of known inputs, the normalisation, round
// trips, and contexts whose most frequent successor cannot absorb the
// rounding.
#include "codec.h"
#include "quarvel.h"
#include "test_util.h"

namespace {

struct Exact {
    const char* name;
    Bytes input;
    std::string bytes;  // the whole block, or its start (raw_length and table)
    size_t size;        // the whole block's length
};

const std::vector<Exact>& exact_blocks() {
    static const std::vector<Exact> cases = {
        {"one byte", hex("61"),
         "01 00 00 00 | 00 61 8F FF 00 00 | 00 00 80 00 00 00 80 00 00 00 80 00 | 00 08 80 00", 26},
        {"a byte after value 0", hex("00 05"),
         "02 00 00 00 | 00 00 8C CC 05 83 33 00 00 | 00 00 80 00 00 00 80 00 00 00 80 00 | 9E 69 20 03", 29},
        {"two bytes", hex("61 62"), "02 00 00 00 | 00 61 8F FF 00 61 62 8F FF 00 00", 0},
        {"abcd", text("abcd"),
         "04 00 00 00 | 00 61 83 FF 62 02 84 00 84 00 84 00 00 | 61 62 8F FF 00 | 62 01 63 8F FF 00 | 64 8F FF 00 | 00", 0},
        {"abracadabra", text("abracadabra"),
         "0B 00 00 00 | 00 61 83 FF 63 84 00 64 00 84 00 72 84 00 00 | 61 62 87 FF 63 01 84 00 84 00 00"
         " | 62 02 72 8F FF 00 | 61 8F FF 00 | 61 8F FF 00 | 72 61 8F FF 00 | 00", 66},
        {"copies of value 1", hex("01 01 01"), "03 00 00 00 | 00 01 8F FF 00 01 00 01 8F FF 00 00", 0},
    };
    return cases;
}

TEST(Order1, CompressesKnownInputsToExactBytes) {
    for (const Exact& c : exact_blocks()) {
        Result r = run(rans_compress_O1, c.input);
        ASSERT_TRUE(r.ok) << c.name;
        const Bytes want = hex(c.bytes);
        ASSERT_GE(r.bytes.size(), want.size()) << c.name;
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + want.size()), want) << c.name;
        if (c.size) {
            EXPECT_EQ(r.bytes.size(), c.size) << c.name;
        }
        for (const O1Decoder& d : kO1Decoders) {
            Result back = run(d.fn, r.bytes);
            ASSERT_TRUE(back.ok) << c.name << ", " << d.name;
            EXPECT_EQ(back.bytes, c.input) << c.name << ", " << d.name;
        }
    }
}

TEST(Order1, DecodesHandBuiltBlocks) {
    struct Case {
        const char* name;
        std::string block;
        Bytes plain;
    };
    const Case cases[] = {
        {"one byte, q = 0", "01 00 00 00 | 00 61 8F FF 00 00 | 00 00 80 00 00 00 80 00 00 00 80 00 | 00 08 80 00",
         hex("61")},
        {"a stored 0 is all 4096 slots and costs nothing",
         "05 00 00 00 | 00 61 00 00 61 61 80 00 00 00 | 00 00 80 00 00 00 80 00 00 00 80 00 00 00 80 00",
         hex("61 61 61 61 61")},
    };
    for (const Case& c : cases)
        for (const O1Decoder& d : kO1Decoders) {
            Result r = run(d.fn, hex(c.block));
            ASSERT_TRUE(r.ok) << c.name << ", " << d.name;
            EXPECT_EQ(r.bytes, c.plain) << c.name << ", " << d.name;
        }
}

// The decoder's two table layouts on the shapes that stress each: all 256
// contexts with near-flat tables (random bytes), a context holding every
// successor (its end record sits past the last index a bucket can name),
// contexts with runs of frequency-1 symbols (up to 7 records starting in
// one bucket), a context of one symbol owning every slot, short blocks.
TEST(Order1, BothTableLayoutsDecodeAlike) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n : {1, 2, 5, 9, 1000})
        inputs.push_back({"random " + std::to_string(n), random_bytes(n, static_cast<uint32_t>(n))});
    inputs.push_back({"random block", random_bytes(262144, 7)});
    Bytes every_successor;
    for (int round = 0; round < 40; ++round)
        for (int v = 0; v < 256; ++v) {
            every_successor.push_back(0);
            every_successor.push_back(static_cast<uint8_t>(v));
        }
    inputs.push_back({"context 0 followed by every value", every_successor});
    // One busy successor and many seen once: frequency-1 runs.
    Bytes rare;
    for (int v = 0; v < 256; ++v) {
        for (int k = 0; k < 60; ++k) rare.insert(rare.end(), {7, 7});
        rare.insert(rare.end(), {7, static_cast<uint8_t>(v)});
    }
    inputs.push_back({"frequency-1 runs", rare});
    inputs.push_back({"one value", Bytes(5000, 0x78)});
    Bytes words;
    const std::string w = "the quick brown fox jumps over the lazy dog; ";
    while (words.size() < 300000) words.insert(words.end(), w.begin(), w.end());
    inputs.push_back({"words", words});
    for (const auto& [name, in] : inputs) {
        Result r = run(rans_compress_O1, in);
        ASSERT_TRUE(r.ok) << name;
        for (const O1Decoder& d : kO1Decoders) {
            Result back = run(d.fn, r.bytes);
            ASSERT_TRUE(back.ok) << name << ", " << d.name;
            EXPECT_EQ(back.bytes, in) << name << ", " << d.name;
        }
    }
}

TEST(Order1, LongRunOfOneValueIs39Bytes) {
    Result r = run(rans_compress_O1, Bytes(262144, 0x78));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes.size(), 39u);
    EXPECT_EQ(run(rans_uncompress_O1, r.bytes).bytes, Bytes(262144, 0x78));
}

// The integer form of the normalisation's products, which targets with
// wider double evaluation use, against double arithmetic itself: every
// count of every total up to 2500, totals next to powers of two, and
// random pairs up to the largest total a block can give a context.
TEST(Order1, IntegerProductsAreTheDoubleProducts) {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0 && __FLT_EVAL_METHOD__ != 1
    GTEST_SKIP() << "doubles are evaluated in a wider format here: no double reference";
#endif
    int failures = 0;
    auto check = [&failures](int32_t c, int32_t t) {
        const int32_t want = static_cast<int32_t>(static_cast<double>(c) * (4096.0 / t));
        const int32_t got = quarvel::scaled_count(c, quarvel::double_factor(t));
        if (got != want && ++failures <= 5) ADD_FAILURE() << c << " of " << t << ": " << got;
    };
    for (int32_t t = 1; t <= 2500; ++t)
        for (int32_t c = 0; c <= t; ++c) check(c, t);
    for (int k = 12; k <= 30; ++k) {
        for (int32_t t : {(1 << k) - 1, 1 << k, (1 << k) + 1}) {
            for (int32_t c : {1, 2, 3, 49, t / 3, t / 2, t - 1, t}) check(c, t);
        }
    }
    std::mt19937 rng(13);
    for (int k = 0; k < 500000; ++k) {
        const int32_t t = static_cast<int32_t>(1 + rng() % quarvel::MAX_INPUT + 3);
        check(static_cast<int32_t>(rng() % (static_cast<uint32_t>(t) + 1)), t);
        check(static_cast<int32_t>(rng() % 70000) % (t + 1), t);
    }
    EXPECT_EQ(failures, 0);
}

TEST(Order1, NormalisationTruncatesTheDoubleProduct) {
    struct Case {
        std::vector<std::pair<int, int>> counts;  // symbol, count
        std::vector<std::pair<int, int>> freqs;   // symbol, frequency
    };
    std::vector<std::pair<int, int>> all_once, all_freqs;
    for (int s = 0; s < 256; ++s) {
        all_once.push_back({s, 1});
        all_freqs.push_back({s, s == 0 ? 15 : 16});
    }
    // 0 .. 128 seen 41 times, 129 .. 254 once: 31 each, and 126 raised to
    // 1, 4125 in all; giving up the 30 over leaves symbol 0 at exactly 1.
    std::vector<std::pair<int, int>> top_at_one, top_at_one_freqs;
    for (int s = 0; s <= 254; ++s) {
        top_at_one.push_back({s, s <= 128 ? 41 : 1});
        top_at_one_freqs.push_back({s, s == 0 ? 1 : s <= 128 ? 31 : 1});
    }
    const Case cases[] = {
        {{{10, 49}, {20, 49}}, {{10, 2048}, {20, 2047}}},
        {{{10, 2}, {20, 2}}, {{10, 2047}, {20, 2048}}},
        {all_once, all_freqs},
        {top_at_one, top_at_one_freqs},
        {{{1, 1}, {2, 5000}}, {{1, 1}, {2, 4094}}},
        {{{9, 49}}, {{9, 4095}}},
    };
    for (const Case& c : cases) {
        int32_t row[256] = {};
        int32_t total = 0;
        for (auto [s, n] : c.counts) {
            row[s] = n;
            total += n;
        }
        quarvel::normalise_context(row, total);
        int32_t want[256] = {};
        for (auto [s, f] : c.freqs) want[s] = f;
        for (int s = 0; s < 256; ++s) ASSERT_EQ(row[s], want[s]) << "symbol " << s;
    }
}

// A context whose top successor the adjustment would leave at or below 0
// still codes: every successor keeps at least 1 and the row totals 4095.
TEST(Order1, StarvedContextsKeepEverySuccessor) {
    struct Case {
        std::vector<std::pair<int, int>> groups;  // how many successors, seen how often
    };
    const Case cases[] = {
        {{{129, 41}, {127, 1}}},
        {{{113, 47}, {1, 46}, {142, 1}}},
        {{{64, 1}, {83, 704}, {108, 672}}},
    };
    for (const Case& c : cases) {
        int32_t row[256] = {};
        int32_t total = 0;
        int s = 0;
        // Frequent successors first, so the top symbol is the lowest value.
        std::vector<std::pair<int, int>> order = c.groups;
        std::sort(order.begin(), order.end(), [](auto a, auto b) { return a.second > b.second; });
        for (auto [k, n] : order)
            for (int i = 0; i < k; ++i, ++s) {
                row[s] = n;
                total += n;
            }
        quarvel::normalise_context(row, total);
        int32_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            if (v < s) EXPECT_GE(row[v], 1) << v;
            else EXPECT_EQ(row[v], 0) << v;
            sum += row[v];
        }
        EXPECT_EQ(sum, 4095);
    }
}

// Blocks holding one starved context: after a byte 0xFF comes every
// successor in the proportions above.
Bytes starved_block(const std::vector<std::pair<int, int>>& groups, uint32_t seed) {
    Bytes successors;
    int s = 0;
    for (auto [k, n] : groups)
        for (int i = 0; i < k; ++i, ++s)
            successors.insert(successors.end(), n, static_cast<uint8_t>(s));
    std::shuffle(successors.begin(), successors.end(), std::mt19937(seed));
    Bytes in;
    for (uint8_t v : successors) {
        in.push_back(0xFF);
        in.push_back(v);
    }
    return in;
}

TEST(Order1, StarvedContextBlocksRoundTrip) {
    const Bytes inputs[] = {
        starved_block({{129, 41}, {127, 1}}, 1),
        starved_block({{113, 47}, {1, 46}, {142, 1}}, 2),
    };
    ASSERT_EQ(inputs[0].size(), 10832u);
    ASSERT_EQ(inputs[1].size(), 10998u);
    for (const Bytes& in : inputs) {
        Result r = run(rans_compress_O1, in);
        ASSERT_TRUE(r.ok);
        Result back = run(rans_uncompress_O1, r.bytes);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.bytes, in);
    }
}

TEST(Order1, RoundTripsAssortedSizesAndShapes) {
    std::vector<Bytes> inputs;
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 4095, 4096, 4097, 262143, 262144, 262145})
        inputs.push_back(random_bytes(n, static_cast<uint32_t>(n)));
    inputs.push_back(Bytes(100, 0));
    Bytes text_like;
    const std::string words = "the quick brown fox jumps over the lazy dog; ";
    while (text_like.size() < 500000) text_like.insert(text_like.end(), words.begin(), words.end());
    inputs.push_back(text_like);
    inputs.push_back(random_bytes(600000, 5));
    for (const Bytes& in : inputs) {
        Result r = run(rans_compress_O1, in);
        ASSERT_TRUE(r.ok) << in.size();
        Result back = run(rans_uncompress_O1, r.bytes);
        ASSERT_TRUE(back.ok) << in.size();
        EXPECT_EQ(back.bytes, in) << in.size();
    }
}

TEST(Order1, RandomBlockIsLargerThanItsInputAndDecodes) {
    const Bytes in = random_bytes(262144, 42);
    Result r = run(rans_compress_O1, in);
    ASSERT_TRUE(r.ok);
    EXPECT_GT(r.bytes.size(), 300000u);
    EXPECT_LT(r.bytes.size(), 340000u);
    EXPECT_EQ(run(rans_uncompress_O1, r.bytes).bytes, in);
}

TEST(Order1, EmptyInputGivesABlockOfAnEmptyBuffer) {
    Result r = run(rans_compress_O1, Bytes{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, hex("00 00 00 00 | 00 00 8F FF 00 00 | 00 00 80 00 00 00 80 00 00 00 80 00 00 00 80 00"));
    Result back = run(rans_uncompress_O1, r.bytes);
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(back.bytes.empty());
}

TEST(ByOrder, SelectsTheFunctionOfItsOrder) {
    const Bytes inputs[] = {text("abracadabra"), random_bytes(5000, 8), Bytes(77, 3)};
    for (const Bytes& in : inputs) {
        const Result o0 = run(rans_compress_O0, in);
        const Result o1 = run(rans_compress_O1, in);
        for (int32_t order : {0, 1, 2, -1, 255}) {
            uint32_t n = 0;
            Buffer c(rans_compress_by_order(in.data(), static_cast<uint32_t>(in.size()), &n, order));
            ASSERT_TRUE(c);
            const Bytes& want = order == 0 ? o0.bytes : o1.bytes;
            EXPECT_EQ(Bytes(c.get(), c.get() + n), want) << order;
            uint32_t m = 0;
            Buffer d(rans_uncompress_by_order(want.data(), static_cast<uint32_t>(want.size()), &m, order));
            ASSERT_TRUE(d);
            EXPECT_EQ(Bytes(d.get(), d.get() + m), in) << order;
        }
    }
}

}  // namespace

namespace {

// Lengths past 2045222521 are refused before a byte is read, so a small
// buffer suffices to check it.
TEST(Limits, InputsAboveTheLargestLengthGiveNull) {
    const unsigned char one = 0x61;
    for (CodecFn fn : {rans_compress_O0, rans_compress_O1}) {
        for (uint32_t n : {2045222522u, 0xFFFFFFFFu}) {
            uint32_t out = 7;
            EXPECT_EQ(fn(&one, n, &out), nullptr) << n;
            EXPECT_EQ(out, 7u);
        }
    }
}

}  // namespace

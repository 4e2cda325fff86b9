// Order-1 blocks decoded two at a time: every pair, whatever its shapes and
// whatever damage either block carries, ends exactly as each block ends
// alone (bytes, lengths, status, and every byte of the output buffer),
// with inputs and outputs ending at unreadable pages; the same through a
// batch of mixed orders, the public batch entry point and the reader.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "batch.h"
#include "batch_util.h"
#include "stream_util.h"

namespace {

using quarvel::BatchBlock;
using quarvel::Status;

Bytes prose(size_t n, uint32_t seed) {
    static const char* const words[] = {"the ", "miller ", "counts ", "his ", "sacks ", "at ", "dusk, ",
                                        "and ", "river ", "nothing ", "all. ", "Then ", "wheel ", "turns "};
    Bytes b = random_bytes(n, seed);
    Bytes out;
    for (size_t k = 0; out.size() < n; ++k) {
        const char* w = words[b[k % b.size()] % 14];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// The plain bytes of a case: prose and quality-like lines take the slot
// layout, random bytes (every context) the bucket layout.
enum class Kind { prose, quality, random, one_value };

Bytes plain(Kind kind, size_t n, uint32_t seed) {
    switch (kind) {
        case Kind::prose: return prose(n, seed);
        case Kind::quality: {
            Bytes b = random_bytes(n, seed);
            for (size_t i = 0; i < n; ++i) b[i] = i % 101 == 100 ? '\n' : static_cast<uint8_t>(50 + b[i] % 20);
            return b;
        }
        case Kind::random: return random_bytes(n, seed);
        case Kind::one_value: return Bytes(n, 'z');
    }
    return {};
}

struct Shape {
    Kind kind;
    size_t n;
};

BatchCase o1_case(Shape s, uint32_t seed) {
    return {compress_at(1, plain(s.kind, s.n, seed)), 1, static_cast<uint32_t>(s.n)};
}

// Decodes a and b with decompress_O1_two, each input and output in memory
// of its own that ends at an unreadable page. *two: whether they went
// side by side.
std::vector<Outcome> two_outcomes(const BatchCase& a, const BatchCase& b, bool* two = nullptr) {
    const BatchCase* const cases[2] = {&a, &b};
    std::vector<std::unique_ptr<GuardedBytes>> ins, outs;
    BatchBlock blocks[2];
    for (int k = 0; k < 2; ++k) {
        const BatchCase& c = *cases[k];
        ins.push_back(std::make_unique<GuardedBytes>(c.block));
        outs.push_back(std::make_unique<GuardedBytes>(c.out_cap));
        if (!ins.back()->ok() || !outs.back()->ok()) ADD_FAILURE() << "no guarded memory";
        if (c.out_cap > 0) std::memset(outs.back()->data(), kUnwritten, c.out_cap);
        blocks[k] = BatchBlock{ins.back()->data(), static_cast<uint32_t>(c.block.size()), 1, outs.back()->data(),
                               c.out_cap, Status::out_of_memory, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    }
    const bool went = quarvel::decompress_O1_two(blocks[0], blocks[1]);
    if (two != nullptr) *two = went;
    std::vector<Outcome> got;
    for (int k = 0; k < 2; ++k) {
        const uint8_t* const out = outs[k]->data();
        got.push_back(Outcome{blocks[k].status, blocks[k].out_len, blocks[k].block_len,
                              Bytes(out, out + cases[k]->out_cap), blocks[k].lane_symbols});
    }
    return got;
}

// Both blocks end as alone; returns how many did not.
size_t mismatches(const BatchCase& a, const BatchCase& b, const std::string& what, bool* two = nullptr,
                  std::vector<Outcome>* outcomes = nullptr) {
    const std::vector<Outcome> got = two_outcomes(a, b, two);
    if (outcomes != nullptr) *outcomes = got;
    const Outcome alone[2] = {scalar_outcome(a), scalar_outcome(b)};
    size_t bad = 0;
    for (int k = 0; k < 2; ++k) {
        const bool same = got[k] == alone[k];
        EXPECT_TRUE(same) << what << ": block " << "ab"[k] << " gives " << got[k] << ", alone " << alone[k];
        EXPECT_EQ(got[k].lane_symbols, 0u) << what;
        bad += !same;
    }
    return bad;
}

// Pairs of unequal sizes around every edge of the loops: empty and one
// byte (no stream at all, or a tail only), fewer than four bytes (no
// quarters), a quarter of one step, lengths that leave a remainder for
// state 3, and one block running out of steps long before the other.
TEST(Order1Two, PairsOfEveryShapeEndAsEachAlone) {
    const Shape shapes[] = {{Kind::prose, 0},         {Kind::prose, 1},        {Kind::prose, 3},
                            {Kind::prose, 4},         {Kind::prose, 5},        {Kind::prose, 7},
                            {Kind::quality, 64},      {Kind::prose, 1001},     {Kind::quality, 4099},
                            {Kind::prose, 40000},     {Kind::quality, 65537},  {Kind::prose, 262144},
                            {Kind::random, 9000},     {Kind::random, 70001},   {Kind::one_value, 5000},
                            {Kind::one_value, 1}};
    std::vector<BatchCase> cases;
    for (size_t k = 0; k < std::size(shapes); ++k) cases.push_back(o1_case(shapes[k], static_cast<uint32_t>(k)));
    size_t side_by_side = 0;
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t j = 0; j < cases.size(); ++j) {
            bool two = false;
            mismatches(cases[i], cases[j], "shapes " + std::to_string(i) + " and " + std::to_string(j), &two);
            side_by_side += two;
        }
    // Prose and quality lines of a few thousand bytes and more take slots:
    // those pairs must have gone through the two-block loop.
    EXPECT_GE(side_by_side, 25u);
}

// A hand-built block whose every symbol takes in two bytes, the most a
// symbol can: the worst case the two-block loop's stretches are worked out
// for. Its table names context 5 alone, so every lane, starting in context
// 0, decodes in a context the table does not name, where a state comes
// back below 2^12 and takes in two bytes. With exactly `stream` bytes of
// stream behind the states, and the output buffer n bytes.
BatchCase two_bytes_a_symbol(uint32_t n, size_t stream) {
    Bytes b;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(n >> (8 * k)));  // raw length
    const Bytes table = {
        0x05,        // context 5
        0x05,        // its symbol 5,
        0x8F, 0xFF,  // of frequency 4095 (two bytes: 0x80 | 0x0F, 0xFF)
        0x00,        // end of context 5's symbols
        0x00,        // end of the contexts
    };
    b.insert(b.end(), table.begin(), table.end());
    for (int k = 0; k < 4; ++k) b.insert(b.end(), {0x00, 0x00, 0x80, 0x00});  // four states at 2^23
    b.insert(b.end(), stream, 0x00);
    return {b, 1, n};
}

// Pairs with such a block: a stream of exactly two bytes a symbol, one byte
// short and a few over, beside each other and beside ordinary blocks. Any
// stretch of unchecked steps longer than the input allows reads into the
// guard page.
TEST(Order1Two, BlocksOfTwoBytesASymbolReadNothingPastTheirEnd) {
    std::vector<BatchCase> cases;
    for (const uint32_t n : {256u, 4099u, 20000u})
        for (const size_t extra : {size_t{0}, size_t{1}, size_t{7}}) {
            cases.push_back(two_bytes_a_symbol(n, 2 * size_t{n} - (extra == 1)));
            if (extra == 7) cases.back().block.insert(cases.back().block.end(), 7, 0x00);
        }
    cases.push_back(o1_case({Kind::prose, 30000}, 3));
    cases.push_back(o1_case({Kind::quality, 5000}, 4));
    size_t side_by_side = 0;
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t j = 0; j < cases.size(); ++j) {
            bool two = false;
            mismatches(cases[i], cases[j], "cases " + std::to_string(i) + " and " + std::to_string(j), &two);
            side_by_side += two;
        }
    EXPECT_EQ(side_by_side, cases.size() * cases.size()) << "every pair takes the slot layout";
}

TEST(Order1Two, LongSlotBlocksGoSideBySide) {
    bool two = false;
    mismatches(o1_case({Kind::prose, 200000}, 1), o1_case({Kind::quality, 150000}, 2), "prose and quality", &two);
    EXPECT_TRUE(two);
    mismatches(o1_case({Kind::random, 200000}, 1), o1_case({Kind::prose, 150000}, 2), "random and prose", &two);
    EXPECT_FALSE(two) << "a bucket block keeps the loop of one block";
}

// Ways to damage a block: a byte changed at a fraction of its length (in
// the table, the states, early, middle and late in the stream, its very
// last byte), the block cut short at such a place, the raw length
// raised, an output buffer one byte short, fewer than 4 bytes.
struct Damage {
    const char* name;
    std::function<void(BatchCase&)> apply;
};

std::vector<Damage> damages() {
    std::vector<Damage> d;
    for (const double at : {0.0005, 0.01, 0.2, 0.5, 0.9, 0.999}) {
        d.push_back({"flip", [at](BatchCase& c) {
                         if (c.block.size() > 4) c.block[4 + static_cast<size_t>(at * (c.block.size() - 5))] ^= 0x5A;
                     }});
        d.push_back({"cut", [at](BatchCase& c) { c.block.resize(static_cast<size_t>(at * c.block.size())); }});
    }
    d.push_back({"last byte", [](BatchCase& c) { c.block.back() ^= 1; }});
    d.push_back({"one byte short", [](BatchCase& c) { c.block.pop_back(); }});
    d.push_back({"raw length up", [](BatchCase& c) { c.block[0] ^= 1; }});
    d.push_back({"output short", [](BatchCase& c) {
                     if (c.out_cap > 0) --c.out_cap;
                 }});
    d.push_back({"three bytes", [](BatchCase& c) { c.block.resize(3); }});
    return d;
}

TEST(Order1Two, DamageInEitherBlockEndsAsAloneAndSparesThePartner) {
    const Shape shapes[] = {{Kind::prose, 120000}, {Kind::quality, 70003}, {Kind::prose, 777}, {Kind::random, 30000}};
    std::vector<BatchCase> cases;
    for (size_t k = 0; k < std::size(shapes); ++k) cases.push_back(o1_case(shapes[k], static_cast<uint32_t>(k + 40)));
    // Hostile blocks: the decoder's working memory is fixed, but what a
    // fault could make it take stays in a child.
    const int status = exit_status_in_child(size_t{512} << 20, [&] {
        size_t bad = 0;
        for (const Damage& dmg : damages())
            for (size_t i = 0; i < cases.size(); ++i)
                for (size_t j = 0; j < cases.size(); ++j)
                    for (int which = 0; which < 2; ++which) {
                        BatchCase a = cases[i], b = cases[j];
                        dmg.apply(which == 0 ? a : b);
                        const std::string what = std::string(dmg.name) + " in block " + "ab"[which] + ", shapes " +
                                                 std::to_string(i) + " and " + std::to_string(j);
                        std::vector<Outcome> got;
                        bad += mismatches(a, b, what, nullptr, &got);
                        // The undamaged partner decodes whole.
                        if (got[1 - which].status != Status::ok) {
                            ADD_FAILURE() << what << ": the partner fails";
                            ++bad;
                        }
                    }
        return bad == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

// A batch of mixed orders: order-1 blocks pair up around order-0 ones, an
// odd one out alone, and every block ends as alone, with pairing on and off.
TEST(Order1Two, MixedBatchesEndAsOneAtATime) {
    std::vector<BatchCase> all;
    for (uint32_t k = 0; k < 13; ++k) {
        const Shape s{k % 4 == 3 ? Kind::random : k % 2 ? Kind::quality : Kind::prose, 3000 + 9000 * size_t{k}};
        if (k % 3 == 1) {
            all.push_back({compress_at(0, plain(s.kind, s.n, k)), 0, static_cast<uint32_t>(s.n)});
        } else {
            all.push_back(o1_case(s, k));
            if (k == 6) all.back().block[all.back().block.size() / 2] ^= 0x40;  // damaged
        }
    }
    for (const bool pair : {true, false}) {
        const bool before = quarvel::set_o1_two(pair);
        for (size_t count = 0; count <= all.size(); ++count) {
            std::vector<BatchCase> cases(all.begin(), all.begin() + count);
            std::vector<BatchBlock> blocks;
            std::vector<Bytes> outs;
            outs.reserve(count);
            for (const BatchCase& c : cases) {
                outs.emplace_back(c.out_cap, kUnwritten);
                blocks.push_back(BatchBlock{c.block.data(), static_cast<uint32_t>(c.block.size()), c.order,
                                            outs.back().data(), c.out_cap, Status::out_of_memory, 0, 0, 0});
            }
            quarvel::decode_blocks(blocks.data(), blocks.size());
            for (size_t k = 0; k < count; ++k) {
                const Outcome got{blocks[k].status, blocks[k].out_len, blocks[k].block_len, outs[k], 0};
                EXPECT_EQ(got, scalar_outcome(cases[k])) << "pairing " << pair << ", block " << k << " of " << count;
            }
        }
        quarvel::set_o1_two(before);
    }
}

// The public batch entry point over order-1 blocks, one damaged: each
// block's status and bytes as quarvel_decompress gives them.
TEST(Order1Two, PublicBatchEndsAsQuarvelDecompress) {
    std::vector<Bytes> blocks;
    std::vector<size_t> raw;
    for (uint32_t k = 0; k < 7; ++k) {
        raw.push_back(20000 + 31337 * size_t{k});
        blocks.push_back(compress_at(1, plain(k % 2 ? Kind::prose : Kind::quality, raw.back(), k)));
    }
    blocks[3][blocks[3].size() / 3] ^= 0x11;
    blocks[4].resize(blocks[4].size() - 9);
    std::vector<quarvel_block> batch(blocks.size());
    std::vector<Bytes> outs, alone;
    outs.reserve(blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
        outs.emplace_back(raw[k], kUnwritten);
        batch[k] = quarvel_block{blocks[k].data(), blocks[k].size(), outs[k].data(), raw[k], 1, 12345, QUARVEL_OK};
    }
    const quarvel_status first = quarvel_decompress_blocks(batch.data(), batch.size());
    quarvel_status first_alone = QUARVEL_OK;
    for (size_t k = 0; k < blocks.size(); ++k) {
        Bytes out(raw[k], kUnwritten);
        size_t size = 12345;
        const quarvel_status s = quarvel_decompress(blocks[k].data(), blocks[k].size(), out.data(), out.size(), &size, 1);
        if (first_alone == QUARVEL_OK) first_alone = s;
        EXPECT_EQ(batch[k].status, s) << "block " << k;
        EXPECT_EQ(batch[k].out_size, size) << "block " << k;
        EXPECT_EQ(outs[k], out) << "block " << k;
    }
    EXPECT_EQ(first, first_alone);
    EXPECT_EQ(batch[3].status, QUARVEL_CORRUPT);
    EXPECT_EQ(batch[4].status, QUARVEL_CORRUPT);
}

// What a one-thread reader over a memory stream delivers, and its fault.
struct ReadBack {
    Bytes bytes;
    quarvel_status status;
    quarvel_fault fault;
};

ReadBack read_back(const Bytes& stream, unsigned threads) {
    ReadBack r{{}, QUARVEL_OK, {}};
    quarvel_source source;
    quarvel_reader* reader = nullptr;
    if (quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &source) != QUARVEL_OK ||
        quarvel_reader_create(&reader, source, threads, 0) != QUARVEL_OK) {
        ADD_FAILURE() << "no reader";
        return r;
    }
    Bytes buffer(100000);
    for (;;) {
        size_t got = 0;
        r.status = quarvel_reader_read(reader, buffer.data(), buffer.size(), &got);
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + got);
        if (r.status != QUARVEL_OK || got == 0) break;
    }
    quarvel_reader_fault(reader, &r.fault);
    quarvel_reader_free(reader);
    return r;
}

// The reader pairs order-1 frames in its groups: a stream of them, damaged
// in one frame at a time (first or second of a pair, the last, an odd one
// out), reads back the same bytes and the same fault as with every block
// decoded alone, at one thread and at several.
TEST(Order1Two, ReaderDeliversAndFailsAsOneAtATime) {
    Bytes in;
    for (uint32_t k = 0; k < 5; ++k) {
        const Bytes part = plain(k % 2 ? Kind::quality : Kind::prose, BLOCK, k);
        in.insert(in.end(), part.begin(), part.end());
    }
    const Bytes tail = plain(Kind::prose, 5000, 9);
    in.insert(in.end(), tail.begin(), tail.end());
    const Bytes clean = expected_stream(in, QUARVEL_MODE_ORDER1);
    // Where each frame starts: its header is 5 bytes, its payload's length
    // in bytes 1 to 4.
    std::vector<size_t> starts;
    for (size_t at = 0; at < clean.size();) {
        starts.push_back(at);
        at += QUARVEL_FRAME_HEADER_SIZE + quarvel::load_u32le(clean.data() + at + 1);
    }
    ASSERT_EQ(starts.size(), 6u);
    for (size_t frame = 0; frame <= starts.size(); ++frame) {
        Bytes stream = clean;
        if (frame < starts.size()) {
            const size_t payload = quarvel::load_u32le(clean.data() + starts[frame] + 1);
            stream[starts[frame] + QUARVEL_FRAME_HEADER_SIZE + payload / 2] ^= 0x24;
        }
        for (const unsigned threads : {1u, 3u}) {
            const bool before = quarvel::set_o1_two(false);
            const ReadBack alone = read_back(stream, threads);
            quarvel::set_o1_two(true);
            const uint64_t pairs = quarvel::o1_pairs_side_by_side();
            const ReadBack two = read_back(stream, threads);
            quarvel::set_o1_two(before);
            // The first two frames are whole in every case but one: the
            // reader's groups must have paired them.
            if (frame >= 2) {
                EXPECT_GT(quarvel::o1_pairs_side_by_side(), pairs) << "no pair went side by side, threads " << threads;
            }
            const std::string what = "damaged frame " + std::to_string(frame + 1) + ", threads " + std::to_string(threads);
            EXPECT_EQ(two.status, alone.status) << what;
            EXPECT_EQ(two.bytes, alone.bytes) << what;
            EXPECT_EQ(two.fault.kind, alone.fault.kind) << what;
            EXPECT_EQ(two.fault.frame, alone.fault.frame) << what;
            EXPECT_EQ(two.fault.offset, alone.fault.offset) << what;
            if (frame == starts.size()) {
                EXPECT_EQ(two.status, QUARVEL_OK) << what;
                EXPECT_EQ(two.bytes, in) << what;
            } else {
                EXPECT_EQ(two.status, QUARVEL_CORRUPT) << what;
                EXPECT_EQ(two.fault.frame, frame + 1) << what;
            }
        }
    }
}

}  // namespace

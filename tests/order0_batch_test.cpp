// The batch decoder over every variant this CPU has, each forced in turn:
// the same bytes, lengths and status as the one-block decoders give, for
// every mix of block lengths, orders and group sizes, for damaged and cut
// blocks, with every input and output ending at an unreadable page.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "batch_util.h"

namespace {

using quarvel::O0Decoder;
using quarvel::Status;

Bytes letters(size_t n, uint32_t seed, unsigned alphabet) {
    Bytes b = random_bytes(n, seed);
    for (auto& v : b) v = static_cast<uint8_t>('a' + v % alphabet);
    return b;
}

Bytes prose(size_t n) {
    const std::string w = "the miller counts his sacks at dusk, and the river counts nothing at all. ";
    Bytes b;
    while (b.size() < n) b.insert(b.end(), w.begin(), w.end());
    b.resize(n);
    return b;
}

// Plain inputs of many kinds, by kind and length.
Bytes plain(unsigned kind, size_t n, uint32_t seed) {
    switch (kind % 6) {
        case 0: return prose(n);
        case 1: return random_bytes(n, seed);
        case 2: return code_like_bytes(n, seed);
        case 3: return letters(n, seed, 3);
        case 4: return Bytes(n, 'q');  // no stream at all
        default: return letters(n, seed, 40);
    }
}

BatchCase order0_case(unsigned kind, size_t n, uint32_t seed) {
    const Bytes b = compress_at(0, plain(kind, n, seed));
    return {b, 0, static_cast<uint32_t>(n)};
}

class Batch : public testing::TestWithParam<O0Decoder> {};

void expect_as_one_at_a_time(O0Decoder d, const std::vector<BatchCase>& cases, const std::string& what) {
    const std::vector<Outcome> got = batch_outcomes(d, cases);
    for (size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(got[k], scalar_outcome(cases[k])) << what << ": block " << k << " of " << cases.size();
        if (d == O0Decoder::scalar) {
            EXPECT_EQ(got[k].lane_symbols, 0u) << what << ": block " << k;
        }
    }
}

// Lengths around every boundary the lanes meet: none, a tail only, one
// step, the run limits, whole and odd blocks of the frame size.
const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 65, 127, 255, 1000, 4095, 4099, 20001, 65536, 262144};

TEST_P(Batch, MixedLengthsAndKindsDecodeAsOneAtATime) {
    std::mt19937 rng(11);
    std::vector<BatchCase> all;
    for (size_t n : kLengths)
        for (unsigned kind = 0; kind < 6; ++kind) all.push_back(order0_case(kind, n, static_cast<uint32_t>(n + kind)));
    // In order, shuffled, and the long ones first.
    expect_as_one_at_a_time(GetParam(), all, "in order");
    std::shuffle(all.begin(), all.end(), rng);
    expect_as_one_at_a_time(GetParam(), all, "shuffled");
    std::stable_sort(all.begin(), all.end(),
                     [](const BatchCase& a, const BatchCase& b) { return a.out_cap > b.out_cap; });
    expect_as_one_at_a_time(GetParam(), all, "longest first");
}

// Every batch size from one block to more than two lanes' worth, of equal
// and of ragged lengths.
TEST_P(Batch, EveryGroupSize) {
    for (size_t count = 1; count <= 27; ++count) {
        std::vector<BatchCase> equal, ragged;
        for (size_t k = 0; k < count; ++k) {
            equal.push_back(order0_case(static_cast<unsigned>(k), 30000, static_cast<uint32_t>(k)));
            ragged.push_back(order0_case(static_cast<unsigned>(k), 3000 + 7919 * k % 50000, static_cast<uint32_t>(k)));
        }
        const std::vector<Outcome> got = batch_outcomes(GetParam(), equal);
        for (size_t k = 0; k < count; ++k) EXPECT_EQ(got[k], scalar_outcome(equal[k])) << count << " blocks: " << k;
        // Equal blocks that fill the lanes go through the kernel from their
        // first step to near their last; the blocks of one repeated byte
        // (one in six), which have no stream, never take a lane. Too few
        // lanes filled, and none runs.
        const size_t streams = count - (count + 1) / 6;
        const O0Decoder d = GetParam();
        const bool runs = d != O0Decoder::scalar && streams >= quarvel::min_active_blocks(d);
        for (size_t k = 0; k < count && count <= quarvel::lane_blocks(d); ++k) {
            const bool has_stream = k % 6 != 4;
            EXPECT_GE(got[k].lane_symbols, runs && has_stream ? 29000u : 0u) << count << " blocks: " << k;
            EXPECT_LE(got[k].lane_symbols, runs && has_stream ? 30000u : 0u) << count << " blocks: " << k;
        }
        expect_as_one_at_a_time(GetParam(), ragged, std::to_string(count) + " ragged blocks");
    }
}

// Order-1 blocks among order-0 ones, and buffers too small for the block.
TEST_P(Batch, OrderOneBlocksAndSmallBuffers) {
    std::vector<BatchCase> cases;
    for (unsigned k = 0; k < 20; ++k) {
        const Bytes in = plain(k, 20000 + 1000 * k, k);
        const int order = k % 3 == 1 ? 1 : 0;
        BatchCase c{compress_at(order, in), order, static_cast<uint32_t>(in.size())};
        if (k % 5 == 4) c.out_cap -= 1;  // output_too_small, nothing written
        cases.push_back(c);
    }
    const std::vector<Outcome> got = batch_outcomes(GetParam(), cases);
    for (size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(got[k], scalar_outcome(cases[k])) << "block " << k;
        EXPECT_EQ(got[k].status, k % 5 == 4 ? Status::output_too_small : Status::ok) << "block " << k;
    }
}

// Flips and cuts, many damaged blocks to a batch so that they share the
// lanes with each other and with valid ones. Each damaged block must end
// exactly as it does alone: status, output (also where it stops), length.
struct Damaged {
    const char* name;
    unsigned kind;
    size_t n;
};
const Damaged kDamaged[] = {
    {"prose", 0, 9000}, {"random", 1, 5000}, {"code", 2, 12000}, {"three letters", 3, 30000}, {"forty letters", 5, 7000},
};

std::vector<Bytes> flipped(const Bytes& block, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (size_t t = 0; t < count; ++t) {
        Bytes d = block;
        const size_t bit = rng() % (d.size() * 8);
        d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        out.push_back(d);
    }
    return out;
}

// The damaged blocks of one input, decoded twelve at a time beside one
// valid block; returns the count that differ from the one-block decoder.
size_t mismatches(O0Decoder d, const Damaged& c, const std::vector<Bytes>& damaged, uint32_t n) {
    const BatchCase valid = order0_case(c.kind, c.n, 99);
    size_t bad = 0;
    for (size_t at = 0; at < damaged.size(); at += 12) {
        std::vector<BatchCase> cases{valid};
        for (size_t k = at; k < std::min(damaged.size(), at + 12); ++k) cases.push_back({damaged[k], 0, n});
        const std::vector<Outcome> got = batch_outcomes(d, cases);
        for (size_t k = 0; k < cases.size(); ++k) bad += !(got[k] == scalar_outcome(cases[k]));
    }
    return bad;
}

// Runs under an address-space limit: a damaged block that made the decoder
// allocate by what it records fails here alone.
TEST_P(Batch, DamagedBlocksEndAsOneAtATime) {
    for (const Damaged& c : kDamaged) {
        const Bytes block = order0_case(c.kind, c.n, 5).block;
        const uint32_t n = static_cast<uint32_t>(c.n);
        std::vector<Bytes> cut;
        for (size_t k = 0; k < block.size(); k += 1 + k / 64) cut.emplace_back(block.begin(), block.begin() + k);
        const O0Decoder d = GetParam();
        const int status = exit_status_in_child(size_t{256} << 20, [&] {
            const size_t bad = mismatches(d, c, flipped(block, 1500, 3), n) + mismatches(d, c, cut, n);
            return bad == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.name << ": a damaged or cut block ended otherwise than alone";
    }
}

// Bytes past a block are not its: a block followed by more input decodes
// as alone and reports its own length.
TEST_P(Batch, BytesAfterABlockAreNotRead) {
    std::vector<BatchCase> cases;
    for (unsigned k = 0; k < 14; ++k) {
        BatchCase c = order0_case(k, 9000 + 100 * k, k);
        c.block.insert(c.block.end(), 3 + k, static_cast<uint8_t>(0x40 + k));
        cases.push_back(c);
    }
    const std::vector<Outcome> got = batch_outcomes(GetParam(), cases);
    for (size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(got[k], scalar_outcome(cases[k])) << "block " << k;
        EXPECT_EQ(got[k].block_len, cases[k].block.size() - 3 - k) << "block " << k;
    }
}

std::string variant_name(const testing::TestParamInfo<O0Decoder>& info) {
    return quarvel::o0_decoder_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Variants, Batch, testing::ValuesIn(machine_decoders()), variant_name);

TEST(BatchDecoder, ForcingAVariantTheCpuLacksGivesTheBestBelowIt) {
    const O0Decoder before = quarvel::current_o0_decoder();
    for (const O0Decoder d : {O0Decoder::scalar, O0Decoder::avx2, O0Decoder::avx512}) {
        const O0Decoder now = quarvel::set_o0_decoder(d);
        EXPECT_EQ(static_cast<int>(now), std::min(static_cast<int>(d), static_cast<int>(quarvel::best_o0_decoder())));
        EXPECT_EQ(quarvel::current_o0_decoder(), now);
    }
    quarvel::set_o0_decoder(before);
}

}  // namespace

namespace {

// The public entry point, each variant forced in turn: every block as
// quarvel_decompress ends it alone, across more blocks than one chunk of
// the call holds, with the first failure's status returned.
TEST(DecompressBlocks, EachBlockAsQuarvelDecompressEndsItAlone) {
    struct Case {
        Bytes block;
        int order;
        size_t cap;
    };
    std::vector<Case> cases;
    for (unsigned k = 0; k < 110; ++k) {
        const int order = k % 7 == 3 ? 1 : 0;
        const Bytes in = plain(k, 500 + 977 * k % 30000, k);
        Case c{compress_at(order, in), order, in.size()};
        if (k == 40) c.block[c.block.size() / 2] ^= 0x10;  // damaged
        if (k == 41) c.block.resize(c.block.size() - 1);   // cut
        if (k == 60) c.cap -= 1;                           // no room
        if (k == 61) c.order = 0;                          // the wrong order, for a block of order 0
        cases.push_back(c);
    }
    const quarvel::O0Decoder before = quarvel::current_o0_decoder();
    for (const O0Decoder d : machine_decoders()) {
        quarvel::set_o0_decoder(d);
        std::vector<Bytes> outs;
        std::vector<quarvel_block> blocks;
        for (const Case& c : cases) outs.emplace_back(c.cap, kUnwritten);
        for (size_t k = 0; k < cases.size(); ++k)
            blocks.push_back({cases[k].block.data(), cases[k].block.size(), outs[k].data(), cases[k].cap,
                              cases[k].order, 0xDEADBEEF, QUARVEL_INVALID_ARGUMENT});
        const quarvel_status s = quarvel_decompress_blocks(blocks.data(), blocks.size());
        quarvel_status first = QUARVEL_OK;
        for (size_t k = 0; k < cases.size(); ++k) {
            Bytes alone(cases[k].cap, kUnwritten);
            size_t n = 0xDEADBEEF;
            const quarvel_status want = quarvel_decompress(cases[k].block.data(), cases[k].block.size(),
                                                           alone.data(), cases[k].cap, &n, cases[k].order);
            if (first == QUARVEL_OK) first = want;
            EXPECT_EQ(blocks[k].status, want) << quarvel::o0_decoder_name(d) << ": block " << k;
            EXPECT_EQ(blocks[k].out_size, n) << quarvel::o0_decoder_name(d) << ": block " << k;
            EXPECT_EQ(outs[k], alone) << quarvel::o0_decoder_name(d) << ": block " << k;
        }
        EXPECT_NE(first, QUARVEL_OK);  // the faulty blocks above are seen
        EXPECT_EQ(s, first) << quarvel::o0_decoder_name(d);
    }
    quarvel::set_o0_decoder(before);
}

TEST(DecompressBlocks, NoBlocks) {
    EXPECT_EQ(quarvel_decompress_blocks(nullptr, 0), QUARVEL_OK);
    EXPECT_EQ(quarvel_decompress_blocks(nullptr, 3), QUARVEL_INVALID_ARGUMENT);
}

}  // namespace

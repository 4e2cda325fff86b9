// Damaged blocks. Valid blocks of both orders with every single-bit flip,
// every truncation and bytes appended; and hand-built blocks with one
// faulty field each. A damaged block must end as null (out_size untouched)
// or, for the rare damage that makes another valid block, as a decode of
// the length it records; never as a crash or a sanitizer report, which the
// sanitizer build of these tests turns into a failure.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "batch_util.h"
#include "quarvel.h"
#include "rans_core.h"
#include "tables.h"
#include "test_util.h"

namespace {

using quarvel::load_u32le;

struct Order {
    const char* name;
    CodecFn compress;
    CodecFn decompress;
    bool nested;  // order 1: a list of contexts, each with a frequency list
};

const Order kOrders[] = {
    {"order 0", rans_compress_O0, rans_uncompress_O0, false},
    {"order 0, second byte by branch", rans_compress_O0, uncompress_O0_as<quarvel::O0Second::branch>, false},
    {"order 0, second byte by select", rans_compress_O0, uncompress_O0_as<quarvel::O0Second::select>, false},
    {"order 1", rans_compress_O1, rans_uncompress_O1, true},
    {"order 1, slot tables", rans_compress_O1, uncompress_O1_as<quarvel::O1Layout::slots>, true},
    {"order 1, buckets", rans_compress_O1, uncompress_O1_as<quarvel::O1Layout::buckets>, true},
};

// gtest names a parameter by this in test listings.
void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

// The sweeps below run once per order, as separate tests.
class Damage : public testing::TestWithParam<Order> {};

Bytes words(size_t n) {
    const std::string w = "a slow river bends past seven mills, and every mill grinds its own grain; ";
    Bytes b;
    while (b.size() < n) b.insert(b.end(), w.begin(), w.end());
    b.resize(n);
    return b;
}

Bytes skewed(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int> geo(0.4);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(std::min(geo(rng), 255));
    return b;
}

std::vector<Bytes> damage_inputs() {
    Bytes all_values(256);
    for (int v = 0; v < 256; ++v) all_values[v] = static_cast<uint8_t>(v);
    return {
        text("a"),             // order 0: one tail state; order 1: q = 0
        text("abc"),           // order 0: three tail states
        text("abracadabra"),   // a few tail bytes, an empty stream
        text("hello world!"),  // a short stream
        all_values,            // flat frequencies: the stream has no redundancy
        words(400),
        skewed(3000, 1),
        random_bytes(600, 2),  // at order 1 mostly table
        code_like_bytes(2000, 5),  // order 0: many symbols need two bytes
        words(20000),          // large: sampled flips, no truncation sweep
    };
}

// Offset H of a valid block: where the table, terminators included, ends.
size_t table_end(const Bytes& block, bool nested) {
    const uint8_t* const end = block.data() + block.size();
    const uint8_t* const table = block.data() + 4;
    const uint8_t* p =
        nested ? quarvel::read_o1_table(table, end, [](uint32_t, unsigned, uint32_t, uint32_t) {},
                                        [](unsigned, uint32_t, uint32_t) {})
               : quarvel::read_o0_table(table, end, [](unsigned, uint32_t, uint32_t) {});
    EXPECT_NE(p, nullptr);
    return p ? static_cast<size_t>(p - block.data()) : 0;
}

enum Region { kHeader, kTable, kStates, kStream, kRegions };
const char* const kRegionNames[kRegions] = {"header", "table", "states", "stream"};

Region region_of(size_t byte, size_t h) {
    if (byte < 4) return kHeader;
    if (byte < h) return kTable;
    if (byte < h + 16) return kStates;
    return kStream;
}

struct FlipCount {
    size_t flips = 0;
    size_t detected = 0;  // null
    size_t harmless = 0;  // decoded to the original bytes
};

// Every single-bit flip of a valid block decodes to null or to a buffer of
// the length the damaged block records, and most are detected.
TEST_P(Damage, BitFlipsEndCleanlyAndAreMostlyDetected) {
    constexpr size_t kAllBitsUpTo = 512;   // blocks up to this size get every bit flipped
    constexpr size_t kSampledBits = 2048;  // larger ones this many, spread at random
    const Order& order = GetParam();
    FlipCount count[kRegions];
    std::mt19937 rng(77);
    for (const Bytes& in : damage_inputs()) {
        const Result coded = run(order.compress, in);
        ASSERT_TRUE(coded.ok);
        const Bytes& block = coded.bytes;
        const size_t h = table_end(block, order.nested);
        const size_t bits = block.size() * 8;
        const bool every_bit = block.size() <= kAllBitsUpTo;
        for (size_t t = 0; t < (every_bit ? bits : kSampledBits); ++t) {
            const size_t bit = every_bit ? t : rng() % bits;
            Bytes damaged = block;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const Result r = run_guarded(order.decompress, damaged);
            FlipCount& c = count[region_of(bit / 8, h)];
            ++c.flips;
            if (!r.ok) {
                ++c.detected;
                continue;
            }
            ASSERT_EQ(r.bytes.size(), load_u32le(damaged.data())) << in.size() << " bytes, bit " << bit;
            if (r.bytes == in) ++c.harmless;
        }
    }

    FlipCount all;
    std::string detail;
    for (int k = 0; k < kRegions; ++k) {
        all.flips += count[k].flips;
        all.detected += count[k].detected;
        all.harmless += count[k].harmless;
        char line[96];
        std::snprintf(line, sizeof line, "  %s %zu/%zu", kRegionNames[k], count[k].detected, count[k].flips);
        detail += line;
    }
    const double share = static_cast<double>(all.detected) / static_cast<double>(all.flips);
    std::printf("[ flips    ] %s: %zu of %zu single-bit flips detected (%.2f %%), %zu harmless;%s\n",
                order.name, all.detected, all.flips, 100.0 * share, all.harmless, detail.c_str());
    RecordProperty("flips", static_cast<int>(all.flips));
    RecordProperty("flips_detected", static_cast<int>(all.detected));
    // What goes undetected is inherent to the format: a flipped symbol byte
    // in a table renames a symbol without changing any arithmetic, and
    // where frequencies are flat (all 16, say) the stream has no redundancy
    // to betray a flipped bit. Without the final state check fewer than
    // 80 % would be caught at either order (43 % and 74 % on these inputs).
    EXPECT_GT(share, 0.85);
}

// A block cut short anywhere is refused: the decoder needs every byte of a
// valid block to bring its states back to where the encoder started.
TEST_P(Damage, EveryTruncationIsRefused) {
    for (const Bytes& in : damage_inputs()) {
        if (in.size() > 3000) continue;  // quadratic in the block's length
        const Result coded = run(GetParam().compress, in);
        ASSERT_TRUE(coded.ok);
        for (size_t k = 0; k < coded.bytes.size(); ++k) {
            const Bytes cut(coded.bytes.begin(), coded.bytes.begin() + static_cast<long>(k));
            ASSERT_FALSE(run_guarded(GetParam().decompress, cut).ok) << in.size() << " bytes, cut to " << k;
        }
    }
}

// in_size may exceed the block (a caller may pass a buffer's capacity):
// bytes behind the block are never part of it.
TEST_P(Damage, AppendedBytesAreIgnored) {
    const Bytes tails[] = {hex("00"), hex("FF"), random_bytes(16, 3), random_bytes(500, 4)};
    for (const Bytes& in : damage_inputs()) {
        const Result coded = run(GetParam().compress, in);
        ASSERT_TRUE(coded.ok);
        for (const Bytes& tail : tails) {
            Bytes longer = coded.bytes;
            longer.insert(longer.end(), tail.begin(), tail.end());
            const Result r = run(GetParam().decompress, longer);
            ASSERT_TRUE(r.ok) << in.size() << " bytes + " << tail.size();
            EXPECT_EQ(r.bytes, in) << in.size() << " bytes + " << tail.size();
        }
    }
}

// The frame layer refuses a payload its block does not use up, so the
// decoders must say exactly where every block ends, bytes after it or not.
TEST(BlockEnd, DecodersReportTheLengthOfTheBlockNotOfTheInput) {
    using quarvel::O1Layout;
    const O1Layout layouts[] = {O1Layout::automatic, O1Layout::slots, O1Layout::buckets};
    for (const Bytes& in : damage_inputs()) {
        for (int order = 0; order < 2; ++order) {
            const Result coded = run(order == 0 ? rans_compress_O0 : rans_compress_O1, in);
            ASSERT_TRUE(coded.ok);
            Bytes longer = coded.bytes;
            longer.insert(longer.end(), 37, 0xA5);
            Bytes out(in.size() + 1);
            for (O1Layout layout : layouts) {
                uint32_t len = 0, block_len = 0;
                const quarvel::Status s =
                    order == 0 ? quarvel::decompress_O0(longer.data(), static_cast<uint32_t>(longer.size()),
                                                        out.data(), static_cast<uint32_t>(out.size()), &len,
                                                        &block_len)
                               : quarvel::decompress_O1_with(longer.data(), static_cast<uint32_t>(longer.size()),
                                                             out.data(), static_cast<uint32_t>(out.size()), &len,
                                                             layout, nullptr, &block_len);
                ASSERT_EQ(s, quarvel::Status::ok) << order << ", " << in.size() << " bytes";
                EXPECT_EQ(block_len, coded.bytes.size()) << order << ", " << in.size() << " bytes";
                if (order == 0) break;
            }
        }
    }
}

TEST_P(Damage, InputsShorterThanAHeaderAreRefused) {
    const Bytes short_inputs[] = {Bytes{}, hex("01"), hex("01 00"), hex("01 00 00")};
    for (const Bytes& in : short_inputs) EXPECT_FALSE(run(GetParam().decompress, in).ok) << in.size();
}

std::string test_id(const testing::TestParamInfo<Order>& info) {
    static const char* const ids[] = {"Order0", "Order0SecondByBranch", "Order0SecondBySelect",
                                      "Order1", "Order1SlotTables", "Order1Buckets"};
    return ids[info.index];
}

INSTANTIATE_TEST_SUITE_P(Orders, Damage, testing::ValuesIn(kOrders), test_id);

// The same sweeps over the batch decoder, each variant this CPU has forced
// in turn, the damaged block sharing the lanes with valid ones.
std::vector<Order> batch_orders() {
    std::vector<Order> orders;
    for (const quarvel::O0Decoder d : machine_decoders()) {
        const CodecFn fn = d == quarvel::O0Decoder::avx512 ? uncompress_O0_in_batch<quarvel::O0Decoder::avx512>
                           : d == quarvel::O0Decoder::avx2 ? uncompress_O0_in_batch<quarvel::O0Decoder::avx2>
                                                           : uncompress_O0_in_batch<quarvel::O0Decoder::scalar>;
        orders.push_back({quarvel::o0_decoder_name(d), rans_compress_O0, fn, false});
    }
    return orders;
}

std::string batch_id(const testing::TestParamInfo<Order>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Batch, Damage, testing::ValuesIn(batch_orders()), batch_id);

// Four states at STATE_LOW (0x00800000), u32 little-endian each.
#define LOW_STATE "00 00 80 00"
#define LOW_STATES LOW_STATE LOW_STATE LOW_STATE LOW_STATE
// A state just off STATE_LOW (0x00800800), which no block can end with.
#define OFF_STATE "00 08 80 00"
// Four states on slot 1 (0x00800001).
#define SLOT_1_STATES "01 00 80 00 01 00 80 00 01 00 80 00 01 00 80 00"

// Hand-built blocks, each with one field that shows the fault.
struct Handmade {
    const char* fault;
    bool order1;
    const char* block;
    bool ok;
    const char* plain;  // the decoded bytes when ok
};

const Handmade kHandmade[] = {
    // raw_length of 2^31 or more: refused before anything is allocated,
    // even where the table would decode it for free.
    {"raw_length 2^31", false,
     "00 00 00 80"   // raw_length 0x80000000
     "61 8F FF 00"   // 0x61 at 4095
     LOW_STATES,
     false, ""},
    {"raw_length 2^32 - 1", false, "FF FF FF FF | 61 8F FF 00" LOW_STATES, false, ""},
    {"raw_length 2^31 with a context that costs nothing", true,
     "00 00 00 80"      // raw_length 0x80000000
     "00 | 61 00 00 00" // context 0: 0x61 with a stored 0, all 4096 slots
     LOW_STATES,
     false, ""},

    // raw_length 0: an empty buffer, but the table and states still count.
    {"raw_length 0", false, "00 00 00 00 | 00 8F FF 00" LOW_STATES, true, ""},
    {"raw_length 0", true, "00 00 00 00 | 00 00 8F FF 00 00" LOW_STATES, true, ""},
    {"raw_length 0, a state not at STATE_LOW", false,
     "00 00 00 00 | 00 8F FF 00"
     "00 08 80 00"  // state 0: 0x00800800
     LOW_STATE LOW_STATE LOW_STATE,
     false, ""},
    // The final check covers every state, at either order.
    {"raw_length 0, state 1 not at STATE_LOW", false,
     "00 00 00 00 | 00 8F FF 00" LOW_STATE OFF_STATE LOW_STATE LOW_STATE, false, ""},
    {"raw_length 0, state 2 not at STATE_LOW", false,
     "00 00 00 00 | 00 8F FF 00" LOW_STATE LOW_STATE OFF_STATE LOW_STATE, false, ""},
    {"raw_length 0, state 3 not at STATE_LOW", false,
     "00 00 00 00 | 00 8F FF 00" LOW_STATE LOW_STATE LOW_STATE OFF_STATE, false, ""},
    {"raw_length 0, state 0 not at STATE_LOW", true,
     "00 00 00 00 | 00 00 8F FF 00 00" OFF_STATE LOW_STATE LOW_STATE LOW_STATE, false, ""},
    {"raw_length 0, state 1 not at STATE_LOW", true,
     "00 00 00 00 | 00 00 8F FF 00 00" LOW_STATE OFF_STATE LOW_STATE LOW_STATE, false, ""},
    {"raw_length 0, state 2 not at STATE_LOW", true,
     "00 00 00 00 | 00 00 8F FF 00 00" LOW_STATE LOW_STATE OFF_STATE LOW_STATE, false, ""},
    {"raw_length 0, state 3 not at STATE_LOW", true,
     "00 00 00 00 | 00 00 8F FF 00 00" LOW_STATE LOW_STATE LOW_STATE OFF_STATE, false, ""},
    {"raw_length 0, a damaged table", false,
     "00 00 00 00"
     "00 8F FF | 01 00 01 00"  // 0 at 4095, 1 at 1: total 4096
     LOW_STATES,
     false, ""},
    {"raw_length 0, states cut short", true, "00 00 00 00 | 00 00 8F FF 00 00 | 00 00 80 00 00 00 80", false, ""},

    // Runs past 255.
    {"a run carries a member past 255", false,
     "01 00 00 00"
     "FE 01"     // member 254 at 1
     "FF 01 01"  // member 255, run byte 1 (member 256), at 1
     "01 00"
     LOW_STATES,
     false, ""},
    {"a run carries a context past 255", true,
     "01 00 00 00"
     "FE | 61 8F FF 00"     // context 254
     "FF 01 | 61 8F FF 00"  // context 255, run byte 1 (context 256)
     "61 8F FF 00 | 00"
     LOW_STATES,
     false, ""},
    {"a run carries a symbol past 255", true,
     "01 00 00 00"
     "00 | FE 01 | FF 01 01 | 01 00"  // context 0: 254, then 255 with run byte 1
     "00" LOW_STATES,
     false, ""},
    // The same lists with nothing to decode and every state at STATE_LOW:
    // only the run check refuses them.
    {"raw_length 0, a run carries a member past 255", false,
     "00 00 00 00 | FE 01 | FF 01 01 | 01 00" LOW_STATES, false, ""},
    {"raw_length 0, a run carries a context past 255", true,
     "00 00 00 00 | FE | 61 8F FF 00 | FF 01 | 61 8F FF 00 | 61 8F FF 00 | 00" LOW_STATES, false,
     ""},
    {"raw_length 0, a run carries a symbol past 255", true,
     "00 00 00 00 | 00 | FE 01 | FF 01 01 | 01 00 | 00" LOW_STATES, false, ""},

    // Order-0 totals: 4095 is what the encoder writes, 4096 is refused.
    {"order-0 total 4095", false,
     "01 00 00 00"
     "61 8F FE | 62 00 01 | 00"  // 0x61 at 4094, 0x62 at 1 (run byte 0)
     "02 10 80 00"               // state 0: 0x61 coded at slot 2
     LOW_STATE LOW_STATE LOW_STATE,
     true, "61"},
    {"order-0 total 4096", false,
     "01 00 00 00"
     "61 8F FE | 62 00 02 | 00"  // 0x61 at 4094, 0x62 at 2
     "02 10 80 00" LOW_STATE LOW_STATE LOW_STATE,
     false, ""},
    {"order-0 frequency far past the slot table", false,
     "01 00 00 00"
     "61 FF FF 00"  // 0x61 at 32767
     LOW_STATES,
     false, ""},

    // Order-1 context totals: up to 4096 accepted, beyond refused.
    {"order-1 context total 4096, first symbol", true,
     "01 00 00 00"
     "00 | 61 8F FF | 62 00 01 | 00 | 00"  // context 0: 0x61 at 4095, 0x62 at 1
     LOW_STATE LOW_STATE LOW_STATE
     "00 08 80 00",  // state 3: 0x61 at slot 2048
     true, "61"},
    {"order-1 context total 4096, the symbol in slot 4095", true,
     "01 00 00 00"
     "00 | 61 8F FF | 62 00 01 | 00 | 00"
     LOW_STATE LOW_STATE LOW_STATE
     "FF 0F 00 08"  // state 3: 0x62 at slot 4095, then ...
     "00",          // ... the byte it shed
     true, "62"},
    {"order-1 context total 4097", true,
     "01 00 00 00"
     "00 | 61 8F FF | 62 00 02 | 00 | 00"  // 0x61 at 4095, 0x62 at 2
     LOW_STATE LOW_STATE LOW_STATE "00 08 80 00",
     false, ""},
    {"order-1 stored 0 (4096) beside another symbol", true,
     "01 00 00 00"
     "00 | 61 00 | 62 00 01 | 00 | 00"  // 0x61 at 4096, 0x62 at 1
     LOW_STATE LOW_STATE LOW_STATE "00 08 80 00",
     false, ""},
    {"order-1 frequency far past the slot table", true,
     "01 00 00 00 | 00 | 61 FF FF 00 | 00" LOW_STATE LOW_STATE LOW_STATE "00 08 80 00", false, ""},

    // Slots and contexts that no symbol owns. Their decoding is defined
    // (symbol 0 at frequency 0, which collapses the state below 4096); two
    // bytes cannot lift it back to STATE_LOW, so the block is refused.
    {"an unassigned slot", false,
     "01 00 00 00 | 61 8F FF 00"  // 0x61 at 4095: slot 4095 unassigned
     "FF 0F 80 00"                // state 0: slot 4095
     LOW_STATE LOW_STATE LOW_STATE
     "00 00",
     false, ""},
    {"an unassigned slot", true,
     "01 00 00 00 | 00 | 61 8F FF 00 | 00" LOW_STATE LOW_STATE LOW_STATE
     "FF 0F 80 00"  // state 3: slot 4095
     "00 00",
     false, ""},
    // A stream one byte short of what the fast loops may read unchecked.
    // On slot 1, which no symbol owns (0x61 holds slot 0 alone), a state
    // collapses and takes in two bytes, so every step of four states takes
    // eight: the 15 bytes are one short of two steps. (The order-1 decoder
    // with buckets gives free slots a large frequency instead, so only its
    // slot tables go through every step this way.)
    {"15 bytes of stream where two steps need 16", false,
     "08 00 00 00 | 61 01 00" SLOT_1_STATES "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01", false,
     ""},
    {"15 bytes of stream where two steps need 16", true,
     "08 00 00 00 | 00 | 61 01 00 | 00" SLOT_1_STATES "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01",
     false, ""},
    {"a context the table does not name", true,
     "02 00 00 00"
     "00 | 61 8F FF 00 | 00"  // only context 0 is named
     LOW_STATE LOW_STATE LOW_STATE
     "00 08 80 00"  // state 3: 0x61, after which context 0x61 is needed
     "00 00",
     false, ""},
};

// Each block ends right before an unreadable page, so that reading past it
// crashes the test.
TEST(DamageHandmade, BlocksWithOneFaultyField) {
    for (const Handmade& c : kHandmade) {
        if (!c.order1) {
            const Result r = run_guarded(rans_uncompress_O0, hex(c.block));
            EXPECT_EQ(r.ok, c.ok) << c.fault << " (order 0)";
            if (r.ok && c.ok) {
                EXPECT_EQ(r.bytes, hex(c.plain)) << c.fault;
            }
            for (const Order& batch : batch_orders()) {
                const Result in_batch = run_guarded(batch.decompress, hex(c.block));
                EXPECT_EQ(in_batch.ok, c.ok) << c.fault << " (order 0, batch, " << batch.name << ")";
                if (in_batch.ok && c.ok) {
                    EXPECT_EQ(in_batch.bytes, hex(c.plain)) << c.fault << " (batch, " << batch.name << ")";
                }
            }
            continue;
        }
        for (const O1Decoder& d : kO1Decoders) {
            const Result r = run_guarded(d.fn, hex(c.block));
            EXPECT_EQ(r.ok, c.ok) << c.fault << " (order 1, " << d.name << ")";
            if (r.ok && c.ok) {
                EXPECT_EQ(r.bytes, hex(c.plain)) << c.fault;
            }
        }
    }
}

// A block every symbol of which costs nothing (each context names one
// symbol with all 4096 slots) decodes at any length without a byte of
// stream. Recording 2^31 bytes it must still be refused by the allocating
// decoder; accepted, it would take 2 GiB, so it runs in a child that has
// room for that and no more.
TEST(DamageHandmade, RawLength2To31IsRefusedWhereTheBlockWouldDecode) {
#ifdef QUARVEL_TEST_UNDER_TSAN
    GTEST_SKIP() << "an address-space limit here would bind the sanitizer's runtime";
#endif
    // Contexts 0 and 0x61, each with 0x61 at a stored 0; then the states.
    const std::string rest = "00 | 61 00 00 | 61 | 61 00 00 | 00" LOW_STATES;
    const Result thousand = run_guarded(rans_uncompress_O1, hex("E8 03 00 00" + rest));
    ASSERT_TRUE(thousand.ok);
    EXPECT_EQ(thousand.bytes, Bytes(1000, 0x61));

    const Bytes block = hex("00 00 00 80" + rest);
    const int status = exit_status_in_child((size_t{1} << 31) + (size_t{64} << 20), [&block] {
        uint32_t n = 0xDEADBEEF;
        unsigned char* out = rans_uncompress_O1(block.data(), static_cast<uint32_t>(block.size()), &n);
        if (out != nullptr) return 1;
        return n == 0xDEADBEEF ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "1: a block of 2^31 bytes decoded; 2: out_size written on failure";
}

}  // namespace

// The table codecs as pairs: each writer's exact bytes, its reader taking
// them back whole, the forms only the readers take, the rules for totals
// and a stored 0, and the bound of the longest order-1 table.
#include <utility>
#include <vector>

#include "tables.h"
#include "test_util.h"

using namespace quarvel;

namespace {

// A table as a list of contexts, each a list of (symbol, frequency); an
// order-0 table is one such list under context 0.
using Symbols = std::vector<std::pair<unsigned, uint32_t>>;
using Contexts = std::vector<std::pair<unsigned, Symbols>>;

Bytes write_o0(const Symbols& symbols) {
    int32_t freq[256] = {}, member[256] = {};
    for (auto [s, f] : symbols) {
        freq[s] = static_cast<int32_t>(f);
        member[s] = 1;
    }
    Bytes out(MAX_O0_TABLE);
    uint32_t expected_cum = 0;
    uint8_t* end = write_o0_table(out.data(), freq, MemberBits(member), [&](unsigned, uint32_t cum, uint32_t f) {
        EXPECT_EQ(cum, expected_cum);
        expected_cum += f;
    });
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// Reads a table from b; *used is 0 when the reader refuses it.
Symbols read_o0(const Bytes& b, size_t* used) {
    Symbols symbols;
    uint32_t expected_cum = 0;
    const uint8_t* end = read_o0_table(b.data(), b.data() + b.size(), [&](unsigned s, uint32_t cum, uint32_t f) {
        EXPECT_EQ(cum, expected_cum);
        expected_cum += f;
        symbols.push_back({s, f});
    });
    *used = end ? static_cast<size_t>(end - b.data()) : 0;
    return symbols;
}

Bytes write_o1(const Contexts& contexts) {
    std::vector<int32_t> grid(256 * 256);
    int32_t present[256] = {};
    for (const auto& [c, symbols] : contexts) {
        present[c] = 1;
        for (auto [s, f] : symbols) grid[256 * c + s] = static_cast<int32_t>(f);
    }
    Bytes out(MAX_O1_TABLE);
    uint8_t* end = write_o1_table(out.data(), present, reinterpret_cast<int32_t(*)[256]>(grid.data()),
                                  [](unsigned) {}, [](unsigned, unsigned, uint32_t, uint32_t) {});
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

Contexts read_o1(const Bytes& b, size_t* used) {
    Contexts contexts;
    Symbols pending;
    const uint8_t* end = read_o1_table(
        b.data(), b.data() + b.size(),
        [&](uint32_t k, unsigned s, uint32_t, uint32_t f) {
            EXPECT_EQ(k, pending.size());
            pending.push_back({s, f});
        },
        [&](unsigned c, uint32_t count, uint32_t) {
            EXPECT_EQ(count, pending.size());
            contexts.push_back({c, pending});
            pending.clear();
        });
    *used = end ? static_cast<size_t>(end - b.data()) : 0;
    return contexts;
}

// Either pair over one form of table: an order-0 table is context 0's list.
Bytes write_table(bool order1, const Contexts& t) { return order1 ? write_o1(t) : write_o0(t.at(0).second); }

Contexts read_table(bool order1, const Bytes& b, size_t* used) {
    return order1 ? read_o1(b, used) : Contexts{{0, read_o0(b, used)}};
}

// The longest context list: members in pairs with one gap between them,
// the first 30 of them of frequency 128, the other 141 of 1.
Symbols longest_context() {
    Symbols symbols;
    for (unsigned v = 0; v < 256; ++v)
        if (v % 3 != 2) symbols.push_back({v, symbols.size() < 30 ? 128u : 1u});
    return symbols;
}

}  // namespace

TEST(Tables, WritersAndReadersAreInverse) {
    const struct {
        bool order1;
        Contexts table;
        const char* bytes;
    } cases[] = {
        {false, {{0, {{0x61, 4095}}}}, "61 8F FF | 00"},
        {false, {{0, {{0x61, 5}, {0x62, 4090}}}}, "61 05 | 62 00 8F FA | 00"},
        // A member without slots, which the encoder never writes but the
        // reader must take as a member: the run through it stays whole.
        {false, {{0, {{5, 10}, {6, 0}, {7, 4085}}}}, "05 0A | 06 01 00 | 8F F5 | 00"},
        // A stored 0 is 4096: the one symbol of the context owns every slot.
        {true, {{0, {{0x61, 4096}}}}, "00 | 61 00 | 00 | 00"},
        {true, {{0, {{0x61, 4095}}}}, "00 | 61 8F FF | 00 | 00"},
        // Contexts 61 and 62 as a run: 62 carries its run byte.
        {true, {{0x61, {{0x62, 4095}}}, {0x62, {{0x61, 1}, {0x63, 4094}}}},
         "61 | 62 8F FF | 00 | 62 00 | 61 01 63 8F FE | 00 | 00"},
        // A context's total may reach 4096.
        {true, {{7, {{1, 4000}, {2, 96}}}}, "07 | 01 8F A0 | 02 00 60 | 00 | 00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_table(c.order1, c.table), hex(c.bytes)) << c.bytes;
        size_t used;
        EXPECT_EQ(read_table(c.order1, hex(c.bytes), &used), c.table) << c.bytes;
        EXPECT_EQ(used, hex(c.bytes).size()) << c.bytes;
    }
}

// Forms the readers take and the writers do not use: each reads as the
// table the writer then writes shorter.
TEST(Tables, ReadersTakeLongerFormsOfTheWritersTables) {
    const struct {
        bool order1;
        const char* taken;
        const char* written;
    } cases[] = {
        {false, "61 80 05 | 62 00 8F FA | 00", "61 05 | 62 00 8F FA | 00"},  // 5 in two bytes
        {false, "05 0A | 06 00 0B | 07 00 8F EA | 00", "05 0A | 06 01 0B | 8F EA | 00"},  // a run in pieces
        {true, "00 | 61 80 00 | 00 | 00", "00 | 61 00 | 00 | 00"},  // a stored 0 in two bytes
        {true, "00 | 61 90 00 | 00 | 00", "00 | 61 00 | 00 | 00"},  // 4096 itself
    };
    for (const auto& c : cases) {
        size_t used;
        const Bytes written = write_table(c.order1, read_table(c.order1, hex(c.taken), &used));
        EXPECT_EQ(used, hex(c.taken).size()) << c.taken;
        EXPECT_EQ(written, hex(c.written)) << c.taken;
    }
}

TEST(Tables, ReadersRefuseTotalsPastTheirLimit) {
    const struct {
        bool order1;
        const char* bytes;
    } cases[] = {
        {false, "61 90 00 | 00"},                // 4096 at order 0
        {false, "61 8F FF | 62 01 | 00"},        // 4095 + 1
        {true, "00 | 61 00 62 01 | 00 | 00"},    // a stored 0 (4096) + 1
        {true, "00 | 61 90 01 | 00 | 00"},       // 4097
        {true, "00 | 61 8F FF | 00 | 01 00 | 61 8F FF 62 02 | 00 | 00"},  // the second context at 4097
    };
    for (const auto& c : cases) {
        size_t used = 1;
        read_table(c.order1, hex(c.bytes), &used);
        EXPECT_EQ(used, 0u) << c.bytes;
    }
}

// The bound is reached: every context of the table holds the longest list.
TEST(Order1Table, LongestTableIsItsBound) {
    const Symbols longest = longest_context();
    ASSERT_EQ(longest.size(), 171u);
    Contexts all;
    for (unsigned c = 0; c < 256; ++c) all.push_back({c, longest});
    EXPECT_EQ(write_o1({{5, longest}}).size(), 1 + MAX_O1_CONTEXT_LIST + 1);
    const Bytes table = write_o1(all);
    EXPECT_EQ(table.size(), MAX_O1_TABLE);
    size_t used;
    EXPECT_EQ(read_o1(table, &used), all);
    EXPECT_EQ(used, table.size());
}

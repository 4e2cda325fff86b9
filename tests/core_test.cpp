// The coder primitives and the SymbolList format.
#include <algorithm>
#include <array>
#include <numeric>

#include "rans_core.h"
#include "tables.h"
#include "test_util.h"

using namespace quarvel;

TEST(EncEntryInit, FieldsMatchTheDerivation) {
    struct Case {
        uint32_t cum, freq, limit, recip, offset, compl_freq, shift;
        uint64_t wide_recip;
    };
    const Case cases[] = {
        {0, 1, 524288, 0xFFFFFFFF, 4095, 4095, 32, 0xFFFFFFFFFFFFFFFF},
        {7, 1, 524288, 0xFFFFFFFF, 7 + 4095, 4095, 32, 0xFFFFFFFFFFFFFFFF},
        {0, 2, 2 << 19, 0x80000000, 0, 4094, 32, 0x8000000000000000},
        {5, 3, 3 << 19, 0xAAAAAAAB, 5, 4093, 33, 0x5555555555555556},
        {0, 16, 8388608, 0x80000000, 0, 4080, 35, 0x1000000000000000},
        {0, 4095, 2146959360, 2148008065, 0, 1, 43, 0x0010010010010011},
        {0, 4096, 0x80000000, 0x80000000, 0, 0, 43, 0x0010000000000000},
    };
    for (const Case& c : cases) {
        const EncodeEntry e = enc_entry_init(c.cum, c.freq);
        EXPECT_EQ(e.limit, c.limit) << c.freq;
        EXPECT_EQ(e.recip, c.recip) << c.freq;
        EXPECT_EQ(e.offset, c.offset) << c.freq;
        EXPECT_EQ(e.compl_freq, c.compl_freq) << c.freq;
        EXPECT_EQ(e.recip_shift, c.shift) << c.freq;
        const WideEncodeEntry w = enc_entry_init<WideEncodeEntry>(c.cum, c.freq);
        EXPECT_EQ(w.limit, c.limit) << c.freq;
        EXPECT_EQ(w.recip, c.wide_recip) << c.freq;
        EXPECT_EQ(w.offset, c.offset) << c.freq;
        EXPECT_EQ(w.compl_freq, c.compl_freq) << c.freq;
    }
}

// Both forms divide exactly where it is hardest: the largest state of each
// frequency, and the states just below and at the multiples near it; the
// wide form also through the multiply by halves.
TEST(EncEntryInit, QuotientsAreExactUpToTheLimit) {
    for (uint32_t freq = 1; freq <= PROB_TOTAL; ++freq) {
        const EncodeEntry e = enc_entry_init(0, freq);
        const WideEncodeEntry w = enc_entry_init<WideEncodeEntry>(0, freq);
        const uint32_t top = freq << 19;
        for (uint32_t x : {top - 1, top - freq, top - freq - 1, freq, freq + 1, STATE_LOW >> 8}) {
            // Frequency 1 comes out one short, which its offset makes good.
            const uint32_t want = freq == 1 ? x - 1 : x / freq;
            ASSERT_EQ(e.quotient(x), want) << "freq " << freq << " x " << x;
            ASSERT_EQ(w.quotient(x), want) << "freq " << freq << " x " << x;
            ASSERT_EQ(mul_high_by_halves(x, w.recip), want) << "freq " << freq << " x " << x;
        }
    }
}

// enc_put of one entry on one state: the bytes it sheds, top address first
// in shedding order, and the state it leaves.
TEST(EncPut, ShedsLowBytesFirstAndScalesTheState) {
    struct Case {
        uint32_t cum, freq, x, x_after;
        Bytes shed;  // in address order
    };
    const Case cases[] = {
        {0, 1, 8388608, 134217728, {0x00}},
        {0, 1, 0x7FFFFFFF, 134213632, {0xFF, 0xFF}},
        {0, 16, 8388608, 8388608 / 256 / 16 * 4096, {0x00}},
        {0, 4095, 8388608, 8390656, {}},
    };
    for (const Case& c : cases) {
        uint8_t buf[8] = {};
        uint8_t* p = buf + 8;
        CoderState x = c.x;
        enc_put(x, p, enc_entry_init(c.cum, c.freq));
        EXPECT_EQ(x, c.x_after) << c.freq;
        EXPECT_EQ(Bytes(p, buf + 8), c.shed) << c.freq;
    }
    // The last case decodes back without taking in a byte.
    CoderState x = 8390656;
    EXPECT_EQ(dec_slot(x), 2048u);
    const uint8_t none[2] = {0xAA, 0xAA};
    const uint8_t* p = none;
    dec_advance(x, p, 0, 4095);
    EXPECT_EQ(x, STATE_LOW);
    EXPECT_EQ(p, none);
}

// enc_put agrees with the exact formula and dec_advance undoes it, bytes
// included, over every frequency and a spread of cums and states, with
// both forms of entry.
template <class Entry>
void check_enc_put_inverse() {
    std::mt19937 rng(12345);
    const uint32_t fixed_states[] = {STATE_LOW, STATE_LOW + 1, 0x7FFFFFFF, 0x40000000, 0x12345678};
    for (uint32_t freq = 1; freq <= PROB_TOTAL; ++freq) {
        for (int k = 0; k < 12; ++k) {
            const uint32_t cum = k == 0 ? 0 : k == 1 ? PROB_TOTAL - freq : rng() % (PROB_TOTAL - freq + 1);
            const uint32_t x0 = k < 5 ? fixed_states[k] : STATE_LOW + rng() % (0x80000000u - STATE_LOW);
            const Entry e = enc_entry_init<Entry>(cum, freq);
            // Room for 2 shed bytes below buf + 4, and the 2 readable
            // bytes dec_advance requires at its read position above them.
            uint8_t buf[6] = {};
            uint8_t* p = buf + 4;
            CoderState x = x0;
            enc_put(x, p, e);
            ASSERT_GE(x, STATE_LOW);
            ASSERT_LT(x, 0x80000000u);
            ASSERT_LE(buf + 4 - p, 2);
            // Exact formula, applied to the state after shedding.
            uint32_t shed_state = x0;
            while (shed_state >= e.limit) shed_state >>= 8;
            ASSERT_EQ(x, shed_state / freq * PROB_TOTAL + shed_state % freq + cum)
                << "freq " << freq << " x " << x0;
            const uint8_t* r = p;
            dec_advance(x, r, cum, freq);
            ASSERT_EQ(x, x0) << "freq " << freq << " cum " << cum;
            ASSERT_EQ(r, buf + 4);
        }
    }
}

TEST(EncPut, DecAdvanceIsItsInverse) {
    check_enc_put_inverse<EncodeEntry>();
    check_enc_put_inverse<WideEncodeEntry>();
}

// The two ways of taking a second byte shed the same bytes, leave the
// same state and take the bytes in again alike, over every frequency and
// a spread of cums and states; the states include those that shed two
// bytes (frequencies below 16, states at or above freq << 27).
TEST(EncPut, BothSecondByteVariantsShedAndTakeInTheSameBytes) {
    std::mt19937 rng(777);
    int two_byte_cases = 0;
    for (uint32_t freq = 1; freq <= PROB_TOTAL; ++freq) {
        for (int k = 0; k < 24; ++k) {
            const uint32_t cum = rng() % (PROB_TOTAL - freq + 1);
            const uint64_t two_from = uint64_t{freq} << 27;  // the first state that sheds two
            const uint32_t x0 = static_cast<uint32_t>(
                k == 0   ? 0x7FFFFFFF
                : k == 1 ? STATE_LOW
                : k == 2 ? std::min<uint64_t>(two_from - 1, 0x7FFFFFFF)
                : k == 3 ? std::min<uint64_t>(two_from, 0x7FFFFFFF)
                         : STATE_LOW + rng() % (0x80000000u - STATE_LOW));
            const EncodeEntry e = enc_entry_init(cum, freq);
            uint8_t by_branch[6] = {}, by_select[6] = {};
            uint8_t* pb = by_branch + 4;
            uint8_t* ps = by_select + 4;
            CoderState xb = x0, xs = x0;
            enc_put<SecondByte::branch>(xb, pb, e);
            enc_put<SecondByte::select>(xs, ps, e);
            const long shed = by_branch + 4 - pb;
            ASSERT_EQ(xs, xb) << "freq " << freq << " x " << x0;
            ASSERT_EQ(by_select + 4 - ps, shed) << "freq " << freq << " x " << x0;
            ASSERT_EQ(Bytes(ps, by_select + 4), Bytes(pb, by_branch + 4)) << "freq " << freq << " x " << x0;
            two_byte_cases += shed == 2;
            // Both decoders take in exactly those bytes; the two bytes above
            // the shed ones (readable, as dec_advance requires) are junk
            // that neither may use.
            by_branch[4] = by_branch[5] = 0xA5;
            for (SecondByte second : {SecondByte::branch, SecondByte::select}) {
                CoderState x = xb;
                const uint8_t* r = pb;
                if (second == SecondByte::branch)
                    dec_advance<SecondByte::branch>(x, r, cum, freq);
                else
                    dec_advance<SecondByte::select>(x, r, cum, freq);
                ASSERT_EQ(x, x0) << "freq " << freq << " cum " << cum << " x " << x0;
                ASSERT_EQ(r, by_branch + 4) << "freq " << freq << " x " << x0;
            }
        }
    }
    EXPECT_GT(two_byte_cases, 15 * 4);  // every frequency below 16 at least at 2^31 - 1 and freq << 27
}

// The table's estimate of how many symbols need two bytes, against the
// count while coding: a skewed table with a long tail of rare symbols, one
// of text-like proportions, and one with nothing below 16.
TEST(PairWeight, EstimatesTheShareOfTwoByteSymbols) {
    struct Case {
        const char* name;
        std::vector<uint32_t> freq;  // sums to at most 4096
    };
    std::vector<uint32_t> tail(40, 1), text_like(10, 300), flat(256, 16);
    for (uint32_t f = 2; f < 16; ++f) tail.insert(tail.end(), 6, f);
    tail.push_back(4096 - std::accumulate(tail.begin(), tail.end(), 0u));
    for (uint32_t f : {1, 1, 2, 3, 5, 8, 13, 40, 60, 100}) text_like.push_back(f);
    text_like.push_back(4095 - std::accumulate(text_like.begin(), text_like.end(), 0u));
    flat.back() = 15;
    const Case cases[] = {{"long tail", tail}, {"text-like", text_like}, {"flat", flat}};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        uint32_t weight = 0, cum = 0;
        std::vector<EncodeEntry> enc;
        std::vector<uint32_t> slot_owner;
        for (uint32_t k = 0; k < c.freq.size(); ++k) {
            weight += pair_weight(c.freq[k]);
            enc.push_back(enc_entry_init(cum, c.freq[k]));
            slot_owner.insert(slot_owner.end(), c.freq[k], k);
            cum += c.freq[k];
        }
        // Symbols drawn as the table says, coded into one state.
        uint8_t buf[4];
        CoderState x = STATE_LOW;
        int two = 0;
        const int symbols = 400000;
        for (int i = 0; i < symbols; ++i) {
            uint8_t* p = buf + 2;
            enc_put(x, p, enc[slot_owner[rng() % slot_owner.size()]]);
            two += p == buf;
        }
        const double estimate = weight / 1048576.0, share = two / double(symbols);
        EXPECT_NEAR(estimate, share, 0.002 + 0.15 * share) << c.name;
        if (c.freq.size() == 256) {
            EXPECT_EQ(weight, pair_weight(15)) << c.name;
        }
    }
    // The long tail is well above the mark where coding switches to
    // select, text below it.
    EXPECT_EQ(second_byte_for(PAIR_SHARE_SELECT), SecondByte::select);
    EXPECT_EQ(second_byte_for(PAIR_SHARE_SELECT - 1), SecondByte::branch);
}

namespace {

Bytes write_freq_list(const std::array<int32_t, 256>& freq) {
    Bytes out(2048);
    uint8_t* end = write_symbol_list(out.data(), MemberBits(freq.data()), [&](unsigned v, uint8_t* p) {
        return write_freq(p, static_cast<uint32_t>(freq[v]));
    });
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// Reads a frequency list back; *used is 0 on a malformed list. The members
// are kept as read, not stored by value, so that a reader that lets a
// member past 255 through shows as a list accepted, not as a write past
// the array that only a sanitizer would see.
std::array<int32_t, 256> read_freq_list(const Bytes& b, size_t* used) {
    std::vector<std::pair<unsigned, int32_t>> members;
    const uint8_t* end = read_symbol_list(b.data(), b.data() + b.size(),
                                          [&](unsigned v, const uint8_t* p, const uint8_t* e) {
                                              uint32_t f;
                                              p = read_freq(p, e, f);
                                              if (p) members.push_back({v, static_cast<int32_t>(f)});
                                              return p;
                                          });
    *used = end ? static_cast<size_t>(end - b.data()) : 0;
    std::array<int32_t, 256> freq{};
    for (auto [v, f] : members)
        if (v < freq.size()) freq[v] = f;
    return freq;
}

}  // namespace

TEST(SymbolList, WritesAndReadsTheDocumentedBytes) {
    struct Case {
        std::vector<std::pair<int, int>> members;
        std::string bytes;
    };
    std::vector<std::pair<int, int>> ones_1_to_255;
    std::string ones_bytes = "01 01 02 FD";
    for (int v = 1; v <= 255; ++v) ones_1_to_255.push_back({v, v == 1 ? 1 : 2});
    for (int v = 2; v <= 255; ++v) ones_bytes += " 02";
    ones_bytes += " 00";
    const Case cases[] = {
        {{{0, 0x11}, {1, 0x12}, {2, 0x13}, {5, 0x14}, {6, 0x15}}, "00 11 | 01 01 12 | 13 | 05 14 | 06 00 15 | 00"},
        {{{0x61, 1863}, {0x62, 744}, {0x63, 372}, {0x64, 372}, {0x72, 744}},
         "61 87 47 | 62 02 82 E8 | 81 74 | 81 74 | 72 82 E8 | 00"},
        {{{0, 4095}}, "00 8F FF 00"},
        {{{254, 0x21}, {255, 0x22}}, "FE 21 FF 00 22 00"},
        {{{62, 1}, {63, 2}, {65, 3}}, "3E 01 | 3F 00 02 | 41 03 | 00"},  // a run ending at bit 63
        {{{10, 127}, {20, 128}, {30, 4095}}, "0A 7F 14 80 80 1E 8F FF 00"},
        {ones_1_to_255, ones_bytes},
    };
    for (const Case& c : cases) {
        std::array<int32_t, 256> freq{};
        for (auto [v, f] : c.members) freq[v] = f;
        EXPECT_EQ(write_freq_list(freq), hex(c.bytes)) << c.bytes;
        size_t used;
        EXPECT_EQ(read_freq_list(hex(c.bytes), &used), freq) << c.bytes;
        EXPECT_EQ(used, hex(c.bytes).size());
    }
}

TEST(SymbolList, AllValuesUseOneRunOf254) {
    std::array<int32_t, 256> freq;
    freq.fill(16);
    freq[0] = 15;
    Bytes b = write_freq_list(freq);
    ASSERT_EQ(b.size(), 4u + 255 + 1);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), hex("00 0F 01 FE"));
    size_t used;
    EXPECT_EQ(read_freq_list(b, &used), freq);
    EXPECT_EQ(used, b.size());
}

TEST(SymbolList, ReaderRefusesMalformedLists) {
    const char* bad[] = {
        "",             // nothing at all
        "61",           // no payload
        "61 85",        // two-byte frequency cut short
        "61 05",        // no terminator
        "61 05 62",     // run byte missing
        "FE 01 FF 01 01 00",     // a run carrying a member past 255, no terminator
        "FE 01 FF 01 01 01 00",  // the same run in a complete list
        "61 05 60 05 00",    // members going down
        "61 05 61 05 00",    // a member twice
    };
    for (const char* s : bad) {
        size_t used = 1;
        read_freq_list(hex(s), &used);
        EXPECT_EQ(used, 0u) << s;
    }
}

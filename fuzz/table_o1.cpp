// Property: the order-1 table's writer and reader are a matched pair. On
// any bytes the reader reads nothing at or beyond the end of its input and
// sees a well-formed table or none: contexts increasing, each with one
// symbol or more, increasing, every frequency in 1..4096 (a stored 0 being
// 4096), each symbol's cum the total before it and no context's total above
// O1_MAX_TOTAL. Every table it accepts, the writer writes again within
// MAX_O1_TABLE bytes, each context's list within MAX_O1_CONTEXT_LIST, and
// in at most the bytes the reader took, byte for byte the same where just
// as long; and the reader takes the writer's bytes back, all of them, as
// the same table.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "tables.h"

using namespace quarvel_fuzz;

namespace {

// A table as the reader saw it: the named contexts in table order, each
// with its symbols and their frequencies.
struct Seen {
    using Symbols = std::vector<std::pair<unsigned, uint32_t>>;
    std::vector<std::pair<unsigned, Symbols>> contexts;
    Symbols pending;  // the context being read, until the reader names it
    int last_symbol = -1;
    uint32_t total = 0;

    void symbol(uint32_t k, unsigned s, uint32_t cum, uint32_t f) {
        if (s > 255 || static_cast<int>(s) <= last_symbol) fail("symbols out of order or past 255");
        if (k != pending.size() || cum != total) fail("k or cum is not the count or total before");
        if (f < 1 || f > quarvel::PROB_TOTAL || cum + f > quarvel::O1_MAX_TOTAL)
            fail("a frequency or a total out of range");
        last_symbol = static_cast<int>(s);
        pending.push_back({s, f});
        total += f;
    }

    void context(unsigned c, uint32_t k, uint32_t t) {
        if (c > 255 || (!contexts.empty() && c <= contexts.back().first))
            fail("contexts out of order or past 255");
        if (k != pending.size() || t != total || k == 0)
            fail("a context's count or total differs, or it is empty");
        contexts.push_back({c, std::move(pending)});
        pending.clear();
        last_symbol = -1;
        total = 0;
    }
};

const uint8_t* read(const uint8_t* p, const uint8_t* end, Seen& seen) {
    const uint8_t* q = quarvel::read_o1_table(
        p, end, [&](uint32_t k, unsigned s, uint32_t cum, uint32_t f) { seen.symbol(k, s, cum, f); },
        [&](unsigned c, uint32_t k, uint32_t total) { seen.context(c, k, total); });
    if (q != nullptr && (q <= p || q > end)) fail("the reader stops outside its input");
    return q;
}

// The writer's input: which contexts to write and every context's row.
// Kept between runs, and cleared row by row after each, since clearing
// 256 KiB a run would take most of the fuzzer's time.
int32_t grid[256][256];

// Writes contexts[from, to) of seen at out, checking what the writer says
// of each symbol; returns the table's length.
size_t write(const Seen& seen, size_t from, size_t to, uint8_t* out) {
    int32_t present[256] = {};
    for (size_t i = from; i < to; ++i) {
        const auto& [c, symbols] = seen.contexts[i];
        present[c] = 1;
        for (auto [s, f] : symbols) grid[c][s] = static_cast<int32_t>(f);
    }
    uint32_t cum = 0;
    const uint8_t* const end = quarvel::write_o1_table(
        out, present, grid, [&](unsigned) { cum = 0; },
        [&](unsigned c, unsigned s, uint32_t at, uint32_t f) {
            if (at != cum || f != static_cast<uint32_t>(grid[c][s]))
                fail("the writer's cum or freq differs from the table");
            cum += f;
        });
    for (size_t i = from; i < to; ++i) std::memset(grid[seen.contexts[i].first], 0, sizeof grid[0]);
    return static_cast<size_t>(end - out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ExactCopy in(data, size);
    Seen seen;
    const uint8_t* const stop = read(in.get(), in.get() + size, seen);
    if (stop == nullptr) return 0;

    // Each context alone: its symbol byte, its list, the outer terminator,
    // in a buffer of just that size, so that a longer write is an ASan
    // report.
    std::unique_ptr<uint8_t[]> one(new uint8_t[1 + quarvel::MAX_O1_CONTEXT_LIST + 1]);
    for (size_t i = 0; i < seen.contexts.size(); ++i)
        if (write(seen, i, i + 1, one.get()) > 1 + quarvel::MAX_O1_CONTEXT_LIST + 1)
            fail("a context's list is longer than its bound");

    std::unique_ptr<uint8_t[]> out(new uint8_t[quarvel::MAX_O1_TABLE]);
    const size_t written = write(seen, 0, seen.contexts.size(), out.get());
    check_table_round_trip(in.get(), static_cast<size_t>(stop - in.get()), out.get(), written,
                           [&](const uint8_t* p, const uint8_t* end) {
                               Seen again;
                               return read(p, end, again) == end && again.contexts == seen.contexts;
                           });
    return 0;
}

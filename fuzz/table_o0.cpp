// Property: the order-0 table's writer and reader are a matched pair. On
// any bytes the reader reads nothing at or beyond the end of its input and
// sees a well-formed table or none: members increasing, each member's cum
// the total before it, the total at most O0_MAX_TOTAL. Every table it
// accepts, the writer writes again within MAX_O0_TABLE bytes and in at
// most the bytes the reader took, byte for byte the same where just as
// long; and the reader takes the writer's bytes back, all of them, as the
// same table.
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "tables.h"

using namespace quarvel_fuzz;

namespace {

// A table as the reader saw it. A member may have frequency 0, so the
// members are kept apart from the frequencies.
struct Seen {
    int32_t member[256] = {};
    int32_t freq[256] = {};
    int last = -1;
    uint32_t total = 0;

    void add(unsigned v, uint32_t cum, uint32_t f) {
        if (v > 255 || static_cast<int>(v) <= last) fail("members out of order or past 255");
        if (cum != total) fail("cum is not the total of the members before");
        if (cum + f > quarvel::O0_MAX_TOTAL) fail("the total passes 4095");
        last = static_cast<int>(v);
        member[v] = 1;
        freq[v] = static_cast<int32_t>(f);
        total += f;
    }
};

// Reads a table from [p, end) into seen; its end, or null.
const uint8_t* read(const uint8_t* p, const uint8_t* end, Seen& seen) {
    const uint8_t* q = quarvel::read_o0_table(
        p, end, [&](unsigned v, uint32_t cum, uint32_t f) { seen.add(v, cum, f); });
    if (q != nullptr && (q <= p || q > end)) fail("the reader stops outside its input");
    return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ExactCopy in(data, size);
    Seen seen;
    const uint8_t* const stop = read(in.get(), in.get() + size, seen);
    if (stop == nullptr) return 0;

    // Exactly the bound, on the heap: a write past it is an ASan report.
    std::unique_ptr<uint8_t[]> out(new uint8_t[quarvel::MAX_O0_TABLE]);
    uint32_t cum = 0;
    const uint8_t* const written =
        quarvel::write_o0_table(out.get(), seen.freq, quarvel::MemberBits(seen.member),
                                [&](unsigned v, uint32_t c, uint32_t f) {
                                    if (c != cum || f != static_cast<uint32_t>(seen.freq[v]))
                                        fail("the writer's cum or freq differs from the table");
                                    cum += f;
                                });
    check_table_round_trip(in.get(), static_cast<size_t>(stop - in.get()), out.get(),
                           static_cast<size_t>(written - out.get()),
                           [&](const uint8_t* p, const uint8_t* end) {
                               Seen again;
                               return read(p, end, again) == end &&
                                      std::memcmp(again.member, seen.member, sizeof seen.member) == 0 &&
                                      std::memcmp(again.freq, seen.freq, sizeof seen.freq) == 0;
                           });
    return 0;
}

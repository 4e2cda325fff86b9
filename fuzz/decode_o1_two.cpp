// Property: order-1 blocks decoded two at a time (decompress_O1_two) end
// exactly as each ends alone (decompress_O1): the same status, the same
// lengths, the same output bytes (also those written before a block
// fails), and each reads nothing outside its own input nor writes outside
// its own buffer. The input is one block B; its copies are B cut at
// twelve lengths and B with twelve bytes changed (positions and values
// taken from B's own last bytes), and the pairs are B with each copy (B
// first, then second, in turn) and each cut with the changed copy beside
// it: damage in either block of a pair, the other whole or damaged too.
//
// Blocks that record a raw_length above MAX_FUZZ_RAW_LENGTH get a buffer
// of that size instead and end as output_too_small, as they would alone.
// The seed two_bytes_a_symbol (made by hand, as
// tests/order1_two_test.cpp makes it) takes in two bytes at every symbol,
// the most the two-block loop's unchecked stretches allow for, and its
// cuts end its stream at every remainder.
#include <cstring>
#include <memory>
#include <vector>

#include "batch.h"
#include "fuzz_util.h"

using namespace quarvel_fuzz;

namespace {

struct Copy {
    std::unique_ptr<uint8_t[]> in;
    uint32_t in_size;
    uint32_t cap;
};

Copy make_copy(const std::vector<uint8_t>& b) {
    Copy c{std::unique_ptr<uint8_t[]>(new uint8_t[b.empty() ? 1 : b.size()]), static_cast<uint32_t>(b.size()), 0};
    if (!b.empty()) std::memcpy(c.in.get(), b.data(), b.size());
    const uint32_t raw = b.size() >= 4 ? load_u32le(b.data()) : 0;
    c.cap = raw <= MAX_FUZZ_RAW_LENGTH ? raw : MAX_FUZZ_RAW_LENGTH;
    return c;
}

// A block's end: its status, lengths on ok, and its whole buffer, each
// buffer exactly sized and first filled with 0xA5.
struct End {
    quarvel::Status status;
    uint32_t out_len, block_len;
    std::vector<uint8_t> out;
    bool operator==(const End& e) const {
        return status == e.status && out == e.out &&
               (status != quarvel::Status::ok || (out_len == e.out_len && block_len == e.block_len));
    }
};

End alone(const Copy& c) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[c.cap ? c.cap : 1]);
    std::memset(out.get(), 0xA5, c.cap);
    End e{quarvel::Status::ok, 0, 0, {}};
    e.status = quarvel::decompress_O1(c.in.get(), c.in_size, out.get(), c.cap, &e.out_len, &e.block_len);
    e.out.assign(out.get(), out.get() + c.cap);
    return e;
}

void pair(const Copy& a, const Copy& b, const End& want_a, const End& want_b) {
    std::unique_ptr<uint8_t[]> out_a(new uint8_t[a.cap ? a.cap : 1]), out_b(new uint8_t[b.cap ? b.cap : 1]);
    std::memset(out_a.get(), 0xA5, a.cap);
    std::memset(out_b.get(), 0xA5, b.cap);
    quarvel::BatchBlock x{a.in.get(), a.in_size, 1, out_a.get(), a.cap, quarvel::Status::out_of_memory, 0, 0, 0};
    quarvel::BatchBlock y{b.in.get(), b.in_size, 1, out_b.get(), b.cap, quarvel::Status::out_of_memory, 0, 0, 0};
    quarvel::decompress_O1_two(x, y);
    const End got_a{x.status, x.out_len, x.block_len, std::vector<uint8_t>(out_a.get(), out_a.get() + a.cap)};
    const End got_b{y.status, y.out_len, y.block_len, std::vector<uint8_t>(out_b.get(), out_b.get() + b.cap)};
    if (!(got_a == want_a)) fail("the first block of a pair ends otherwise than alone");
    if (!(got_b == want_b)) fail("the second block of a pair ends otherwise than alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<uint8_t> block(data, data + size);
    std::vector<std::vector<uint8_t>> copies_of;
    uint32_t h = 2166136261u;
    for (size_t k = 0; k < size && k < 16; ++k) h = (h ^ data[size - 1 - k]) * 16777619u;
    for (uint32_t k = 0; k < 12 && size > 0; ++k) {
        h = h * 1103515245u + 12345u;
        copies_of.emplace_back(block.begin(), block.begin() + static_cast<long>(h % size));
        std::vector<uint8_t> changed = block;
        changed[(h >> 8) % size] ^= static_cast<uint8_t>(1 + (h >> 24) % 255);
        copies_of.push_back(changed);
    }
    const Copy whole = make_copy(block);
    const End whole_end = alone(whole);
    std::vector<Copy> copies;
    std::vector<End> ends;
    for (const auto& b : copies_of) {
        copies.push_back(make_copy(b));
        ends.push_back(alone(copies.back()));
    }
    pair(whole, whole, whole_end, whole_end);
    for (size_t k = 0; k < copies.size(); ++k) {
        if (k % 2 == 0)
            pair(whole, copies[k], whole_end, ends[k]);
        else
            pair(copies[k], whole, ends[k], whole_end);
        if (k % 2 == 0 && k + 1 < copies.size()) pair(copies[k], copies[k + 1], ends[k], ends[k + 1]);
    }
    return 0;
}

// Property: the push decoder delivers what the reader delivers, and ends
// with the same fault, field for field, whatever the bytes and however
// they are cut into chunks. Any bytes, handed to quarvel_unpacker_next in
// chunks whose sizes the input chooses (down to one byte), then
// quarvel_unpacker_finish, never crash or trip a sanitizer; the blocks
// given out, the final status and the fault (kind, frame, offset, order,
// size, expected) are those of a reader at one thread over the same bytes;
// no call gives out an empty block, leaves bytes untaken without a block,
// or takes more than it was given.
//
// The input: byte 0 chooses the chunk sizes (the low 4 bits: the largest
// chunk is 1 << them; the high bits seed the sizes), byte 1 the block
// limit (0: the default, else 64 * byte); the rest is the stream, from an
// exactly sized copy.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    Bytes bytes;
    quarvel_status status = QUARVEL_OK;
    quarvel_fault fault{};
};

bool same(const quarvel_fault& a, const quarvel_fault& b) {
    return a.status == b.status && a.kind == b.kind && a.frame == b.frame && a.offset == b.offset &&
           a.size == b.size && a.expected == b.expected && a.order == b.order && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned largest_bits = data[0] & 15;
    uint32_t seed = data[0] >> 4;
    const size_t max_block = data[1] == 0 ? 0 : 64 * size_t{data[1]};
    const ExactCopy stream(data + 2, size - 2);
    const size_t n = size - 2;

    Decoded want;
    quarvel_source src{};
    if (quarvel_source_memory(stream.get(), n, nullptr, nullptr, &src) != QUARVEL_OK) fail("a memory source");
    quarvel_reader* r = nullptr;
    if (quarvel_reader_create(&r, src, 1, max_block) != QUARVEL_OK) fail("a reader");
    for (;;) {
        const void* p = nullptr;
        size_t k = 0;
        want.status = quarvel_reader_next_block(r, &p, &k);
        if (want.status != QUARVEL_OK || k == 0) break;
        want.bytes.insert(want.bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + k);
    }
    quarvel_reader_fault(r, &want.fault);
    quarvel_reader_free(r);

    Decoded got;
    quarvel_unpacker* u = nullptr;
    if (quarvel_unpacker_create(&u, max_block) != QUARVEL_OK) fail("an unpacker");
    for (size_t at = 0; at < n && got.status == QUARVEL_OK;) {
        seed = seed * 1664525u + 1013904223u;
        const size_t chunk = std::min<size_t>(n - at, 1 + (seed >> 8) % (size_t{1} << largest_bits));
        const uint8_t* p = stream.get() + at;
        size_t left = chunk;
        while (got.status == QUARVEL_OK) {
            size_t taken = 0, k = 0;
            const void* block = nullptr;
            got.status = quarvel_unpacker_next(u, p, left, &taken, &block, &k);
            if (taken > left) fail("took more than it was given");
            if (got.status != QUARVEL_OK) break;
            p += taken;
            left -= taken;
            if (block == nullptr) {
                if (left != 0) fail("bytes left untaken without a block");
                break;
            }
            if (k == 0) fail("an empty block given out");
            got.bytes.insert(got.bytes.end(), static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + k);
        }
        at += chunk;
    }
    if (got.status == QUARVEL_OK) got.status = quarvel_unpacker_finish(u);
    quarvel_unpacker_fault(u, &got.fault);
    quarvel_unpacker_free(u);

    if (got.status != want.status) fail("another status than the reader's");
    if (!same(got.fault, want.fault)) fail("another fault than the reader's");
    if (got.bytes != want.bytes) fail("other bytes than the reader's");
    return 0;
}

// Property: the library's stream reader delivers exactly the frames that
// are whole and valid, and the same on one thread as on four. Reading any
// bytes as a frame stream never crashes or trips a sanitizer; on 1 and on 4
// threads it delivers the same bytes and ends with the same status and the
// same fault at the same frame; it succeeds if and only if the stream is a
// sequence of complete frames (order byte, u32 payload length of at most
// QUARVEL_FRAME_MAX_PAYLOAD, payload) whose payloads each hold one block
// that decodes and ends where the payload ends, and what it delivers is the
// blocks of the frames before the first that is not.
//
// The expected outcome comes from walking the frames here and decoding each
// payload with the models directly, from an exactly sized copy, which also
// lets the sanitizer see an over-read. The reader's limit keeps blocks that
// claim gigabytes (a valid block may: a context whose one symbol owns all
// 4096 slots costs no bits) from the fuzzer's memory limit: they are
// refused before anything is allocated, which the walk expects too.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec.h"
#include "fuzz_util.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

namespace {

struct Outcome {
    quarvel_status status = QUARVEL_OK;
    uint64_t fault_frame = 0;  // 0 on success
    std::vector<uint8_t> bytes;
};

Outcome walk_frames(const uint8_t* p, size_t n) {
    Outcome e;
    size_t pos = 0;
    for (uint64_t frame = 1; pos < n; ++frame) {
        e.fault_frame = frame;
        e.status = QUARVEL_CORRUPT;
        if (n - pos < QUARVEL_FRAME_HEADER_SIZE) return e;
        const uint8_t order = p[pos];
        const uint32_t len = load_u32le(p + pos + 1);
        pos += QUARVEL_FRAME_HEADER_SIZE;
        if (len > QUARVEL_FRAME_MAX_PAYLOAD || n - pos < len || len < 4) return e;
        const uint32_t raw = load_u32le(p + pos);
        if (raw > MAX_FUZZ_RAW_LENGTH) {
            e.status = QUARVEL_BLOCK_TOO_LARGE;
            return e;
        }
        const ExactCopy payload(p + pos, len);
        std::vector<uint8_t> out(raw);
        uint32_t got = 0, used = 0;
        const auto decompress = order == 0 ? quarvel::decompress_O0 : quarvel::decompress_O1;
        if (decompress(payload.get(), len, out.data(), raw, &got, &used) != quarvel::Status::ok ||
            used != len)
            return e;
        e.bytes.insert(e.bytes.end(), out.begin(), out.end());
        pos += len;
    }
    e.status = QUARVEL_OK;
    e.fault_frame = 0;
    return e;
}

Outcome read_stream(const uint8_t* p, size_t n, unsigned threads, size_t step) {
    SteppedMemory m{p, n, step};
    quarvel_reader* r = nullptr;
    if (quarvel_reader_create(&r, quarvel_source{SteppedMemory::read, nullptr, &m}, threads,
                              MAX_FUZZ_RAW_LENGTH) != QUARVEL_OK)
        fail("cannot create a reader");
    Outcome o;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        o.status = quarvel_reader_next_block(r, &block, &size);
        if (o.status != QUARVEL_OK || block == nullptr) break;
        const auto* b = static_cast<const uint8_t*>(block);
        o.bytes.insert(o.bytes.end(), b, b + size);
    }
    quarvel_fault f;
    if (quarvel_reader_fault(r, &f) != o.status) fail("the fault's status is not the one returned");
    o.fault_frame = f.frame;
    quarvel_reader_free(r);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Outcome want = walk_frames(data, size);
    const ExactCopy copy(data, size);
    // Short reads of a size the input chooses, the same for both runs.
    const size_t step = size > 0 && data[0] % 2 == 1 ? 1 + data[size - 1] * 7u : SIZE_MAX;
    const Outcome one = read_stream(copy.get(), size, 1, step);
    const Outcome four = read_stream(copy.get(), size, 4, step);
    if (one.status != four.status || one.fault_frame != four.fault_frame)
        fail("one thread and four end differently");
    if (one.bytes != four.bytes) fail("one thread and four deliver different bytes");
    if (one.status != want.status) fail("the reader's status is not the stream's");
    if (one.fault_frame != want.fault_frame) fail("the fault is not at the first bad frame");
    if (one.bytes != want.bytes) fail("the bytes delivered are not those of the good frames");
    return 0;
}

// Property: the frame index of any bytes is the reader's view of their
// frames. Indexing any bytes never crashes or trips a sanitizer; the index
// built from memory, from a random source that is not the library's memory
// source, and from a plain source that gives short reads all come out
// alike (the same status, fault and frames); where the reader's fault lies
// in a frame's start (a truncated header or payload, a payload above the
// largest or too short to record a length, a block above the limit) the
// index fails with that fault at that frame, and otherwise it succeeds;
// and when the whole stream reads, any range of it that decode_range gives
// (at 1 and at 3 threads) is those bytes of what the reader delivered.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

namespace {

struct Bytes {
    const uint8_t* p;
    size_t n;
    size_t step;  // a plain source's largest read
    size_t at;
};

int read_at(void* context, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
    const auto* b = static_cast<const Bytes*>(context);
    const size_t k = offset >= b->n ? 0 : static_cast<size_t>(std::min<uint64_t>(capacity, b->n - offset));
    if (k > 0) std::memcpy(buffer, b->p + offset, k);
    *got = k;
    return 0;
}

int read_on(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* b = static_cast<Bytes*>(context);
    const size_t k = std::min({capacity, b->n - b->at, b->step});
    if (k > 0) std::memcpy(buffer, b->p + b->at, k);
    b->at += k;
    *got = k;
    return 0;
}

struct Built {
    quarvel_status status;
    quarvel_fault fault;
    std::vector<quarvel_frame_info> frames;
};

Built take(quarvel_status s, quarvel_index* index, const quarvel_fault& f) {
    Built b{s, f, {}};
    for (size_t i = 0; i < quarvel_index_frames(index); ++i) {
        quarvel_frame_info info;
        if (quarvel_index_frame(index, i, &info) != QUARVEL_OK) fail("a frame below the count is missing");
        b.frames.push_back(info);
    }
    quarvel_index_free(index);
    return b;
}

bool same_fault(const quarvel_fault& a, const quarvel_fault& b) {
    return a.status == b.status && a.kind == b.kind && a.frame == b.frame && a.offset == b.offset &&
           a.size == b.size && a.expected == b.expected && a.order == b.order;
}

bool same(const Built& a, const Built& b) {
    if (a.status != b.status || !same_fault(a.fault, b.fault) || a.frames.size() != b.frames.size()) return false;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        const quarvel_frame_info &x = a.frames[i], &y = b.frames[i];
        if (x.offset != y.offset || x.raw_offset != y.raw_offset || x.payload_length != y.payload_length ||
            x.raw_length != y.raw_length || x.order != y.order)
            return false;
    }
    return true;
}

bool frame_start_kind(quarvel_fault_kind k) {
    return k == QUARVEL_FAULT_TRUNCATED_HEADER || k == QUARVEL_FAULT_TRUNCATED_PAYLOAD ||
           k == QUARVEL_FAULT_PAYLOAD_TOO_LONG || k == QUARVEL_FAULT_BLOCK_TOO_LARGE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ExactCopy copy(data, size);
    const size_t step = size > 0 ? 1 + data[0] % 13 : 1;
    Bytes bytes{copy.get(), size, step, 0};
    quarvel_fault f{};
    quarvel_index* index = nullptr;

    const quarvel_status ms = quarvel_index_build(&index, copy.get(), size, MAX_FUZZ_RAW_LENGTH, &f);
    const Built memory = take(ms, index, f);
    index = nullptr;
    const quarvel_random_source random{read_at, nullptr, &bytes};
    const quarvel_status rs = quarvel_index_build_random(&index, random, MAX_FUZZ_RAW_LENGTH, &f);
    const Built from_random = take(rs, index, f);
    index = nullptr;
    const quarvel_status ps =
        quarvel_index_build_source(&index, quarvel_source{read_on, nullptr, &bytes}, MAX_FUZZ_RAW_LENGTH, &f);
    const Built from_plain = take(ps, index, f);
    if (!same(memory, from_random)) fail("memory and a random source index differently");
    if (!same(memory, from_plain)) fail("memory and a plain source index differently");

    // The reader, on one thread, with the same limit.
    bytes.at = 0;
    bytes.step = SIZE_MAX;
    quarvel_reader* r = nullptr;
    if (quarvel_reader_create(&r, quarvel_source{read_on, nullptr, &bytes}, 1, MAX_FUZZ_RAW_LENGTH) != QUARVEL_OK)
        fail("cannot create a reader");
    std::vector<uint8_t> delivered;
    quarvel_status read;
    for (;;) {
        const void* block = nullptr;
        size_t n = 0;
        read = quarvel_reader_next_block(r, &block, &n);
        if (read != QUARVEL_OK || block == nullptr) break;
        delivered.insert(delivered.end(), static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + n);
    }
    quarvel_fault rf{};
    quarvel_reader_fault(r, &rf);
    quarvel_reader_free(r);
    if (read == QUARVEL_OK) {
        if (memory.status != QUARVEL_OK) fail("the index fails on a stream that reads");
    } else if (frame_start_kind(rf.kind)) {
        if (!same_fault(memory.fault, rf)) fail("the index's fault is not the reader's");
    } else if (memory.status != QUARVEL_OK) {
        // A block the reader could not decode: the index may fail only at a
        // later frame, or at that one only with the reader's fault (a
        // payload too short to record a length, damage to either).
        if (memory.fault.frame < rf.frame || (memory.fault.frame == rf.frame && !same_fault(memory.fault, rf)))
            fail("the index fails before the reader, or otherwise at the reader's frame");
    }
    if (read != QUARVEL_OK || memory.status != QUARVEL_OK) return 0;

    if (quarvel_index_build(&index, copy.get(), size, MAX_FUZZ_RAW_LENGTH, nullptr) != QUARVEL_OK || index == nullptr)
        fail("the index cannot be built again");
    if (quarvel_index_raw_size(index) != delivered.size()) fail("the index's decoded length is not the reader's");
    const uint64_t start = size > 2 ? (data[1] | data[2] << 8) % (delivered.size() + 2) : 0;
    const size_t length = size > 3 ? data[3] * 997u : 0;
    for (unsigned threads : {1u, 3u}) {
        std::vector<uint8_t> out(length);
        size_t got = 0;
        if (quarvel_decode_range(index, random, start, length, out.data(), &got, threads, nullptr) != QUARVEL_OK)
            fail("a range of a stream that reads does not decode");
        const size_t from = static_cast<size_t>(std::min<uint64_t>(start, delivered.size()));
        const size_t want = std::min(length, delivered.size() - from);
        if (got != want || !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got),
                                       delivered.begin() + static_cast<std::ptrdiff_t>(from)))
            fail("a range is not those bytes of the whole");
    }
    quarvel_index_free(index);
    return 0;
}

// The push decoder of the public header: a frame stream handed over in
// chunks, decoded frame by frame on the caller's thread.
//
// A frame that lies whole in the caller's chunk is checked and decoded
// where it lies. One that a chunk cuts is gathered: its header into a few
// bytes of its own, then its payload, into a buffer of the length the
// checked header records, until it is whole. The frame rules, and the
// place of every fault, come from the frame cursor, as for the reader.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "frame.h"

using namespace quarvel;

namespace {

// A buffer that keeps the largest size asked for; its bytes are not kept
// when it grows.
struct Room {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    // Room for n bytes (at least one, so that data() is never null).
    bool reserve(size_t n) {
        n = std::max<size_t>(n, 1);
        if (n <= capacity) return true;
        bytes.reset();
        capacity = 0;
        bytes.reset(new (std::nothrow) uint8_t[n]);
        if (!bytes) return false;
        capacity = n;
        return true;
    }
    uint8_t* data() const { return bytes.get(); }
};

}  // namespace

struct quarvel_unpacker {
    explicit quarvel_unpacker(size_t max_block) : cursor(max_block) {}

    FrameCursor cursor;
    // The frame being gathered: header_got bytes of its header, then,
    // once the header has passed its checks, payload_got of its payload.
    uint8_t header[FRAME_HEADER_SIZE] = {};
    size_t header_got = 0;
    FrameStart start;
    Room payload;
    size_t payload_got = 0;
    Room block;  // the last block given out
    quarvel_fault fault{};
    bool finished = false;

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }

    quarvel_status fail(const quarvel_fault& f) {
        fault = f;
        return fault.status;
    }
    quarvel_status out_of_memory() {
        quarvel_fault f{};
        f.order = start.order;
        set_fault(f, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        cursor.place(&f);
        return fail(f);
    }

    // Checks a frame's header; start receives what it says.
    quarvel_status check_header(const uint8_t* h) {
        quarvel_fault f{};
        if (cursor.check(h, FRAME_HEADER_SIZE, nullptr, PAYLOAD_NOT_READ, &start, &f) != QUARVEL_OK)
            return fail(f);
        return QUARVEL_OK;
    }

    // Decodes the whole frame whose header h has passed its checks and
    // whose payload is p, into block; *n receives the block's length.
    quarvel_status decode(const uint8_t* h, const uint8_t* p, size_t* n) {
        quarvel_fault f{};
        if (cursor.check(h, FRAME_HEADER_SIZE, p, start.payload, &start, &f) != QUARVEL_OK) return fail(f);
        if (!block.reserve(start.raw)) return out_of_memory();
        f.order = start.order;
        if (decode_payload(p, start.payload, start.order, block.data(), start.raw, n, &f) != QUARVEL_OK) {
            cursor.place(&f);
            return fail(f);
        }
        cursor.pass(start);
        header_got = 0;
        payload_got = 0;
        return QUARVEL_OK;
    }

    quarvel_status next(const uint8_t* in, size_t in_size, size_t* taken, const void** out, size_t* out_size) {
        *taken = 0;
        *out = nullptr;
        *out_size = 0;
        if (failed()) return fault.status;
        if (finished) return QUARVEL_OK;
        size_t at = 0;
        for (;;) {
            const size_t left = in_size - at;
            size_t n = 0;
            if (header_got == 0 && left >= FRAME_HEADER_SIZE) {
                // A frame that starts in this chunk.
                const uint8_t* const h = in + at;
                if (check_header(h) != QUARVEL_OK) return fault.status;
                if (left - FRAME_HEADER_SIZE >= start.payload) {
                    // Whole here: decoded where it lies.
                    if (decode(h, h + FRAME_HEADER_SIZE, &n) != QUARVEL_OK) return fault.status;
                    at += FRAME_HEADER_SIZE + start.payload;
                } else {
                    std::memcpy(header, h, FRAME_HEADER_SIZE);
                    header_got = FRAME_HEADER_SIZE;
                    at += FRAME_HEADER_SIZE;
                    if (!payload.reserve(start.payload)) return out_of_memory();
                    continue;
                }
            } else {
                // A frame being gathered across chunks.
                if (header_got < FRAME_HEADER_SIZE) {
                    const size_t k = std::min(FRAME_HEADER_SIZE - header_got, left);
                    if (k > 0) std::memcpy(header + header_got, in + at, k);
                    header_got += k;
                    at += k;
                    if (header_got < FRAME_HEADER_SIZE) break;
                    if (check_header(header) != QUARVEL_OK) return fault.status;
                    if (!payload.reserve(start.payload)) return out_of_memory();
                }
                const size_t k = std::min<size_t>(start.payload - payload_got, in_size - at);
                if (k > 0) std::memcpy(payload.data() + payload_got, in + at, k);
                payload_got += k;
                at += k;
                if (payload_got < start.payload) break;
                if (decode(header, payload.data(), &n) != QUARVEL_OK) return fault.status;
            }
            if (n > 0) {
                *taken = at;
                *out = block.data();
                *out_size = n;
                return QUARVEL_OK;
            }
            if (at == in_size && header_got == 0) break;
        }
        *taken = in_size;
        return QUARVEL_OK;
    }

    quarvel_status finish() {
        if (failed()) return fault.status;
        finished = true;
        if (header_got == 0) return QUARVEL_OK;
        // Cut inside the frame being gathered: its truncated header or
        // payload, as the checks put it.
        quarvel_fault f{};
        FrameStart unused;
        cursor.check(header, header_got, payload.data(), payload_got, &unused, &f);
        return fail(f);
    }
};

extern "C" {

quarvel_status quarvel_unpacker_create(quarvel_unpacker** unpacker, size_t max_block) {
    if (unpacker == nullptr) return QUARVEL_INVALID_ARGUMENT;
    auto* u = new (std::nothrow) quarvel_unpacker(max_block == 0 ? QUARVEL_DEFAULT_MAX_BLOCK : max_block);
    if (u == nullptr) return QUARVEL_OUT_OF_MEMORY;
    *unpacker = u;
    return QUARVEL_OK;
}

quarvel_status quarvel_unpacker_next(quarvel_unpacker* unpacker, const void* in, size_t in_size, size_t* taken,
                                     const void** block, size_t* size) {
    if (unpacker == nullptr || taken == nullptr || block == nullptr || size == nullptr ||
        (in == nullptr && in_size > 0))
        return QUARVEL_INVALID_ARGUMENT;
    return unpacker->next(static_cast<const uint8_t*>(in), in_size, taken, block, size);
}

quarvel_status quarvel_unpacker_finish(quarvel_unpacker* unpacker) {
    if (unpacker == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return unpacker->finish();
}

quarvel_status quarvel_unpacker_fault(const quarvel_unpacker* unpacker, quarvel_fault* fault) {
    if (unpacker == nullptr) return QUARVEL_INVALID_ARGUMENT;
    if (fault != nullptr) *fault = unpacker->fault;
    return unpacker->fault.status;
}

void quarvel_unpacker_free(quarvel_unpacker* unpacker) { delete unpacker; }

}  // extern "C"

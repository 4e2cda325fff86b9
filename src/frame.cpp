// The frame format, and the one-frame functions of the public header.
#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec.h"

namespace quarvel {
namespace {

// Byte 0 holds the order and bytes 1 to 4 the payload length, lowest byte first: order 1 with 300
// bytes gives 01 2C 01 00 00. The cast keeps 32 bits, so finish_frame tests the length before
// calling this.
void write_frame_header(uint8_t* frame, int order, size_t payload) {
    frame[0] = static_cast<uint8_t>(order);
    store_u32le(frame + 1, static_cast<uint32_t>(payload));
}

static_assert(FRAME_BLOCK_SIZE <= MAX_INPUT, "a frame's block is one the models take");
// check_frame_start relies on this when it reads the raw length from the payload's first bytes,
// without calling the model.
static_assert(BLOCK_LENGTH_SIZE == HEADER_SIZE, "a block starts with its raw length");
static_assert(FRAME_BOUND >= FRAME_HEADER_SIZE + FRAME_MAX_PAYLOAD,
              "a frame buffer holds the longest payload");

}  // namespace

// Codes the whole input once, in the order that mode gives this task, and leaves the first
// FRAME_HEADER_SIZE bytes of frame unwritten until finish_frame fills them in. REQUIRES: capacity
// >= FRAME_HEADER_SIZE, or the subtraction wraps; n <= FRAME_BLOCK_SIZE, as it is cut to 32 bits.
// *payload is set on ok only.
quarvel_status code_frame_task(const uint8_t* in, size_t n, quarvel_mode mode, int task,
                               uint8_t* frame, size_t capacity, size_t* payload) {
    const auto compress = task_order(mode, task) == 0 ? compress_O0 : compress_O1;
    uint32_t len = 0;
    const Status s = compress(in, static_cast<uint32_t>(n), frame + FRAME_HEADER_SIZE,
                              capacity - FRAME_HEADER_SIZE, &len);
    if (s == Status::ok) *payload = len;
    return to_public(s);
}

// Runs once every task of the mode has its payload length. Only the picked buffer gets a header;
// on -1 neither does.
int finish_frame(quarvel_mode mode, uint8_t* const frame[2], const size_t payload[2]) {
    const int pick = chosen_task(mode, payload);
    // Never a frame that a reader refuses. The models keep every block of
    // FRAME_BLOCK_SIZE bytes well below this, so only a fault of theirs
    // gets here.
    if (payload[pick] > FRAME_MAX_PAYLOAD) return -1;
    write_frame_header(frame[pick], task_order(mode, pick), payload[pick]);
    return pick;
}

FrameHeader parse_frame_header(const uint8_t header[FRAME_HEADER_SIZE]) {
    return FrameHeader{header[0] == 0 ? 0 : 1, load_u32le(header + 1)};
}

// Tests run from the outside in: header complete, payload length allowed, payload complete, raw
// length within max_block. Each one makes the next one's reads possible. *start is filled once the
// header passes, so after a later failure it holds order and payload with raw 0.
quarvel_status check_frame_start(const uint8_t* header, size_t header_got, const uint8_t* payload,
                                 uint64_t payload_got, size_t max_block, FrameStart* start,
                                 quarvel_fault* fault) {
    // A reader takes any order byte but 0 as order 1, and so reports it.
    fault->order = header_got > 0 && header[0] != 0 ? 1 : 0;
    if (header_got < FRAME_HEADER_SIZE) {
        set_fault(*fault, QUARVEL_FAULT_TRUNCATED_HEADER, QUARVEL_CORRUPT);
        return QUARVEL_CORRUPT;
    }
    const FrameHeader h = parse_frame_header(header);
    if (h.payload > FRAME_MAX_PAYLOAD) {
        set_fault(*fault, QUARVEL_FAULT_PAYLOAD_TOO_LONG, QUARVEL_CORRUPT, h.payload, FRAME_MAX_PAYLOAD);
        return QUARVEL_CORRUPT;
    }
    start->order = h.order;
    start->payload = h.payload;
    start->raw = 0;
    // Must come before any use of payload, which quarvel_frame_header passes as null. raw stays 0
    // here because it was not looked at, not because the block is empty.
    if (payload_got == PAYLOAD_NOT_READ) return QUARVEL_OK;
    // More bytes than the payload needs are fine, since another frame may follow: 25 at hand for a
    // payload of 10 passes.
    if (payload_got < h.payload) {
        set_fault(*fault, QUARVEL_FAULT_TRUNCATED_PAYLOAD, QUARVEL_CORRUPT);
        return QUARVEL_CORRUPT;
    }
    // A shorter payload has no complete raw length, and load_u32le would read beyond it.
    if (h.payload < BLOCK_LENGTH_SIZE) {
        set_fault(*fault, QUARVEL_FAULT_DAMAGED, QUARVEL_CORRUPT);
        return QUARVEL_CORRUPT;
    }
    const uint32_t raw = load_u32le(payload);
    // A block of exactly max_block bytes passes; with a limit of 0 only an empty block does.
    if (raw > max_block) {
        set_fault(*fault, QUARVEL_FAULT_BLOCK_TOO_LARGE, QUARVEL_BLOCK_TOO_LARGE, raw, max_block);
        return QUARVEL_BLOCK_TOO_LARGE;
    }
    start->raw = raw;
    return QUARVEL_OK;
}

quarvel_status decode_payload(const uint8_t* payload, size_t len, int order, uint8_t* out,
                              size_t capacity, size_t* out_size, quarvel_fault* fault) {
    const auto decompress = order == 0 ? decompress_O0 : decompress_O1;
    // A plain cast would keep the low 32 bits: a capacity of 2^32 + 5 would become 5 and refuse
    // blocks that fit.
    const uint32_t cap = capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
    // The decoders set these on ok only, yet payload_result is handed both whatever the status, so
    // they need a value.
    uint32_t n = 0, used = 0;
    const Status s = decompress(payload, static_cast<uint32_t>(len), out, cap, &n, &used);
    return payload_result(s, n, used, len, out_size, fault);
}

// A block must end exactly where its frame's payload does. With len 120 and used 117 the block
// decoded, but the result is still QUARVEL_CORRUPT, with size 117 and expected 120 in the fault.
// *out_size is set on success only, though the output buffer may have been written by then.
quarvel_status payload_result(Status s, uint32_t n, uint32_t used, size_t len, size_t* out_size,
                              quarvel_fault* fault) {
    if (s == Status::ok && used == len) {
        *out_size = n;
        return QUARVEL_OK;
    }
    // Kept apart from damage because it says nothing about the data. Every other failed status is
    // reported as damaged.
    if (s == Status::out_of_memory) {
        fault->kind = QUARVEL_FAULT_OUT_OF_MEMORY;
        fault->status = QUARVEL_OUT_OF_MEMORY;
        return QUARVEL_OUT_OF_MEMORY;
    }
    fault->kind = QUARVEL_FAULT_DAMAGED;
    fault->status = QUARVEL_CORRUPT;
    // used means something only after ok. Otherwise size and expected keep the caller's values;
    // left at zero, they make quarvel_fault_describe choose its text without figures.
    if (s == Status::ok) {
        fault->size = used;
        fault->expected = len;
    }
    return QUARVEL_CORRUPT;
}

}  // namespace quarvel

using namespace quarvel;

namespace {

// The text of a fault that carries no figures; null for one that does.
const char* fixed_text(int kind) {
    // A new kind that carries figures needs a null case here and a branch of its own in
    // quarvel_fault_describe, whose last else takes whatever remains as a read or write error.
    switch (kind) {
        case QUARVEL_FAULT_NONE: return "no fault";
        case QUARVEL_FAULT_TRUNCATED_HEADER: return "truncated frame header";
        case QUARVEL_FAULT_TRUNCATED_PAYLOAD: return "truncated payload";
        case QUARVEL_FAULT_OUT_OF_MEMORY: return "out of memory";
        case QUARVEL_FAULT_CANCELLED: return "cancelled";
        case QUARVEL_FAULT_PAYLOAD_TOO_LONG:
        case QUARVEL_FAULT_BLOCK_TOO_LARGE:
        case QUARVEL_FAULT_DAMAGED:
        case QUARVEL_FAULT_READ_ERROR:
        case QUARVEL_FAULT_WRITE_ERROR:
        case QUARVEL_FAULT_FRAME_TOO_LONG:
        case QUARVEL_FAULT_OUTPUT_TOO_SMALL: return nullptr;
        default: return "unknown fault";
    }
}

}  // namespace

extern "C" {

// Task 0 is coded straight into the caller's frame; QUARVEL_MODE_BEST codes task 1 into a second
// buffer and copies it over if it is picked. *frame_size is set on success only, but a failure may
// leave frame partly overwritten.
quarvel_status quarvel_frame_compress(const void* in, size_t in_size, void* frame,
                                      size_t capacity, size_t* frame_size, quarvel_mode mode) {
    if (!valid_mode(mode) || frame_size == nullptr || (in == nullptr && in_size > 0))
        return QUARVEL_INVALID_ARGUMENT;
    // Comes before the bound is computed and before code_frame_task narrows the size to 32 bits.
    if (in_size > FRAME_BLOCK_SIZE) return QUARVEL_INPUT_TOO_LARGE;
    if (capacity < QUARVEL_FRAME_BOUND(in_size)) return QUARVEL_OUTPUT_TOO_SMALL;
    if (frame == nullptr) return QUARVEL_INVALID_ARGUMENT;
    const auto* bytes = static_cast<const uint8_t*>(in);
    uint8_t* buffers[2] = {static_cast<uint8_t*>(frame), nullptr};
    // Outside QUARVEL_MODE_BEST slot 1 stays at length 0 with a null buffer, so the pick has to
    // depend on the mode: by length alone, 0 would win.
    size_t payload[2] = {0, 0};
    quarvel_status s = code_frame_task(bytes, in_size, mode, 0, buffers[0], capacity, &payload[0]);
    if (s != QUARVEL_OK) return s;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // Releases the malloc'd buffer on every return below, and has to live until the copy out of it
    // is done.
    std::unique_ptr<uint8_t, Free> second;
    if (mode == QUARVEL_MODE_BEST) {
        second.reset(static_cast<uint8_t*>(std::malloc(QUARVEL_FRAME_BOUND(in_size))));
        if (!second) return QUARVEL_OUT_OF_MEMORY;
        buffers[1] = second.get();
        s = code_frame_task(bytes, in_size, mode, 1, buffers[1], QUARVEL_FRAME_BOUND(in_size),
                            &payload[1]);
        if (s != QUARVEL_OK) return s;
    }
    const int pick = finish_frame(mode, buffers, payload);
    if (pick < 0) return QUARVEL_OUTPUT_TOO_SMALL;
    // Fits the caller's frame: the second buffer is QUARVEL_FRAME_BOUND(in_size) bytes, and
    // capacity was checked to be at least that.
    if (pick == 1) std::memcpy(frame, buffers[1], FRAME_HEADER_SIZE + payload[1]);
    *frame_size = FRAME_HEADER_SIZE + payload[pick];
    return QUARVEL_OK;
}

quarvel_status quarvel_frame_header(const void* in, size_t in_size, int* order,
                                    size_t* payload_length) {
    if (in == nullptr || order == nullptr || payload_length == nullptr)
        return QUARVEL_INVALID_ARGUMENT;
    FrameStart start;
    quarvel_fault fault{};
    // The limit of 0 is never compared, as the check stops before the raw length. What can fail
    // here is a short header or an excessive payload length, both QUARVEL_CORRUPT.
    if (check_frame_start(static_cast<const uint8_t*>(in), std::min(in_size, FRAME_HEADER_SIZE), nullptr,
                          PAYLOAD_NOT_READ, 0, &start, &fault) != QUARVEL_OK)
        return QUARVEL_CORRUPT;
    *order = start.order;
    *payload_length = start.payload;
    return QUARVEL_OK;
}

// Decodes the frame at the front of in and ignores what follows it; *frame_size, if asked for,
// tells the caller where the next one would start.
quarvel_status quarvel_frame_decompress(const void* in, size_t in_size, void* out,
                                        size_t out_capacity, size_t* out_size,
                                        size_t* frame_size) {
    if (in == nullptr || out_size == nullptr || (out == nullptr && out_capacity > 0))
        return QUARVEL_INVALID_ARGUMENT;
    const auto* bytes = static_cast<const uint8_t*>(in);
    const size_t header_got = std::min(in_size, FRAME_HEADER_SIZE);
    // With a cut header, say 3 bytes, this points at the end of the input with 0 bytes left, and
    // check_frame_start returns before reading it.
    const uint8_t* const payload = bytes + header_got;
    // The capacity is the limit: a block recording more is refused before
    // anything is decoded.
    FrameStart start;
    quarvel_fault fault{};
    const quarvel_status s = check_frame_start(bytes, header_got, payload, in_size - header_got,
                                               out_capacity, &start, &fault);
    // The limit passed in was the caller's capacity, so exceeding it means too little room rather
    // than a reader's limit.
    if (s == QUARVEL_BLOCK_TOO_LARGE) return QUARVEL_OUTPUT_TOO_SMALL;
    if (s != QUARVEL_OK) return s;
    size_t n = 0;
    const quarvel_status d = decode_payload(payload, start.payload, start.order,
                                            static_cast<uint8_t*>(out), out_capacity, &n, &fault);
    if (d != QUARVEL_OK) return d;
    *out_size = n;
    if (frame_size != nullptr) *frame_size = FRAME_HEADER_SIZE + start.payload;
    return QUARVEL_OK;
}

// Returns the full text's length without its terminator, even if capacity cut it short, so a call
// with null text measures it. A truncated payload in frame 3 at byte 120 gives "frame 3 at byte
// 120: truncated payload", 38 characters, which needs 39 bytes.
size_t quarvel_fault_describe(const quarvel_fault* f, char* text, size_t capacity) {
    // No fault is described as one of no kind; no text as no room for one.
    const quarvel_fault none{};
    if (f == nullptr) f = &none;
    if (text == nullptr) capacity = 0;
    // The longest prefix, with two numbers of 20 digits, takes 57 characters and a terminator. It
    // stays empty for frame 0, which names no place.
    char where[96] = "";
    if (f->frame > 0) {
        // A writer's blocks are told by their number, a reader's frames by
        // where they start as well.
        if (f->order < 0)
            std::snprintf(where, sizeof where, "block %llu: ", static_cast<unsigned long long>(f->frame));
        else
            std::snprintf(where, sizeof where, "frame %llu at byte %llu: ",
                          static_cast<unsigned long long>(f->frame),
                          static_cast<unsigned long long>(f->offset));
    }
    const auto size = static_cast<unsigned long long>(f->size);
    const auto expected = static_cast<unsigned long long>(f->expected);
    // What happened, after where: a fixed text, or one with the fault's
    // figures formatted into detail.
    char detail[256];
    // The kind as the int a C caller may have put there: an enum object
    // holding a value outside its enumeration is not to be read as one.
    int kind;
    static_assert(sizeof kind == sizeof f->kind, "a kind is an int");
    std::memcpy(&kind, &f->kind, sizeof kind);
    const char* what = fixed_text(kind);
    // Drops the prefix even if a frame number is set, so that the text is just "no fault".
    if (kind == QUARVEL_FAULT_NONE) where[0] = '\0';
    if (what == nullptr) {
        what = detail;
        // The damaged branch that tests expected must stay ahead of the plain one, which would
        // otherwise take both cases and lose the figures.
        if (kind == QUARVEL_FAULT_PAYLOAD_TOO_LONG)
            std::snprintf(detail, sizeof detail,
                          "payload of %llu bytes is longer than the largest block's (%llu)", size, expected);
        else if (kind == QUARVEL_FAULT_BLOCK_TOO_LARGE)
            std::snprintf(detail, sizeof detail, "block of %llu bytes is above the reader's limit of %llu",
                          size, expected);
        else if (kind == QUARVEL_FAULT_DAMAGED && f->expected > 0)
            std::snprintf(detail, sizeof detail,
                          "corrupt order-%d block: it ends after %llu of its payload's %llu bytes", f->order,
                          size, expected);
        else if (kind == QUARVEL_FAULT_DAMAGED)
            std::snprintf(detail, sizeof detail, "corrupt order-%d block", f->order);
        else if (kind == QUARVEL_FAULT_FRAME_TOO_LONG)
            std::snprintf(detail, sizeof detail,
                          "compressed block of %llu bytes is longer than a frame may be", size);
        else if (kind == QUARVEL_FAULT_OUTPUT_TOO_SMALL)
            std::snprintf(detail, sizeof detail,
                          "the stream decodes to %llu bytes, more than the buffer's %llu", size, expected);
        else  // a read or a write error
            std::snprintf(detail, sizeof detail, "cannot %s the frame stream: %s",
                          kind == QUARVEL_FAULT_READ_ERROR ? "read" : "write", std::strerror(f->error));
    }
    const int n = std::snprintf(text, capacity, "%s%s", where, what);
    // snprintf reports an encoding error as a negative number, which would turn into a huge
    // size_t.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // extern "C"

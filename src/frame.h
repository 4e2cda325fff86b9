// The frame format: one block coded into one frame, and one frame's payload
// decoded, as the one-frame functions of the public header and the stream
// writer and reader all do it.
#ifndef QUARVEL_FRAME_H
#define QUARVEL_FRAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarvel.h"

namespace quarvel {

constexpr size_t FRAME_BLOCK_SIZE = QUARVEL_FRAME_BLOCK_SIZE;
constexpr size_t FRAME_HEADER_SIZE = QUARVEL_FRAME_HEADER_SIZE;
constexpr uint32_t FRAME_MAX_PAYLOAD = QUARVEL_FRAME_MAX_PAYLOAD;
// Room for the frame of any block at either order, header included.
constexpr size_t FRAME_BOUND = QUARVEL_FRAME_BOUND(QUARVEL_FRAME_BLOCK_SIZE);

// A mode as the int a caller passed. A C caller may pass any int where a
// quarvel_mode is due; in C++ reading an enum object whose value lies
// outside the enumeration's range is undefined (UBSan's enum check traps
// it), so the value's bytes are copied out instead of read as the enum.
inline int mode_value(const quarvel_mode& mode) {
    static_assert(sizeof(quarvel_mode) == sizeof(int), "a mode is passed as an int");
    int v;
    std::memcpy(&v, &mode, sizeof v);
    return v;
}

// Whether mode is one of the three; safe for any value a caller passes.
inline bool valid_mode(const quarvel_mode& mode) {
    const int m = mode_value(mode);
    return m == QUARVEL_MODE_ORDER0 || m == QUARVEL_MODE_ORDER1 || m == QUARVEL_MODE_BEST;
}

// Coding tasks per block: the best order codes each block at both orders,
// which two workers can do side by side.
// REQUIRES (here and below): valid_mode(mode).
inline int tasks_of(quarvel_mode mode) { return mode == QUARVEL_MODE_BEST ? 2 : 1; }

// The order task `task` of a block codes in mode: under the best order task
// t codes order t, otherwise the only task codes the mode's order.
inline int task_order(quarvel_mode mode, int task) {
    return mode == QUARVEL_MODE_BEST ? task : mode == QUARVEL_MODE_ORDER1 ? 1 : 0;
}

// Once every task of a block has coded, payload[t] bytes by task t: the task
// whose frame the stream gets. Under the best order the smaller block,
// order 0 on a tie (it decodes faster); otherwise the only task.
inline int chosen_task(quarvel_mode mode, const size_t payload[2]) {
    return mode == QUARVEL_MODE_BEST && payload[1] < payload[0] ? 1 : 0;
}

// Sets a fault's kind and status, and the figures of the kinds that carry
// them (see quarvel_fault: size and expected, 0 for the others). Where the
// fault happened (frame, offset, order) is the caller's to set.
inline void set_fault(quarvel_fault& f, quarvel_fault_kind kind, quarvel_status status,
                      uint64_t size = 0, uint64_t expected = 0) {
    f.kind = kind;
    f.status = status;
    f.size = size;
    f.expected = expected;
}

// Task `task` of a block in mode: compresses in[0, n) at the task's order
// into frame + FRAME_HEADER_SIZE, leaving the header's bytes for
// finish_frame; *payload receives the block's length.
// REQUIRES: n <= FRAME_BLOCK_SIZE; capacity >= QUARVEL_FRAME_BOUND(n).
quarvel_status code_frame_task(const uint8_t* in, size_t n, quarvel_mode mode, int task,
                               uint8_t* frame, size_t capacity, size_t* payload);

// Once every task of a block has coded into frame[task] with payload[task]
// bytes: the task whose frame the stream gets (chosen_task), its header
// written. A block longer than a frame may carry gives -1.
int finish_frame(quarvel_mode mode, uint8_t* const frame[2], const size_t payload[2]);

// The header of a frame: the order its byte selects and the payload's
// length, which may exceed FRAME_MAX_PAYLOAD.
struct FrameHeader {
    int order;
    uint32_t payload;
};
FrameHeader parse_frame_header(const uint8_t header[FRAME_HEADER_SIZE]);

// What the start of a frame says once it has passed every check that comes
// before decoding: the header's order and payload length, and the length
// the block records (raw, 0 until the payload has been read).
struct FrameStart {
    int order = 0;
    uint32_t payload = 0;
    uint32_t raw = 0;
};

// The bytes from a frame's start that check_frame_start reads at most: the
// header and the block's recorded length, the payload's first 4 bytes.
constexpr size_t BLOCK_LENGTH_SIZE = 4;
constexpr size_t FRAME_START_SIZE = FRAME_HEADER_SIZE + BLOCK_LENGTH_SIZE;

// For check_frame_start's payload_got: the payload is not read yet.
constexpr uint64_t PAYLOAD_NOT_READ = UINT64_MAX;

// The frame rules up to decoding, in the order a reader meets them, and the
// one place they are written: checks the start of a frame and fills *start,
// or fills *fault (kind, status, size, expected and order; where it is,
// frame and offset, is the caller's) and returns its status.
//
//   header       the header's bytes: header_got of them, 0 to 5 (fewer
//                than 5: a truncated header; a caller that sees no byte
//                at all where a frame would start has met the end of the
//                stream instead)
//   payload_got  how many of the payload's bytes the stream holds (only
//                whether that is fewer than the header records matters),
//                or PAYLOAD_NOT_READ to check the header alone, so that a
//                reader refuses a payload above the largest before it
//                allocates anything for it
//   payload      the payload's first min(payload_got, 4) bytes
//   max_block    the largest block the caller decodes
//
// The faults, in order: QUARVEL_FAULT_TRUNCATED_HEADER, _PAYLOAD_TOO_LONG
// (size: the payload's length, expected: FRAME_MAX_PAYLOAD), then, once
// the payload is read, _TRUNCATED_PAYLOAD, _DAMAGED (a payload too short
// to record a length) and _BLOCK_TOO_LARGE (size: the recorded length,
// expected: max_block); status QUARVEL_CORRUPT, the last
// QUARVEL_BLOCK_TOO_LARGE.
quarvel_status check_frame_start(const uint8_t* header, size_t header_got, const uint8_t* payload,
                                 uint64_t payload_got, size_t max_block, FrameStart* start,
                                 quarvel_fault* fault);

// Walks a stream frame by frame: the frames passed so far, where the next
// one starts and the block limit its frames are checked against. Every
// walker of a stream (the reader, the push decoder, the index) checks a
// frame's start through it, so that its faults carry the frame and offset
// of the frame they concern.
class FrameCursor {
public:
    explicit FrameCursor(size_t max_block, uint64_t offset = 0, uint64_t frames = 0)
        : max_block_(max_block), offset_(offset), frames_(frames) {}

    uint64_t offset() const { return offset_; }  // where the next frame starts
    uint64_t frames() const { return frames_; }  // frames passed
    size_t max_block() const { return max_block_; }

    // check_frame_start for the next frame; a fault is placed there.
    quarvel_status check(const uint8_t* header, size_t header_got, const uint8_t* payload,
                         uint64_t payload_got, FrameStart* start, quarvel_fault* fault) const {
        const quarvel_status s =
            check_frame_start(header, header_got, payload, payload_got, max_block_, start, fault);
        if (s != QUARVEL_OK) place(fault);
        return s;
    }
    // A fault at the next frame.
    void place(quarvel_fault* fault) const {
        fault->frame = frames_ + 1;
        fault->offset = offset_;
    }
    // The frame whose start was checked is behind: the next one follows.
    void pass(const FrameStart& start) {
        ++frames_;
        offset_ += FRAME_HEADER_SIZE + start.payload;
    }

private:
    size_t max_block_;
    uint64_t offset_;
    uint64_t frames_;
};

// Decodes a frame's payload of `len` bytes, coded at `order`, into
// out[0, capacity); on QUARVEL_OK, *out_size is the block's raw length.
// A block that decodes but does not use its payload to the last byte is
// damage: every writer's blocks fill their payloads exactly, so the bytes
// left over can only be the start of frames a damaged length swallowed.
// *fault receives the kind (QUARVEL_FAULT_DAMAGED, with size and expected
// set for a block that ends early; QUARVEL_FAULT_OUT_OF_MEMORY) and the
// status. REQUIRES: the raw length fits capacity (checked by the caller
// against its limit first).
quarvel_status decode_payload(const uint8_t* payload, size_t len, int order, uint8_t* out,
                              size_t capacity, size_t* out_size, quarvel_fault* fault);

enum class Status : int;  // the models' own (codec.h)

// What decode_payload makes of a decoder's result for a payload of len
// bytes: its status s, raw length n and block length used. For decoders
// that decode many payloads at once (decode_batch), to the same statuses
// and faults.
quarvel_status payload_result(Status s, uint32_t n, uint32_t used, size_t len, size_t* out_size,
                              quarvel_fault* fault);

}  // namespace quarvel

#endif  // QUARVEL_FRAME_H

// The frame format: one block coded into one frame, and one frame's payload
// decoded, as the one-frame functions of the public header and the stream
// writer and reader all do it.
#ifndef QUARVEL_FRAME_H
#define QUARVEL_FRAME_H

#include <cstddef>
#include <cstdint>

#include "quarvel.h"

namespace quarvel {

constexpr size_t FRAME_BLOCK_SIZE = QUARVEL_FRAME_BLOCK_SIZE;
constexpr size_t FRAME_HEADER_SIZE = QUARVEL_FRAME_HEADER_SIZE;
constexpr uint32_t FRAME_MAX_PAYLOAD = QUARVEL_FRAME_MAX_PAYLOAD;
// Room for the frame of any block at either order, header included.
constexpr size_t FRAME_BOUND = QUARVEL_FRAME_BOUND(QUARVEL_FRAME_BLOCK_SIZE);

inline bool valid_mode(quarvel_mode mode) {
    return mode == QUARVEL_MODE_ORDER0 || mode == QUARVEL_MODE_ORDER1 || mode == QUARVEL_MODE_BEST;
}

// Coding tasks per block: the best order codes each block at both orders,
// which two workers can do side by side.
inline int tasks_of(quarvel_mode mode) { return mode == QUARVEL_MODE_BEST ? 2 : 1; }

// Task `task` of a block in mode: compresses in[0, n) at the task's order
// into frame + FRAME_HEADER_SIZE, leaving the header's bytes for
// finish_frame; *payload receives the block's length.
// REQUIRES: n <= FRAME_BLOCK_SIZE; capacity >= QUARVEL_FRAME_BOUND(n).
quarvel_status code_frame_task(const uint8_t* in, size_t n, quarvel_mode mode, int task,
                               uint8_t* frame, size_t capacity, size_t* payload);

// Once every task of a block has coded into frame[task] with payload[task]
// bytes: the task whose frame the stream gets (under the best order the
// smaller block, order 0 on a tie), its header written. A block longer than
// a frame may carry gives -1.
int finish_frame(quarvel_mode mode, uint8_t* const frame[2], const size_t payload[2]);

// The header of a frame: the order its byte selects and the payload's
// length, which may exceed FRAME_MAX_PAYLOAD.
struct FrameHeader {
    int order;
    uint32_t payload;
};
FrameHeader parse_frame_header(const uint8_t header[FRAME_HEADER_SIZE]);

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

}  // namespace quarvel

#endif  // QUARVEL_FRAME_H

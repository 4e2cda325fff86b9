// The tool's block loops: input cut into blocks, one frame per block.
//
// A frame is the order byte (0 or 1), the payload's length as u32
// little-endian, and the payload: one compressed block. A stream is its
// frames back to back, with nothing before, between or after them.
#ifndef QUARVEL_TOOLS_BLOCK_LOOP_H
#define QUARVEL_TOOLS_BLOCK_LOOP_H

#include <cstdint>

#include "io.h"

namespace quarvel_tool {

constexpr uint32_t INPUT_BLOCK_SIZE = 262144;
// Largest payload a frame may carry: the compressor's output buffer for a
// full block is 473402 bytes, and no block of 262144 bytes codes to more
// than 473400.
constexpr uint32_t BLOCK_BUFFER_SIZE = 473400;
constexpr uint32_t FRAME_HEADER_SIZE = 5;

// The order each block is compressed at: 0, 1, or whichever of the two
// codes it smaller (order 0 when both are the same size).
enum class Order { zero, one, best };

// Each loop returns true when it ran to the end of the input, adding the
// uncompressed bytes to *bytes; false after printing why it stopped. The
// frames written before a failure stay in the output, none after it.
//
// One thread, block by block, through one buffer of BLOCK_BUFFER_SIZE bytes:
bool compress_stream(const Stream& in, const Stream& out, Order order, unsigned char* block,
                     uint64_t* bytes);
bool decompress_stream(const Stream& in, const Stream& out, unsigned char* block,
                       uint64_t* bytes);

// The same streams, the same messages, with `workers` threads coding blocks
// side by side while this thread and one more read and write:
bool compress_stream_parallel(const Stream& in, const Stream& out, Order order,
                              unsigned workers, uint64_t* bytes);
bool decompress_stream_parallel(const Stream& in, const Stream& out, unsigned workers,
                                uint64_t* bytes);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_BLOCK_LOOP_H

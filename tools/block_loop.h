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

// Each loop returns true when it ran to the end of the input, adding the
// uncompressed bytes to *bytes; false after printing why it stopped. The
// frames written before a failure stay in the output.
bool compress_stream(const Stream& in, const Stream& out, int order, unsigned char* block,
                     uint64_t* bytes);
bool decompress_stream(const Stream& in, const Stream& out, unsigned char* block,
                       uint64_t* bytes);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_BLOCK_LOOP_H

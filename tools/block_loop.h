// The tool's two loops, one per direction, over the library's frame
// stream: the input cut into blocks of 262144 bytes, one frame per block.
#ifndef QUARVEL_TOOLS_BLOCK_LOOP_H
#define QUARVEL_TOOLS_BLOCK_LOOP_H

#include <cstddef>
#include <cstdint>

#include "io.h"
#include "quarvel.h"

namespace quarvel_tool {

// Each loop returns true when it ran to the end of the input, adding the
// uncompressed bytes to *bytes; false after printing why it stopped. The
// frames written before a failure stay in the output, none after it.
// threads: as for the library's writer and reader (1: no thread at all,
// 0: one per processor); the output, messages and status are the same
// whatever the number.
bool compress_stream(const Stream& in, const Stream& out, quarvel_mode mode, unsigned threads,
                     uint64_t* bytes);
// max_block: the largest block a frame may record, in bytes.
bool decompress_stream(const Stream& in, const Stream& out, unsigned threads, size_t max_block,
                       uint64_t* bytes);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_BLOCK_LOOP_H

// The tool's runs over the library's frame stream: compressing (the input
// cut into blocks of 262144 bytes, one frame per block), decompressing or
// testing, and listing a stream's frames from their headers.
#ifndef QUARVEL_TOOLS_BLOCK_LOOP_H
#define QUARVEL_TOOLS_BLOCK_LOOP_H

#include <cstddef>
#include <cstdint>

#include "io.h"
#include "quarvel.h"

namespace quarvel_tool {

// What a run moved.
struct Totals {
    uint64_t read = 0;          // bytes read from the input
    uint64_t written = 0;       // bytes given to the output (with -t, decoded and dropped)
    bool read_to_end = false;   // the input's end was reached
};

// Each returns true when it ran to the end of the input; false after
// printing why it stopped (nothing when a stop signal stopped it: see
// stop_signal). The frames written before a failure stay in the output,
// none after it. threads: as for the library's writer and reader (1: no
// thread at all, 0: one per processor); the output, messages and status
// are the same whatever the number.
bool compress_stream(const Stream& in, const Stream& out, quarvel_mode mode, unsigned threads,
                     Totals* totals);
// max_block: the largest block a frame may record, in bytes.
bool decompress_stream(const Stream& in, const Stream& out, unsigned threads, size_t max_block,
                       Totals* totals);

// Lists the frames of the stream in from their headers alone, through the
// library's index (a regular file is read 9 bytes a frame, anything else
// read through): on standard output, one line of totals (frames, frames of
// each order, compressed and uncompressed bytes, ratio, name), after one
// line per frame when per_frame. A header that -d would refuse (with the
// same max_block) is refused with -d's message, and nothing is listed.
bool list_stream(const Stream& in, size_t max_block, bool per_frame);

}  // namespace quarvel_tool

#endif  // QUARVEL_TOOLS_BLOCK_LOOP_H

// What the stream's parts tell each other beyond the public header.
#ifndef QUARVEL_PIPELINE_H
#define QUARVEL_PIPELINE_H

#include <cstdint>

#include "quarvel.h"

namespace quarvel {

// The frame whose decoded block a reader delivers now: its number from 1,
// where it starts and ends in the stream, and its order.
struct FramePlace {
    uint64_t frame;
    uint64_t offset;
    uint64_t end;
    int order;
};
FramePlace reader_place(const quarvel_reader* reader);

}  // namespace quarvel

#endif  // QUARVEL_PIPELINE_H

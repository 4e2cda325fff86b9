// What the library knows of the sources it makes itself, beyond the
// public header: a reader (or an index) given a memory source can take its
// bytes where they lie instead of copying them out through read.
#ifndef QUARVEL_SOURCES_H
#define QUARVEL_SOURCES_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quarvel.h"

namespace quarvel {

// For a source made by quarvel_source_memory: the bytes it has not handed
// out yet, *data and *size, and true. False, leaving both untouched, for
// any other source. The bytes stay valid until the source is released.
bool memory_source_span(const quarvel_source& source, const uint8_t** data, size_t* size);

// For a random source made by quarvel_random_source_memory: all its bytes,
// and true; false for any other random source.
bool memory_random_span(const quarvel_random_source& source, const uint8_t** data, size_t* size);

// Reads up to n bytes at offset, fewer only where the source ends; 0 or
// the source's error. A source that claims more than it was asked for is
// broken, and its claim a read error.
int read_full_at(const quarvel_random_source& source, uint64_t offset, uint8_t* p, size_t n, size_t* got);

// The adapters a reader stands on: a FILE* as a source (fread), and a
// random source read in order from a position.

// quarvel_source's read over a FILE*, the context.
int file_read(void* context, void* buffer, size_t capacity, size_t* got);

// A random source read in order from a position, as a reader's source:
// seeking moves the position. Its reads never stall a reader's free for
// long (they are reads at an offset), so it has no release of its own: the
// reader waits for them, and releases the random source itself.
//
// The reader asks for a frame's header, then its payload: two reads a
// frame, which for a file are two system calls. As no read of a random
// source waits for input to come, small reads are served from AHEAD bytes
// read at once, so that a stream of tiny frames costs a call per AHEAD
// bytes rather than two per frame. Not the first read, nor a small one
// after a large one: that is the header of a frame after a large payload
// (or the stream's first), quite likely a large one, whose first AHEAD
// bytes would be copied twice, into the buffer and out of it.
struct RandomStream {
    static constexpr size_t AHEAD = size_t{64} << 10;
    static constexpr size_t LARGE = AHEAD / 4;

    quarvel_random_source source;
    uint64_t position = 0;
    // Bytes [ahead_at, ahead_at + ahead_size) of the source, read ahead.
    std::unique_ptr<uint8_t[]> ahead;
    uint64_t ahead_at = 0;
    size_t ahead_size = 0;
    bool direct = true;  // the next small read goes to the source: the first, or after a large one

    RandomStream(quarvel_random_source s, uint64_t at) : source(s), position(at) {}

    void move_to(uint64_t at) {
        position = at;
        ahead_size = 0;
    }

    // quarvel_source's read, the context a RandomStream.
    static int read(void* context, void* buffer, size_t capacity, size_t* got);


private:
    bool holds(uint64_t at) const { return at >= ahead_at && at - ahead_at < ahead_size; }
};

}  // namespace quarvel

#endif  // QUARVEL_SOURCES_H

// What the library knows of the sources it makes itself, beyond the
// public header: a reader (or an index) given a memory source can take its
// bytes where they lie instead of copying them out through read.
#ifndef QUARVEL_SOURCES_H
#define QUARVEL_SOURCES_H

#include <cstddef>
#include <cstdint>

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

}  // namespace quarvel

#endif  // QUARVEL_SOURCES_H

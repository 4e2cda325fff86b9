/* Calls as a C program makes them: in C any int converts to an enum
 * parameter, so these pass mode values that C++ code cannot form without
 * undefined behaviour, for the tests of how the library refuses them. */
#include "c_caller.h"

quarvel_status c_frame_compress(const void *in, size_t in_size, void *frame, size_t capacity,
                                size_t *frame_size, int mode) {
    return quarvel_frame_compress(in, in_size, frame, capacity, frame_size, mode);
}

quarvel_status c_writer_create(quarvel_writer **writer, quarvel_sink sink, int mode, unsigned threads) {
    return quarvel_writer_create(writer, sink, mode, threads);
}

quarvel_status c_compress_stream(quarvel_source source, quarvel_sink sink, int mode, unsigned threads,
                                 quarvel_progress progress, quarvel_fault *fault) {
    return quarvel_compress_stream(source, sink, mode, threads, progress, fault);
}

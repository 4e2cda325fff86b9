/* Calls as a C program makes them: in C any int converts to an enum, so
 * these pass modes and fault kinds that C++ code cannot form without
 * undefined behaviour, for the tests of how the library takes them. */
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

size_t c_describe_kind(int kind, char *text, size_t capacity) {
    quarvel_fault f = {QUARVEL_CORRUPT, QUARVEL_FAULT_NONE, 2, 77, 0, 0, 0, 0};
    f.kind = kind;
    return quarvel_fault_describe(&f, text, capacity);
}

const char *c_kind_name(int kind) { return quarvel_fault_kind_name(kind); }

/* Library calls made from C with an int where an enum is due (see
 * c_caller.c). */
#ifndef QUARVEL_TESTS_C_CALLER_H
#define QUARVEL_TESTS_C_CALLER_H

#include "quarvel.h"

#ifdef __cplusplus
extern "C" {
#endif

quarvel_status c_frame_compress(const void *in, size_t in_size, void *frame, size_t capacity,
                                size_t *frame_size, int mode);
quarvel_status c_writer_create(quarvel_writer **writer, quarvel_sink sink, int mode, unsigned threads);
quarvel_status c_compress_stream(quarvel_source source, quarvel_sink sink, int mode, unsigned threads,
                                 quarvel_progress progress, quarvel_fault *fault);

/* quarvel_fault_describe of a fault of frame 2 at byte 77 whose kind is
 * any int. */
size_t c_describe_kind(int kind, char *text, size_t capacity);

/* quarvel_fault_kind_name of any int. */
const char *c_kind_name(int kind);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_TESTS_C_CALLER_H */

/*
 * quarvel: a compact, fast and safe entropy coder for byte blocks.
 *
 * Each block is coded with byte-wise rANS under a static model, either
 * order 0 (one frequency table for the block) or order 1 (one table per
 * preceding byte). Four coder states are interleaved over one byte stream.
 * The tables travel inside the compressed block, so every block decodes on
 * its own.
 *
 * All functions are thread-safe: they keep no state between calls and write
 * no global data, so they may run concurrently on different buffers.
 * Working tables live on the heap for the duration of a call, so a small
 * thread stack is enough.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QUARVEL_API
#else
#define QUARVEL_API __attribute__((visibility("default")))
#endif

/*
 * rans_compress_O0 / rans_compress_O1: compress one block.
 *
 *   in        the block's bytes (read only; may be null when in_size is 0)
 *   in_size   the block's length, 0 to 2045222521 bytes
 *   out_size  receives the compressed block's length
 *
 * Returns a newly allocated buffer (release it with free) whose first
 * *out_size bytes are the compressed block. Returns null, leaving *out_size
 * untouched, when the buffer cannot be allocated or in_size is above
 * 2045222521. An empty input gives a small valid block that decodes to an
 * empty buffer. The buffer's allocated size is usually larger than
 * *out_size.
 */
QUARVEL_API unsigned char *rans_compress_O0(const unsigned char *in, uint32_t in_size,
                                            uint32_t *out_size);
QUARVEL_API unsigned char *rans_compress_O1(const unsigned char *in, uint32_t in_size,
                                            uint32_t *out_size);

/*
 * rans_uncompress_O0 / rans_uncompress_O1: decompress one block made by the
 * compressor of the same order.
 *
 *   in        the compressed block (read only)
 *   in_size   the number of readable bytes at in; may exceed the block's
 *             length (a buffer's capacity, say), never less
 *   out_size  receives the number of decoded bytes
 *
 * Returns a newly allocated buffer of *out_size bytes (release it with
 * free); a block of an empty input gives a non-null buffer and *out_size 0.
 * Returns null, leaving *out_size untouched, when the block is truncated or
 * damaged (no byte at or beyond in + in_size is ever read), when it records
 * a length of 2^31 bytes or more, or when memory runs out.
 */
QUARVEL_API unsigned char *rans_uncompress_O0(const unsigned char *in, uint32_t in_size,
                                              uint32_t *out_size);
QUARVEL_API unsigned char *rans_uncompress_O1(const unsigned char *in, uint32_t in_size,
                                              uint32_t *out_size);

/*
 * rans_compress_by_order / rans_uncompress_by_order: the functions above,
 * with the model chosen by argument: order 0 selects order 0, every other
 * value order 1. Arguments and results are exactly those of the selected
 * function. A compressed block does not record its order: decompress it
 * with the order it was compressed with.
 */
QUARVEL_API unsigned char *rans_compress_by_order(const unsigned char *in, uint32_t in_size,
                                                  uint32_t *out_size, int32_t order);
QUARVEL_API unsigned char *rans_uncompress_by_order(const unsigned char *in, uint32_t in_size,
                                                    uint32_t *out_size, int32_t order);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_H */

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
 *
 * Two families of functions share the models:
 *
 *   rans_*     allocate the block they return; the caller frees it.
 *   quarvel_*  work in buffers the caller provides, never allocate the
 *              output, and say why they failed with a quarvel_status.
 *
 * Both give the same bytes for the same input and order, and each decodes
 * what the other encodes. A compressed block does not record its order:
 * decompress it with the order it was compressed with. Wherever an order is
 * an argument, 0 selects order 0 and every other value order 1.
 *
 * The header is valid C99 and C++. include/quarvel.hpp adds a C++ layer.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------------
 * Version: of this header, and through quarvel_version() of the library a
 * program runs with. The build reads the numbers from here.
 */
#define QUARVEL_VERSION_MAJOR 0
#define QUARVEL_VERSION_MINOR 1
#define QUARVEL_VERSION_PATCH 0
#define QUARVEL_VERSION_NUMBER \
    (QUARVEL_VERSION_MAJOR * 10000 + QUARVEL_VERSION_MINOR * 100 + QUARVEL_VERSION_PATCH)
#define QUARVEL_QUOTE_(x) #x
#define QUARVEL_STRING_(x) QUARVEL_QUOTE_(x)
#define QUARVEL_VERSION_STRING                                                     \
    QUARVEL_STRING_(QUARVEL_VERSION_MAJOR) "." QUARVEL_STRING_(QUARVEL_VERSION_MINOR) \
    "." QUARVEL_STRING_(QUARVEL_VERSION_PATCH)

/* Longest input either compressor takes, in bytes. */
#define QUARVEL_MAX_INPUT 2045222521u

/*
 * QUARVEL_COMPRESS_BOUND(n): a capacity that holds the compressed block of
 * any n input bytes at either order, as a constant expression (usable for
 * the size of a static array); 0 when n is above QUARVEL_MAX_INPUT. It is
 * never below quarvel_compress_bound(n, 0) or quarvel_compress_bound(n, 1).
 *
 * The coded part of n bytes takes at most n + n/2 + n/4096 + 48 bytes
 * (every symbol costs at most 12 bits and a rounding loss, then four 4-byte
 * states and a small constant); 117304 is those 48, the 4-byte length field
 * and 117252 for the largest order-1 table.
 */
#define QUARVEL_COMPRESS_BOUND(n)                                                        \
    ((unsigned long long)(n) > QUARVEL_MAX_INPUT                                         \
         ? (size_t)0                                                                     \
         : (size_t)(n) + (size_t)(n) / 2 + (size_t)(n) / 4096 + (size_t)117304)

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QUARVEL_API
#else
#define QUARVEL_API __attribute__((visibility("default")))
#endif

/*
 * quarvel_version: the version of the library the program runs with, as
 * QUARVEL_VERSION_NUMBER (major * 10000 + minor * 100 + patch).
 * quarvel_version_string: the same as "major.minor.patch", a static string.
 * Comparing them with the macros tells a header from an older library.
 */
QUARVEL_API unsigned quarvel_version(void);
QUARVEL_API const char *quarvel_version_string(void);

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

/* ------------------------------------------------------------------------
 * The caller-buffer API.
 *
 * Every function below is thread-safe on the terms above and returns one of
 * these statuses. The values are fixed and will not change; later versions
 * may add new ones, so treat any value other than QUARVEL_OK as a failure.
 */
typedef enum quarvel_status {
    QUARVEL_OK = 0,               /* the call did its work */
    QUARVEL_OUTPUT_TOO_SMALL = 1, /* the output buffer cannot hold the result */
    QUARVEL_CORRUPT = 2,          /* the input is not a whole, undamaged block */
    QUARVEL_INPUT_TOO_LARGE = 3,  /* more than QUARVEL_MAX_INPUT bytes to compress */
    QUARVEL_OUT_OF_MEMORY = 4     /* a working table could not be allocated */
} quarvel_status;

/*
 * quarvel_status_name: a short English name of a status ("ok", "output
 * buffer too small", "corrupt or truncated block", "input too large", "out
 * of memory"), or "unknown status" for a value not listed above. Never null;
 * the string is static.
 */
QUARVEL_API const char *quarvel_status_name(quarvel_status status);

/*
 * quarvel_compress_bound: the capacity quarvel_compress needs for in_size
 * input bytes at this order, which no compressed block of that many bytes
 * exceeds. Returns 0 when in_size is above QUARVEL_MAX_INPUT. For an empty
 * input it is the capacity of the small block of an empty input.
 */
QUARVEL_API size_t quarvel_compress_bound(size_t in_size, int order);

/*
 * quarvel_compress: compress one block into the caller's buffer.
 *
 *   in            the block's bytes (read only; may be null when in_size is 0)
 *   in_size       the block's length, 0 to QUARVEL_MAX_INPUT bytes
 *   out           where the compressed block goes
 *   out_capacity  the number of writable bytes at out
 *   out_size      receives the compressed block's length
 *   order         0 for order 0, any other value for order 1
 *
 * QUARVEL_OK: out[0, *out_size) is the block, byte for byte what
 * rans_compress_O0 or rans_compress_O1 returns for the same input;
 * *out_size never exceeds quarvel_compress_bound(in_size, order). The rest of
 * out[0, out_capacity) may have been overwritten.
 * QUARVEL_INPUT_TOO_LARGE: in_size is above QUARVEL_MAX_INPUT.
 * QUARVEL_OUTPUT_TOO_SMALL: out_capacity is below
 * quarvel_compress_bound(in_size, order); decided before anything is read
 * or written, so out may be null then.
 * QUARVEL_OUT_OF_MEMORY: the order-1 working tables (about 1.25 MiB) could
 * not be allocated.
 * On every failure *out_size is left untouched.
 *
 * REQUIRES: in and out do not overlap; out_size is not null.
 * An empty input gives a small valid block that decodes to 0 bytes.
 */
QUARVEL_API quarvel_status quarvel_compress(const void *in, size_t in_size, void *out,
                                            size_t out_capacity, size_t *out_size, int order);

/*
 * quarvel_block_raw_length: the number of bytes a compressed block decodes
 * to, as the block records it, without decoding it: a caller can size the
 * output, or refuse a length it will not allocate, before
 * quarvel_decompress. Does not depend on the order.
 *
 *   in          the compressed block (read only)
 *   in_size     the number of readable bytes at in
 *   raw_length  receives the recorded length, 0 to 2^32 - 1
 *
 * QUARVEL_OK, or QUARVEL_CORRUPT, leaving *raw_length untouched, when
 * in_size is below 4. Only the first 4 bytes are read; that they are
 * readable says nothing about the rest of the block.
 */
QUARVEL_API quarvel_status quarvel_block_raw_length(const void *in, size_t in_size,
                                                    size_t *raw_length);

/*
 * quarvel_decompress: decompress one block into the caller's buffer.
 *
 *   in            the compressed block (read only)
 *   in_size       the number of readable bytes at in; may exceed the block's
 *                 length, never less
 *   out           where the decoded bytes go (may be null when
 *                 out_capacity is 0)
 *   out_capacity  the number of writable bytes at out
 *   out_size      receives the number of decoded bytes
 *   order         the order the block was compressed with: 0 for order 0,
 *                 any other value for order 1
 *
 * QUARVEL_OK: out[0, *out_size) holds the decoded bytes, *out_size being the
 * block's raw length; nothing beyond them is written.
 * QUARVEL_OUTPUT_TOO_SMALL: the block's raw length is above out_capacity;
 * nothing is written to out.
 * QUARVEL_CORRUPT: in_size is below 4, or the block is truncated or
 * damaged; out[0, out_capacity) may have been partly written. No byte at or
 * beyond in + in_size is ever read. A block given the wrong order is
 * damaged data to the decoder: almost always QUARVEL_CORRUPT, but the order
 * is not recorded, so wrong bytes cannot be ruled out.
 * QUARVEL_OUT_OF_MEMORY: the order-1 working tables (about 1.6 MiB) could
 * not be allocated.
 * On every failure *out_size is left untouched.
 *
 * REQUIRES: in and out do not overlap; out_size is not null.
 * The block of an empty input gives QUARVEL_OK and *out_size 0.
 */
QUARVEL_API quarvel_status quarvel_decompress(const void *in, size_t in_size, void *out,
                                              size_t out_capacity, size_t *out_size, int order);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_H */

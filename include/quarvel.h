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
 * The order-1 working tables (over a megabyte) live on the heap for the
 * duration of a call; the order-0 ones, some 20 KiB, on the caller's stack,
 * so a thread stack of 64 KiB is enough.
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
 * Frame streams, the format of the command-line tool, come third:
 * quarvel_frame_* code one frame in caller buffers, quarvel_writer_* and
 * quarvel_reader_* a whole stream over a callback or a FILE*, on one
 * thread or several; quarvel_unpacker_* a stream handed over in chunks as
 * it arrives; the pumps a whole source into a sink in one call;
 * quarvel_index_* and quarvel_decode_range find where each frame lies and
 * decode any range of the decoded bytes from the frames that hold it.
 *
 * Callbacks (sources, sinks, progress) must return to the library: they
 * must not unwind through it, by a C++ exception or longjmp, as its frames
 * hold locks, threads and memory that only its own return releases, and a
 * callback may run on a thread of the library's own. Report a failure by
 * the callback's result instead (a C++ caller catches in the callback and
 * rethrows once the call has returned, as quarvel.hpp does).
 *
 * The header is valid C99 and C++. include/quarvel.hpp adds a C++ layer.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* ------------------------------------------------------------------------
 * Version: of this header, and through quarvel_version() of the library a
 * program runs with. The build reads the numbers from here.
 */
#define QUARVEL_VERSION_MAJOR 0
#define QUARVEL_VERSION_MINOR 2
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
 * Longest block the allocating decoders (rans_uncompress_*) decode, in
 * bytes: 2^31 - 1. A block may record up to 2^32 - 1 bytes whatever its own
 * size, and they have no caller's limit to go by.
 */
#define QUARVEL_MAX_RAW_LENGTH 0x7FFFFFFFu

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

/* ---- The allocating block functions ------------------------------------
 *
 * The coder's first six entry points, kept exactly as they have always
 * been (names, types, results) for the programs written against them: each
 * allocates the block it returns. New code may prefer quarvel_compress and
 * quarvel_decompress below, which work in the caller's buffers and say why
 * they failed.
 */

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
    QUARVEL_OUT_OF_MEMORY = 4,    /* a working table or buffer could not be allocated */
    /* The frame-stream functions add: */
    QUARVEL_BLOCK_TOO_LARGE = 5,  /* a frame's block records more bytes than the reader's limit */
    QUARVEL_READ_ERROR = 6,       /* the source of a frame stream failed */
    QUARVEL_WRITE_ERROR = 7,      /* the destination of a frame stream failed */
    QUARVEL_THREAD_ERROR = 8,     /* worker threads could not be started */
    QUARVEL_INVALID_ARGUMENT = 9, /* a null pointer or a value outside the documented range */
    QUARVEL_CANCELLED = 10        /* a progress callback asked the work to stop */
} quarvel_status;

/*
 * quarvel_status_name: a short English name of a status ("ok", "output
 * buffer too small", "corrupt or truncated block", "input too large", "out
 * of memory", "block above the reader's limit", "read error", "write
 * error", "cannot start threads", "invalid argument", "cancelled"), or "unknown status"
 * for a value not listed above. Never null; the string is static.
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
 * The input is read twice, once counted and once coded. Should another
 * thread change it during the call, the result is still QUARVEL_OK with a
 * block within the bound and nothing written outside out[0, out_capacity);
 * that block decodes to some bytes or is refused as QUARVEL_CORRUPT. (The
 * same holds for every function here that compresses.)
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

/*
 * quarvel_decompress_blocks: many independent blocks decompressed in one
 * call, each into its own buffer, for callers that hold many blocks at once
 * (a columnar file's pages, an archive's members). Each block ends exactly
 * as quarvel_decompress would end it alone: the same bytes, the same
 * status, the same rules for out and out_size. On x86-64 processors with
 * AVX2 or AVX-512 the order-0 blocks are decoded several at a time in
 * vector registers, which is faster once there are about eight or more of
 * them (order 0 elsewhere decodes one block after another); order-1
 * blocks decode two at a time, in the order they come.
 *
 *   blocks[k].in, .in_size, .out, .out_capacity, .order
 *                        as for quarvel_decompress
 *   blocks[k].out_size   receives the number of decoded bytes on
 *                        QUARVEL_OK, and is left untouched otherwise
 *   blocks[k].status     receives the block's status
 *
 * Every block is decoded, whatever the others give. Returns QUARVEL_OK when
 * every block's status is QUARVEL_OK, else the status of the first block
 * that failed; QUARVEL_INVALID_ARGUMENT (and no block touched) when blocks
 * is null and count is above 0. Blocks of an empty input give QUARVEL_OK.
 * REQUIRES: no block's in or out overlaps any block's out.
 */
typedef struct quarvel_block {
    const void *in;
    size_t in_size;
    void *out;
    size_t out_capacity;
    int order;
    size_t out_size;
    quarvel_status status;
} quarvel_block;

QUARVEL_API quarvel_status quarvel_decompress_blocks(quarvel_block *blocks, size_t count);

/* ------------------------------------------------------------------------
 * Frame streams.
 *
 * A frame stream is what the command-line tool writes and reads: bytes cut
 * into blocks of QUARVEL_FRAME_BLOCK_SIZE (the last one may be shorter),
 * each compressed into one frame
 *
 *   offset 0   order, 1 byte: 0 for order 0, 1 for order 1 (a reader takes
 *              any value but 0 as order 1)
 *   offset 1   payload length, 4 bytes little-endian, at most
 *              QUARVEL_FRAME_MAX_PAYLOAD
 *   offset 5   the payload: one compressed block, which uses it to the last
 *              byte
 *
 * with nothing before, between or after the frames, and no checksum. An
 * empty input is an empty stream. Every frame decodes on its own, so a
 * stream cut at frame boundaries gives streams that decode to the pieces.
 */

/* Bytes of input per frame, as every writer of this format cuts them. */
#define QUARVEL_FRAME_BLOCK_SIZE 262144u
/* The order byte and the payload length. */
#define QUARVEL_FRAME_HEADER_SIZE 5u
/* Longest payload a frame may carry: no block of QUARVEL_FRAME_BLOCK_SIZE
 * bytes compresses to more at either order. */
#define QUARVEL_FRAME_MAX_PAYLOAD 473400u
/* Most worker threads a writer or reader starts; a larger count gets this
 * many. */
#define QUARVEL_MAX_THREADS 256u

/*
 * QUARVEL_FRAME_BOUND(n): a capacity that holds the frame of n input bytes
 * (0 to QUARVEL_FRAME_BLOCK_SIZE) in any mode, as a constant expression.
 * QUARVEL_FRAME_BOUND(QUARVEL_FRAME_BLOCK_SIZE) holds the frame of any
 * block.
 */
#define QUARVEL_FRAME_BOUND(n) (QUARVEL_FRAME_HEADER_SIZE + QUARVEL_COMPRESS_BOUND(n))

/* How a writer codes its blocks. */
typedef enum quarvel_mode {
    QUARVEL_MODE_ORDER0 = 0, /* every block at order 0 */
    QUARVEL_MODE_ORDER1 = 1, /* every block at order 1 */
    QUARVEL_MODE_BEST = 2,   /* each block at both orders, the smaller frame kept (order 0,
                                the faster to decode, when both are the same size) */
    QUARVEL_MODE_INT_ = 0x7FFFFFFF /* not a mode: keeps any int a caller passes a value of
                                      the type, to be refused as an invalid argument */
} quarvel_mode;

/*
 * quarvel_frame_compress: compress one block into one frame in the caller's
 * buffer.
 *
 *   in            the block's bytes (read only; may be null when in_size is 0)
 *   in_size       0 to QUARVEL_FRAME_BLOCK_SIZE bytes
 *   frame         where the frame goes
 *   capacity      the number of writable bytes at frame
 *   frame_size    receives the frame's length, header included
 *   mode          QUARVEL_MODE_ORDER0, _ORDER1 or _BEST
 *
 * QUARVEL_OK: frame[0, *frame_size) is the frame, byte for byte what a
 * writer in this mode writes for the block.
 * QUARVEL_INPUT_TOO_LARGE: in_size is above QUARVEL_FRAME_BLOCK_SIZE.
 * QUARVEL_OUTPUT_TOO_SMALL: capacity is below QUARVEL_FRAME_BOUND(in_size).
 * QUARVEL_OUT_OF_MEMORY: working tables (and in QUARVEL_MODE_BEST a second
 * buffer of the bound) could not be allocated.
 * QUARVEL_INVALID_ARGUMENT: mode is none of the three, or frame_size is null.
 * On every failure *frame_size is left untouched.
 *
 * REQUIRES: in and frame do not overlap. An empty input gives a frame of the
 * small block of an empty input (a writer never writes one).
 */
QUARVEL_API quarvel_status quarvel_frame_compress(const void *in, size_t in_size, void *frame,
                                                  size_t capacity, size_t *frame_size,
                                                  quarvel_mode mode);

/*
 * quarvel_frame_header: read the header at the start of a frame.
 *
 *   in              the stream's bytes from a frame's start (read only)
 *   in_size         the number of readable bytes at in
 *   order           receives 0 or 1, the order the frame's block was coded at
 *   payload_length  receives the payload's length
 *
 * QUARVEL_OK; QUARVEL_CORRUPT, leaving both untouched, when in_size is below
 * QUARVEL_FRAME_HEADER_SIZE or the payload length is above
 * QUARVEL_FRAME_MAX_PAYLOAD. Only the first 5 bytes are read. The length the
 * block decodes to is quarvel_block_raw_length of the payload.
 */
QUARVEL_API quarvel_status quarvel_frame_header(const void *in, size_t in_size, int *order,
                                                size_t *payload_length);

/*
 * quarvel_frame_decompress: decode the frame at the start of in into the
 * caller's buffer.
 *
 *   in            the stream's bytes from a frame's start (read only)
 *   in_size       the number of readable bytes at in; may exceed the frame
 *   out           where the decoded bytes go (may be null when out_capacity is 0)
 *   out_capacity  the number of writable bytes at out
 *   out_size      receives the number of decoded bytes
 *   frame_size    receives the frame's length, header included (may be
 *                 null): where the next frame starts
 *
 * QUARVEL_OK: out[0, *out_size) holds the block.
 * QUARVEL_CORRUPT: the header is cut short or records a payload above
 * QUARVEL_FRAME_MAX_PAYLOAD, the payload is cut short, or the block is
 * damaged or ends before its payload does.
 * QUARVEL_OUTPUT_TOO_SMALL: the block records more than out_capacity bytes;
 * decided before anything is decoded, so a caller's limit is kept by the
 * capacity it gives.
 * QUARVEL_OUT_OF_MEMORY: the order-1 working tables could not be allocated.
 * On every failure *out_size and *frame_size are left untouched and
 * out[0, out_capacity) may have been partly written. No byte at or beyond
 * in + in_size is ever read.
 *
 * REQUIRES: in and out do not overlap; out_size is not null.
 */
QUARVEL_API quarvel_status quarvel_frame_decompress(const void *in, size_t in_size, void *out,
                                                    size_t out_capacity, size_t *out_size,
                                                    size_t *frame_size);

/*
 * quarvel_thread_count: the number of worker threads a thread count asks
 * for: threads itself, or for 0 one per processor the program may run on
 * (its CPU affinity on Linux), at most QUARVEL_MAX_THREADS; never 0.
 */
QUARVEL_API unsigned quarvel_thread_count(unsigned threads);

/*
 * What stopped a stream, and where. Writers and readers keep the first
 * fault they meet; the frames before it are written or delivered, none
 * after it, and whatever the thread count, the same fault at the same frame.
 */
typedef enum quarvel_fault_kind {
    QUARVEL_FAULT_NONE = 0,
    QUARVEL_FAULT_TRUNCATED_HEADER = 1,  /* 1 to 4 bytes where a frame begins */
    QUARVEL_FAULT_PAYLOAD_TOO_LONG = 2,  /* the header records a payload above the largest */
    QUARVEL_FAULT_TRUNCATED_PAYLOAD = 3, /* the stream ends inside the payload */
    QUARVEL_FAULT_BLOCK_TOO_LARGE = 4,   /* the block records more bytes than the limit */
    QUARVEL_FAULT_DAMAGED = 5,           /* the block does not decode, or ends before its payload */
    QUARVEL_FAULT_READ_ERROR = 6,        /* the source failed */
    QUARVEL_FAULT_WRITE_ERROR = 7,       /* the destination failed */
    QUARVEL_FAULT_OUT_OF_MEMORY = 8,     /* a block's buffers or tables could not be allocated */
    QUARVEL_FAULT_FRAME_TOO_LONG = 9,    /* a writer's: a block compressed to more than a frame
                                            may carry (the models never do so) */
    QUARVEL_FAULT_CANCELLED = 10,        /* a pump's progress callback asked it to stop */
    QUARVEL_FAULT_OUTPUT_TOO_SMALL = 11  /* a whole stream's decoded bytes are more than the
                                            caller's buffer holds (size: their number,
                                            expected: the buffer's capacity) */
} quarvel_fault_kind;

typedef struct quarvel_fault {
    quarvel_status status;   /* the status the failing call returned */
    quarvel_fault_kind kind;
    uint64_t frame;          /* the frame (and block) it happened at, counted from 1 */
    uint64_t offset;         /* a reader's: where that frame starts in the stream;
                                a writer's: where its block starts in the input */
    uint64_t size;           /* PAYLOAD_TOO_LONG: the payload length read; BLOCK_TOO_LARGE:
                                the block's recorded length; DAMAGED: the block's own length
                                when it decodes but ends before its payload, else 0;
                                FRAME_TOO_LONG: the compressed length; else 0 */
    uint64_t expected;       /* what size exceeds or falls short of: QUARVEL_FRAME_MAX_PAYLOAD,
                                the reader's limit, the payload length; else 0 */
    int order;               /* a reader's: the frame's order, 0 or 1; a writer's: -1 */
    int error;               /* READ_ERROR, WRITE_ERROR: the callback's non-zero result,
                                an errno value for a FILE*; else 0 */
} quarvel_fault;

/*
 * quarvel_fault_describe: the fault in one line of English without a
 * newline, e.g. "frame 3 at byte 524301: truncated payload", written to
 * text as snprintf does (at most capacity bytes, the terminator included).
 * Returns the length of the whole line. A null fault reads as "no fault";
 * a null text takes nothing, whatever the capacity.
 */
QUARVEL_API size_t quarvel_fault_describe(const quarvel_fault *fault, char *text, size_t capacity);

/* ---- Fault kind names ----------------------------------------------------
 *
 * quarvel_fault_kind_name: the short, stable name of a fault kind, the one
 * every binding gives (Python's Error.kind_name, JavaScript's
 * QuarvelError.kind, C++'s Error::kind_name): the enumerator's name without
 * QUARVEL_FAULT_, lower case, words joined by hyphens:
 *
 *   "none", "truncated-header", "payload-too-long", "truncated-payload",
 *   "block-too-large", "damaged", "read-error", "write-error",
 *   "out-of-memory", "frame-too-long", "cancelled", "output-too-small"
 *
 * These strings will not change; a kind added later gets a name of the same
 * form. A value not listed above gives "unknown". Never null; the string is
 * static.
 */
QUARVEL_API const char *quarvel_fault_kind_name(quarvel_fault_kind kind);

/* ---- Writing a frame stream ---------------------------------------------
 *
 * Where a writer's frames go: write(context, data, size) writes all size
 * bytes and returns 0, or a non-zero value (an errno value, say) when it
 * cannot; it is called only from quarvel_writer_write, _finish and _free,
 * on the thread that called them.
 */
typedef struct quarvel_sink {
    int (*write)(void *context, const void *data, size_t size);
    void *context;
} quarvel_sink;

typedef struct quarvel_writer quarvel_writer;

/*
 * quarvel_writer_create / quarvel_writer_create_file: a writer of a frame
 * stream to sink, or to file (fwrite; not owned, not closed; flushed by
 * quarvel_writer_finish).
 *
 *   writer   receives the new writer (release it with quarvel_writer_free)
 *   mode     QUARVEL_MODE_ORDER0, _ORDER1 or _BEST
 *   threads  how many blocks are compressed at once, on worker threads of
 *            the writer's own (see quarvel_thread_count; 0: one per
 *            processor); 1 starts no thread. The frames are the same
 *            whatever the number.
 *
 * QUARVEL_OK; QUARVEL_INVALID_ARGUMENT (a null writer, sink.write or file,
 * an unknown mode), QUARVEL_OUT_OF_MEMORY or QUARVEL_THREAD_ERROR, with
 * *writer left untouched.
 *
 * Blocks are coded in groups: a group is one block at order 1, with more
 * than four threads, and in QUARVEL_MODE_BEST with more than one thread;
 * otherwise as many consecutive blocks as the order-0 encoder codes at
 * once (8 with the AVX2 and AVX-512 encoders, 1 with the scalar one). The
 * frames are the same whatever the group.
 *
 * Memory: one group with one thread, at most 2 * N groups in flight with
 * N threads (N + 2 when a group is more than one block), each block of a
 * group about 0.8 MiB (1.3 MiB in
 * QUARVEL_MODE_BEST), plus the working tables of each thread coding
 * (1.25 MiB at order 1, 0.1 MiB for the vector order-0 encoders).
 */
QUARVEL_API quarvel_status quarvel_writer_create(quarvel_writer **writer, quarvel_sink sink,
                                                 quarvel_mode mode, unsigned threads);
QUARVEL_API quarvel_status quarvel_writer_create_file(quarvel_writer **writer, FILE *file,
                                                      quarvel_mode mode, unsigned threads);

/*
 * quarvel_writer_write: add size bytes at data to the stream. Each full
 * block becomes a frame; frames are written in stream order as their
 * groups (see quarvel_writer_create) finish coding, at most as many
 * groups behind the bytes given as the writer has in flight with more
 * than one thread; with one, every block a write completes has its frame
 * written before the write returns. The whole blocks of a write holding
 * at least 2 * threads of them (one with one thread) are coded from data
 * itself, without a copy, and the write returns once those blocks are
 * coded and their frames written. Returns
 * QUARVEL_OK, or the status of the stream's fault (see
 * quarvel_writer_fault): QUARVEL_WRITE_ERROR when the sink failed,
 * QUARVEL_OUT_OF_MEMORY; once a fault is met every later call returns it
 * again and writes nothing more.
 * REQUIRES: data is not null when size is above 0.
 */
QUARVEL_API quarvel_status quarvel_writer_write(quarvel_writer *writer, const void *data,
                                                size_t size);

/*
 * quarvel_writer_finish: write the bytes given since the last full block as
 * one frame (none when there are none), wait until every frame is written,
 * and flush a FILE*. The stream then is whole; later bytes start a new
 * block. Returns as quarvel_writer_write does.
 */
QUARVEL_API quarvel_status quarvel_writer_finish(quarvel_writer *writer);

/*
 * quarvel_writer_fault: the writer's fault, copied to *fault when fault is
 * not null; returns its status, QUARVEL_OK (and kind QUARVEL_FAULT_NONE)
 * while there is none.
 */
QUARVEL_API quarvel_status quarvel_writer_fault(const quarvel_writer *writer, quarvel_fault *fault);

/*
 * quarvel_writer_free: stop the workers and release the writer; the frames
 * of the full blocks given are written first (unless a fault stopped the
 * stream), the bytes of a block not yet full are dropped: call
 * quarvel_writer_finish before to keep them. Errors are not reported. A
 * null writer is ignored.
 */
QUARVEL_API void quarvel_writer_free(quarvel_writer *writer);

/* ---- Reading a frame stream ---------------------------------------------
 *
 * Where a reader's frames come from: read(context, buffer, capacity, got)
 * places 1 to capacity bytes at buffer, sets *got to their number and
 * returns 0; *got 0 means the end of the stream. It returns a non-zero
 * value (an errno value, say) when it cannot read. Short reads are fine:
 * the reader asks again.
 *
 * With one thread, read is called only from quarvel_reader_read and
 * _next_block, on their caller's thread. With more, a thread of the
 * reader's own calls it, reading ahead of the caller. What
 * quarvel_reader_free does about a read in progress depends on release:
 *
 *   release null      quarvel_reader_free waits until the read returns, so
 *                     the context may go as soon as it has returned.
 *   release not null  quarvel_reader_free does not wait, so that a stream
 *                     that has failed (or is no longer wanted) is never
 *                     waited on, even when its next byte never comes.
 *                     release(context) is called exactly once, when read
 *                     will never be called again: from quarvel_reader_free,
 *                     or later from the reader's thread when the read in
 *                     progress returns. Keep the context valid until then.
 */
typedef struct quarvel_source {
    int (*read)(void *context, void *buffer, size_t capacity, size_t *got);
    void (*release)(void *context);
    void *context;
} quarvel_source;

typedef struct quarvel_reader quarvel_reader;

/* The limit a reader keeps when given 0: the largest block any writer of
 * the format writes. */
#define QUARVEL_DEFAULT_MAX_BLOCK QUARVEL_FRAME_BLOCK_SIZE

/*
 * quarvel_reader_create / quarvel_reader_create_file: a reader of a frame
 * stream from source, or from file (fread; not owned, not closed; as with a
 * null release, quarvel_reader_free waits for a read in progress, so the
 * file may be closed as soon as it returns).
 *
 *   reader     receives the new reader (release it with quarvel_reader_free)
 *   threads    how many frames are decompressed at once, as for writers;
 *              the bytes delivered are the same whatever the number
 *   max_block  the largest block the reader decodes, in bytes; 0 for
 *              QUARVEL_DEFAULT_MAX_BLOCK. A frame whose block records more
 *              is refused (QUARVEL_BLOCK_TOO_LARGE) before anything is
 *              allocated for it, so memory never depends on what the
 *              stream claims.
 *
 * QUARVEL_OK; QUARVEL_INVALID_ARGUMENT (a null reader, source.read or
 * file), QUARVEL_OUT_OF_MEMORY or QUARVEL_THREAD_ERROR, with *reader left
 * untouched and source.release not called: the source is still the
 * caller's.
 *
 * Memory: at most 2 * threads slots in flight (one with one thread), each
 * a frame, or a group of consecutive small frames, read (up to 0.6 MiB) and
 * their decoded blocks (up to max_block in all), plus each worker's working
 * tables (1.6 MiB while it decodes order 1). On x86-64 processors with AVX2
 * or AVX-512, whose order-0 decoder advances 8 blocks at once, a slot
 * holds up to that many consecutive order-0 frames (with one thread, only
 * where no read stalls: from quarvel_source_memory's source, and in
 * quarvel_decompress_random):
 * their payloads (up to 2.6 MiB) and their decoded blocks (up to 8 frame
 * blocks, 2 MiB, or max_block when that is larger), and each thread that
 * has decoded them keeps 0.1 MiB of decoding tables while it runs.
 */
QUARVEL_API quarvel_status quarvel_reader_create(quarvel_reader **reader, quarvel_source source,
                                                 unsigned threads, size_t max_block);
QUARVEL_API quarvel_status quarvel_reader_create_file(quarvel_reader **reader, FILE *file,
                                                      unsigned threads, size_t max_block);

/*
 * quarvel_reader_read: up to capacity decoded bytes of the stream, in
 * order, into out; *got receives their number, 0 only at the end of the
 * stream (or when capacity is 0). A call may deliver fewer bytes than
 * asked: at most the rest of one block.
 *
 * QUARVEL_OK, or the status of the stream's fault (see quarvel_reader_fault):
 * QUARVEL_CORRUPT for a truncated or damaged frame, QUARVEL_BLOCK_TOO_LARGE,
 * QUARVEL_READ_ERROR, QUARVEL_OUT_OF_MEMORY. Every byte of the frames before
 * the fault is delivered before the fault is returned, none after; once
 * returned, every later call returns it again.
 * REQUIRES: got is not null; out is not null when capacity is above 0.
 */
QUARVEL_API quarvel_status quarvel_reader_read(quarvel_reader *reader, void *out, size_t capacity,
                                               size_t *got);

/*
 * quarvel_reader_read_full: as quarvel_reader_read, but fills out: *got is
 * below capacity only at the end of the stream or where a fault lies (the
 * bytes before it are delivered, and the next call returns the fault).
 * Frames that no worker has begun when the call comes to them are decoded
 * straight into out, without the copy quarvel_reader_read makes: the way
 * to read a large stream into memory. It waits for every frame it needs,
 * so a stream that trickles in is better read with quarvel_reader_read.
 * REQUIRES: as for quarvel_reader_read.
 */
QUARVEL_API quarvel_status quarvel_reader_read_full(quarvel_reader *reader, void *out, size_t capacity,
                                                    size_t *got);

/*
 * quarvel_reader_next_block: the next decoded block (of the next frame, or
 * what quarvel_reader_read has left of the current one) without a copy:
 * *block points to *size bytes, good until the next call on the reader.
 * At the end of the stream, QUARVEL_OK with *block null and *size 0.
 * Failures as for quarvel_reader_read, with *block null and *size 0.
 * REQUIRES: block and size are not null.
 */
QUARVEL_API quarvel_status quarvel_reader_next_block(quarvel_reader *reader, const void **block,
                                                     size_t *size);

/*
 * quarvel_reader_fault: the reader's fault, copied to *fault when fault is
 * not null; returns its status, QUARVEL_OK (and kind QUARVEL_FAULT_NONE)
 * while none has been returned by a read.
 */
QUARVEL_API quarvel_status quarvel_reader_fault(const quarvel_reader *reader, quarvel_fault *fault);

/*
 * quarvel_reader_free: stop reading and decoding and release the reader;
 * waits for a read in progress only when the source has no release (see
 * quarvel_source). A null reader is ignored.
 */
QUARVEL_API void quarvel_reader_free(quarvel_reader *reader);

/* ---- Decoding bytes as they come ----------------------------------------
 *
 * A reader pulls its bytes from a source; an unpacker is handed them, in
 * chunks of any size down to one byte, by a caller that is itself called
 * when they arrive (an event loop, a web stream, a network callback), and
 * gives out each decoded block once its frame is whole. It decodes on the
 * caller's thread, in the call, and delivers what a reader delivers, with
 * the same faults: the same kind, frame, offset, order and figures, worded
 * alike by quarvel_fault_describe.
 *
 * Memory: the frame in hand, when a chunk does not hold it whole (at most
 * QUARVEL_FRAME_HEADER_SIZE + QUARVEL_FRAME_MAX_PAYLOAD bytes, its length
 * checked before anything is allocated for it), and one decoded block (at
 * most max_block), kept for the largest so far; a frame that lies whole in
 * the caller's chunk is decoded where it lies, never copied.
 */
typedef struct quarvel_unpacker quarvel_unpacker;

/*
 * quarvel_unpacker_create: an unpacker of one frame stream.
 *
 *   unpacker   receives the new unpacker (release it with
 *              quarvel_unpacker_free)
 *   max_block  as for quarvel_reader_create (0: QUARVEL_DEFAULT_MAX_BLOCK)
 *
 * QUARVEL_OK; QUARVEL_INVALID_ARGUMENT (a null unpacker);
 * QUARVEL_OUT_OF_MEMORY, with *unpacker left untouched.
 */
QUARVEL_API quarvel_status quarvel_unpacker_create(quarvel_unpacker **unpacker, size_t max_block);

/*
 * quarvel_unpacker_next: takes the stream's next bytes from in[0, in_size)
 * and gives out the next decoded block whose frame they complete.
 *
 *   in, in_size  the bytes that follow those taken before (in may be null
 *                when in_size is 0)
 *   taken        receives how many of them were taken; the caller hands
 *                the rest in again, first, in its next call
 *   block, size  receive the block: *size bytes at *block, good until the
 *                next call on the unpacker; or null and 0 when no frame
 *                with bytes is whole yet, and then every byte was taken
 *
 * Each call gives out at most one block, so the caller loops until *block
 * is null. Frames whose block is empty are passed over.
 *
 * QUARVEL_OK; otherwise the stream's fault (see quarvel_unpacker_fault):
 * QUARVEL_CORRUPT (a payload above QUARVEL_FRAME_MAX_PAYLOAD, one too short
 * to record a length, a block that does not decode or ends before its
 * payload), QUARVEL_BLOCK_TOO_LARGE, QUARVEL_OUT_OF_MEMORY, with *taken 0,
 * *block null and *size 0. A fault is returned as soon as its frame's
 * bytes show it, and again by every later call. A frame cut short is a
 * fault only once the caller says there is no more (quarvel_unpacker_finish).
 * REQUIRES: taken, block and size are not null.
 */
QUARVEL_API quarvel_status quarvel_unpacker_next(quarvel_unpacker *unpacker, const void *in, size_t in_size,
                                                 size_t *taken, const void **block, size_t *size);

/*
 * quarvel_unpacker_finish: no more bytes will come. QUARVEL_OK when the
 * stream ended where a frame ends (an empty stream too); QUARVEL_CORRUPT
 * when it ended inside a frame (a truncated header or payload, the fault a
 * reader reports for the stream cut there); the stream's fault when there
 * was one already. Any later quarvel_unpacker_next returns the fault, or
 * takes nothing after a clean end.
 */
QUARVEL_API quarvel_status quarvel_unpacker_finish(quarvel_unpacker *unpacker);

/*
 * quarvel_unpacker_fault: as quarvel_reader_fault, for the unpacker.
 * quarvel_unpacker_free: releases the unpacker; a null one is ignored.
 */
QUARVEL_API quarvel_status quarvel_unpacker_fault(const quarvel_unpacker *unpacker, quarvel_fault *fault);
QUARVEL_API void quarvel_unpacker_free(quarvel_unpacker *unpacker);

/* ---- Sources and sinks the library provides -----------------------------
 *
 * Each of these fills in a quarvel_source or quarvel_sink, so that no
 * caller has to write the common ones. A source made here has a release:
 * a reader (or a pump) that takes it calls it exactly once, as
 * quarvel_source says; a source that was never handed to a reader, or
 * whose reader could not be created, is released by its caller with
 * source.release(source.context).
 */

/*
 * quarvel_source_memory: a source that reads data[0, size) from the start.
 * The bytes are not copied: they must stay valid and unchanged until
 * release; then done(owner) is called, when done is not null, so that the
 * owner of the bytes (a binding's buffer) knows when they are free. A
 * reader recognises this source and decodes its frames where they lie.
 * QUARVEL_OK; QUARVEL_INVALID_ARGUMENT (a null source, or a null data with
 * size above 0); QUARVEL_OUT_OF_MEMORY.
 */
QUARVEL_API quarvel_status quarvel_source_memory(const void *data, size_t size,
                                                 void (*done)(void *owner), void *owner,
                                                 quarvel_source *source);

/*
 * quarvel_source_fd: a source that read(2)s the file descriptor fd.
 *
 *   interrupted  null: a read that a signal interrupts (EINTR) is retried.
 *                Not null: interrupted(context) is called first, on the
 *                thread that reads; a non-zero result ends the read as a
 *                read error of that value (a binding checks its pending
 *                signals there), 0 retries it.
 *   flags        QUARVEL_FD_CLOSE: release closes fd.
 *
 * Release never waits for a read in progress, so a reader's free never
 * hangs on a pipe whose next byte does not come.
 * QUARVEL_OK; QUARVEL_INVALID_ARGUMENT (fd below 0, a flag other than
 * QUARVEL_FD_CLOSE, a null source); QUARVEL_OUT_OF_MEMORY.
 */
#define QUARVEL_FD_CLOSE 1u
QUARVEL_API quarvel_status quarvel_source_fd(int fd, unsigned flags, int (*interrupted)(void *context),
                                             void *context, quarvel_source *source);

/*
 * quarvel_sink_fd: a sink that write(2)s every byte to fd, retrying short
 * writes and EINTR; the sink's error is the errno value. Needs no release.
 * For fd below 0 the sink's write is null, which every function taking a
 * sink refuses as an invalid argument.
 */
QUARVEL_API quarvel_sink quarvel_sink_fd(int fd);

/*
 * A growing buffer in memory: data[0, size) holds what was written,
 * capacity bytes are allocated. Start from all zeros (or from a buffer
 * malloc gave, with its size and capacity); release data with free.
 */
typedef struct quarvel_buffer {
    unsigned char *data;
    size_t size;
    size_t capacity;
} quarvel_buffer;

/*
 * quarvel_sink_buffer: a sink that appends to *buffer, growing it with
 * realloc; its error is ENOMEM when memory runs out, with the buffer as it
 * was. The buffer must outlive every write. A null buffer gives a sink
 * whose write is null.
 */
QUARVEL_API quarvel_sink quarvel_sink_buffer(quarvel_buffer *buffer);

/* ---- Pumps: a whole stream in one call ----------------------------------
 *
 * How far a pump has come: report(context, bytes_in, bytes_out) is called
 * on the pump's thread after each block (not more often), with the bytes
 * read from the source and written to the sink so far. A non-zero result
 * stops the pump with QUARVEL_CANCELLED (fault kind
 * QUARVEL_FAULT_CANCELLED). A null report is never called.
 */
typedef struct quarvel_progress {
    int (*report)(void *context, uint64_t bytes_in, uint64_t bytes_out);
    void *context;
} quarvel_progress;

/*
 * quarvel_compress_stream: everything source gives, compressed into sink as
 * one frame stream, exactly the frames a writer in this mode writes for the
 * same bytes.
 *
 *   source    where the bytes come from (taken: released exactly once,
 *             when release is not null, before the call returns)
 *   sink      where the frames go
 *   mode      QUARVEL_MODE_ORDER0, _ORDER1 or _BEST
 *   threads   as for quarvel_writer_create
 *   progress  reported after each block; { NULL, NULL } for none
 *   fault     receives the stream's fault when not null (kind
 *             QUARVEL_FAULT_NONE on success)
 *
 * QUARVEL_OK when the source ended and every frame is written;
 * QUARVEL_READ_ERROR (the source failed: fault.frame is the block it could
 * not read, fault.offset where that block starts; every frame before it is
 * written), QUARVEL_WRITE_ERROR, QUARVEL_OUT_OF_MEMORY, QUARVEL_THREAD_ERROR,
 * QUARVEL_CANCELLED, QUARVEL_INVALID_ARGUMENT (a null source.read or
 * sink.write, an unknown mode). An empty source gives an empty stream.
 */
QUARVEL_API quarvel_status quarvel_compress_stream(quarvel_source source, quarvel_sink sink,
                                                   quarvel_mode mode, unsigned threads,
                                                   quarvel_progress progress, quarvel_fault *fault);

/*
 * quarvel_decompress_stream: the frame stream source gives, decoded into
 * sink; the bytes are those quarvel_reader_read delivers.
 *
 *   source, progress, fault  as for quarvel_compress_stream, except that
 *                            the source is released as quarvel_reader_free
 *                            releases it: a read in progress when the
 *                            stream fails is not waited for when the
 *                            source has a release, which is then called
 *                            once that read returns, maybe after the pump
 *   threads, max_block       as for quarvel_reader_create
 *
 * QUARVEL_OK when the whole stream decoded and was written; otherwise the
 * reader's statuses and faults (QUARVEL_CORRUPT, QUARVEL_BLOCK_TOO_LARGE,
 * QUARVEL_READ_ERROR, QUARVEL_OUT_OF_MEMORY), QUARVEL_WRITE_ERROR,
 * QUARVEL_THREAD_ERROR, QUARVEL_CANCELLED, QUARVEL_INVALID_ARGUMENT. The
 * blocks before a fault are written, none after it.
 */
QUARVEL_API quarvel_status quarvel_decompress_stream(quarvel_source source, quarvel_sink sink,
                                                     unsigned threads, size_t max_block,
                                                     quarvel_progress progress, quarvel_fault *fault);

/* ---- The frame index and random access ----------------------------------
 *
 * Every frame decodes on its own, so a stream's frame headers (and the 4
 * bytes at the start of each block that record its length) say where
 * every decoded byte lies: the index. With it, any range of the decoded
 * bytes is decoded from the frames that hold it and no others.
 *
 * A source that can be read at any position, possibly from several threads
 * at once: read_at(context, offset, buffer, capacity, got) places up to
 * capacity bytes from stream offset `offset` at buffer (short reads are
 * fine, the caller asks again), sets *got to their number, 0 at or past
 * the end, and returns 0, or a non-zero value (an errno value) when it
 * cannot read. Calls that take a random source borrow it; a reader made
 * over one takes it and calls release (when not null) exactly once, from
 * quarvel_reader_free.
 */
typedef struct quarvel_random_source {
    int (*read_at)(void *context, uint64_t offset, void *buffer, size_t capacity, size_t *got);
    void (*release)(void *context);
    void *context;
} quarvel_random_source;

/*
 * quarvel_random_source_memory / quarvel_random_source_fd: a random source
 * over data[0, size) (not copied; done(owner) is called at release, as for
 * quarvel_source_memory), or over a file descriptor by pread(2)
 * (QUARVEL_FD_CLOSE: release closes it; reads that a signal interrupts
 * are retried). QUARVEL_OK, QUARVEL_INVALID_ARGUMENT (as for the plain
 * sources), QUARVEL_OUT_OF_MEMORY.
 */
QUARVEL_API quarvel_status quarvel_random_source_memory(const void *data, size_t size,
                                                        void (*done)(void *owner), void *owner,
                                                        quarvel_random_source *source);
QUARVEL_API quarvel_status quarvel_random_source_fd(int fd, unsigned flags,
                                                    quarvel_random_source *source);

/*
 * quarvel_compress_random / quarvel_decompress_random: the pumps over a
 * random source (a file, by quarvel_random_source_fd), reading what it
 * holds from offset start to its end. They give exactly what
 * quarvel_compress_stream and quarvel_decompress_stream give for a source
 * of the same bytes, with the same statuses and faults (their offsets
 * counted from start), but they read differently, as no read of such a
 * source waits for input to come:
 *
 *   compress    each worker reads the blocks it codes itself, so that the
 *               input is read on every thread at once; read_at is called
 *               from several threads, and blocks a little past the end
 *               may be asked for (and their bytes never used).
 *   decompress  with one thread as with more, frames are read ahead of the
 *               one delivered, so that the order-0 decoder can take
 *               several at once.
 *
 * The source is borrowed: release is never called, and the source may go
 * once the call has returned. The end is the first block (the first
 * frame) the source holds no more bytes for; a source that grows or
 * shrinks during the call gives a stream of some of its bytes, each where
 * it was read from.
 */
QUARVEL_API quarvel_status quarvel_compress_random(quarvel_random_source source, uint64_t start,
                                                   quarvel_sink sink, quarvel_mode mode,
                                                   unsigned threads, quarvel_progress progress,
                                                   quarvel_fault *fault);
QUARVEL_API quarvel_status quarvel_decompress_random(quarvel_random_source source, uint64_t start,
                                                     quarvel_sink sink, unsigned threads,
                                                     size_t max_block, quarvel_progress progress,
                                                     quarvel_fault *fault);

/* One frame of a stream, as the index holds it. */
typedef struct quarvel_frame_info {
    uint64_t offset;         /* where the frame starts in the stream */
    uint64_t raw_offset;     /* where its decoded block starts in the decoded bytes */
    uint32_t payload_length; /* the frame is QUARVEL_FRAME_HEADER_SIZE + this long */
    uint32_t raw_length;     /* the bytes its block decodes to */
    int order;               /* 0 or 1 */
} quarvel_frame_info;

typedef struct quarvel_index quarvel_index;

/*
 * quarvel_index_build / _build_random / _build_source: the index of the
 * stream in stream[0, size), or read through a random source (9 bytes a
 * frame and nothing else), or through a plain source (sequentially; the
 * payloads are read and skipped, and the source is borrowed, not
 * released).
 *
 *   index      receives the new index (release it with quarvel_index_free)
 *   max_block  the largest block recorded, as for quarvel_reader_create
 *              (0: QUARVEL_DEFAULT_MAX_BLOCK)
 *   fault      receives the fault when not null
 *
 * QUARVEL_OK; otherwise the reader's fault for the same stream, at the same
 * frame and offset: QUARVEL_CORRUPT (a truncated header or payload, a
 * payload above QUARVEL_FRAME_MAX_PAYLOAD or too short to record a length),
 * QUARVEL_BLOCK_TOO_LARGE, QUARVEL_READ_ERROR; QUARVEL_OUT_OF_MEMORY;
 * QUARVEL_INVALID_ARGUMENT. Blocks are not decoded, so damage inside a
 * payload is found only by decoding it. *index is untouched on failure.
 * An empty stream gives an index of no frames. Memory: 32 bytes a frame,
 * also while it is built (the table grows without copying its frames),
 * so for a hostile stream of the smallest frames it takes, 9 bytes each,
 * about 3.6 times the stream's size.
 */
QUARVEL_API quarvel_status quarvel_index_build(quarvel_index **index, const void *stream, size_t size,
                                               size_t max_block, quarvel_fault *fault);
QUARVEL_API quarvel_status quarvel_index_build_random(quarvel_index **index,
                                                      quarvel_random_source source,
                                                      size_t max_block, quarvel_fault *fault);
QUARVEL_API quarvel_status quarvel_index_build_source(quarvel_index **index, quarvel_source source,
                                                      size_t max_block, quarvel_fault *fault);

/* The number of frames; the decoded length; the stream's length. */
QUARVEL_API size_t quarvel_index_frames(const quarvel_index *index);
QUARVEL_API uint64_t quarvel_index_raw_size(const quarvel_index *index);
QUARVEL_API uint64_t quarvel_index_stream_size(const quarvel_index *index);

/*
 * quarvel_index_frame: frame i (from 0) into *info. QUARVEL_OK, or
 * QUARVEL_INVALID_ARGUMENT when i is not below quarvel_index_frames.
 */
QUARVEL_API quarvel_status quarvel_index_frame(const quarvel_index *index, size_t i,
                                               quarvel_frame_info *info);

/*
 * quarvel_index_find: the frame (from 0) whose decoded block holds decoded
 * byte raw_offset; quarvel_index_frames(index) when raw_offset is at or
 * past the decoded length. Empty blocks hold no byte and are never found.
 */
QUARVEL_API size_t quarvel_index_find(const quarvel_index *index, uint64_t raw_offset);

/* quarvel_index_free: releases the index; a null index is ignored. */
QUARVEL_API void quarvel_index_free(quarvel_index *index);

/*
 * quarvel_decode_range: decoded bytes [start, start + length) of the
 * stream the index describes, read from source, into out, decoding only
 * the frames that hold them, up to `threads` frames at once (as for
 * readers).
 *
 *   got    receives the number of bytes placed: length, or fewer when the
 *          range passes the decoded length (0 when start is at or past it)
 *   fault  receives the fault when not null; frame and offset are the
 *          stream's, as a reader reports them
 *
 * QUARVEL_OK; QUARVEL_CORRUPT (a frame does not decode, or no longer
 * matches the index), QUARVEL_READ_ERROR, QUARVEL_OUT_OF_MEMORY,
 * QUARVEL_INVALID_ARGUMENT (a null index, source.read_at or got, a null
 * out with length above 0). Whatever the thread count, the fault is that
 * of the earliest frame that fails; threads that cannot be started leave
 * their frames to the others (the caller's thread is one of them), so no
 * QUARVEL_THREAD_ERROR. Empty blocks are not read. On failure out may have
 * been partly written and *got is untouched.
 * REQUIRES: out holds length bytes; the source is the one indexed.
 */
QUARVEL_API quarvel_status quarvel_decode_range(const quarvel_index *index,
                                                quarvel_random_source source, uint64_t start,
                                                size_t length, void *out, size_t *got,
                                                unsigned threads, quarvel_fault *fault);

/*
 * quarvel_reader_create_random: a reader over a random source that can
 * seek. index: the stream's index, borrowed (it must outlive the reader),
 * or null: the reader builds one at its first seek. The source is taken
 * (released by quarvel_reader_free). Otherwise as quarvel_reader_create.
 */
QUARVEL_API quarvel_status quarvel_reader_create_random(quarvel_reader **reader,
                                                        quarvel_random_source source,
                                                        const quarvel_index *index,
                                                        unsigned threads, size_t max_block);

/*
 * quarvel_reader_seek: the next byte delivered is decoded byte raw_offset
 * (the end of the stream when it is at or past the decoded length); only
 * the frames from the one holding it on are decoded. QUARVEL_OK;
 * QUARVEL_INVALID_ARGUMENT for a reader not made by
 * quarvel_reader_create_random; the status of the index's fault when the
 * reader must build its index and cannot (the reader's fault, which every
 * later call returns again). A reader that has met a fault stays faulted.
 *
 * quarvel_reader_tell: the decoded offset of the next byte to be
 * delivered, for every reader.
 */
QUARVEL_API quarvel_status quarvel_reader_seek(quarvel_reader *reader, uint64_t raw_offset);
QUARVEL_API uint64_t quarvel_reader_tell(const quarvel_reader *reader);

/* ---- Whole streams in memory --------------------------------------------
 *
 * A stream that lies whole in memory, such as a chunk of an array store,
 * is sized, decoded into one buffer of the caller's, and compressed, each
 * in one call, with no reader or writer to manage.
 *
 * Byte planes. Elements of N bytes (int16, float32, ...) compress better
 * when byte k of every element is coded together with the others of its
 * rank, each rank under a model of its own. With planes = N the input is
 * taken as elements of N bytes; plane k holds byte k of every element, in
 * element order; the planes follow one another, and the bytes of a last,
 * partial element (in_size % N of them) come after them as they are. Each
 * plane starts a frame of its own (a plane longer than a frame's block
 * takes several), the trailing bytes going with the last plane. The stream
 * format does not change: the result is an ordinary frame stream, which
 * every decoder reads to the planes' bytes; quarvel_stream_decompress
 * with the same planes gives the elements back in order. The stream does
 * not record N: the container keeps it (a codec's configuration, a
 * filter's parameters). planes = 1 is no shuffle at all.
 */

/* The most byte planes quarvel_stream_compress and _decompress take. */
#define QUARVEL_MAX_PLANES 255u

/*
 * quarvel_stream_raw_size: the number of bytes the frame stream in
 * stream[0, size) decodes to, from its frame headers and the length each
 * block records, without decoding a block and without allocating.
 *
 *   stream    the whole stream (may be null when size is 0)
 *   raw_size  receives the decoded length
 *   fault     receives the fault when not null (kind QUARVEL_FAULT_NONE on
 *             success)
 *
 * QUARVEL_OK; otherwise the fault a reader of the default limit
 * (QUARVEL_DEFAULT_MAX_BLOCK) reports for the same stream, at the same
 * frame and offset: QUARVEL_CORRUPT (a truncated header or payload, so
 * bytes after the last frame too; a payload above QUARVEL_FRAME_MAX_PAYLOAD
 * or too short to record a length), QUARVEL_BLOCK_TOO_LARGE;
 * QUARVEL_INVALID_ARGUMENT (a null raw_size, a null stream with size above
 * 0). *raw_size is untouched on failure. Blocks are not decoded, so
 * damage inside a payload is found only by decoding it. An empty stream
 * gives 0.
 */
QUARVEL_API quarvel_status quarvel_stream_raw_size(const void *stream, size_t size,
                                                   uint64_t *raw_size, quarvel_fault *fault);

/*
 * quarvel_stream_decompress: the frame stream in stream[0, size) decoded
 * into out[0, capacity), the frames first walked (as by
 * quarvel_stream_raw_size), then decoded where their bytes go, up to
 * `threads` frames at once, several order-0 blocks at a time where the CPU
 * has vector lanes for them.
 *
 *   stream    the whole stream (may be null when size is 0)
 *   out       where the decoded bytes go (may be null when capacity is 0)
 *   capacity  the number of writable bytes at out: the caller's limit
 *   out_size  receives the number of decoded bytes
 *   planes    1, or the N of quarvel_stream_compress: the decoded bytes
 *             are taken as N planes and put back in element order
 *   threads   as for quarvel_reader_create (0: one per processor)
 *   fault     receives the fault when not null (kind QUARVEL_FAULT_NONE on
 *             success)
 *
 * QUARVEL_OK: out[0, *out_size) holds the decoded bytes; nothing beyond
 * them is written.
 * QUARVEL_OUTPUT_TOO_SMALL: the stream walks whole and decodes to more than
 * capacity bytes (fault kind QUARVEL_FAULT_OUTPUT_TOO_SMALL, size the
 * decoded length, expected the capacity); decided before any block is
 * decoded, and nothing is written to out.
 * Otherwise the reader's fault for the same stream, field for field
 * (QUARVEL_CORRUPT, QUARVEL_BLOCK_TOO_LARGE: blocks above
 * QUARVEL_DEFAULT_MAX_BLOCK, as a reader of the default limit refuses
 * them), whatever the thread count: the earliest frame's that fails. A
 * stream that does not walk whole gives the fault of the frame where the
 * walk stops, unless a frame before it fails to decode (its bytes are
 * decoded into out when they fit). QUARVEL_OUT_OF_MEMORY: working tables,
 * or the planes' working memory, could not be had.
 * QUARVEL_INVALID_ARGUMENT: a null out_size, a null stream with size above
 * 0, a null out with capacity above 0, planes 0 or above
 * QUARVEL_MAX_PLANES. Threads that cannot be started leave their frames to
 * the others (the caller's thread is one), so no QUARVEL_THREAD_ERROR.
 * On every failure *out_size is untouched, and out[0, capacity) may have
 * been partly written (except for QUARVEL_OUTPUT_TOO_SMALL).
 * Planes: a stream laid out as quarvel_stream_compress lays out 2 to 16
 * planes is put back a block of elements at a time, frame k of every
 * plane decoded together into a scratch of the longest frame a plane
 * (4 MiB at most, for each thread); any other stream, or more planes,
 * through one buffer of the decoded length.
 * REQUIRES: out and stream do not overlap. An empty stream gives 0 bytes.
 */
QUARVEL_API quarvel_status quarvel_stream_decompress(const void *stream, size_t size, void *out,
                                                     size_t capacity, size_t *out_size,
                                                     unsigned planes, unsigned threads,
                                                     quarvel_fault *fault);

/*
 * quarvel_stream_compress: in[0, in_size) compressed into sink as one frame
 * stream. With planes = 1 it is the stream a writer in this mode writes for
 * the same bytes; with planes = N, the stream of the input's byte planes,
 * each starting a frame (see above).
 *
 *   in        the bytes (read only; may be null when in_size is 0)
 *   sink      where the frames go, written in stream order on the
 *             caller's thread
 *   mode      QUARVEL_MODE_ORDER0, _ORDER1 or _BEST (each frame at the
 *             smaller of the two orders: what array data wants)
 *   planes    1 to QUARVEL_MAX_PLANES, the size of an element in bytes
 *   threads   as for quarvel_writer_create (0: one per processor)
 *   fault     receives the fault when not null (kind QUARVEL_FAULT_NONE on
 *             success); frame is the block's number in the stream, offset
 *             where its bytes start among the planes' (in the input, with
 *             planes = 1)
 *
 * QUARVEL_OK when every frame is written; QUARVEL_WRITE_ERROR (the frames
 * before the failing one are written), QUARVEL_OUT_OF_MEMORY,
 * QUARVEL_THREAD_ERROR, QUARVEL_INVALID_ARGUMENT (a null sink.write, a
 * null in with in_size above 0, an unknown mode, planes 0 or above
 * QUARVEL_MAX_PLANES). An empty input gives an empty stream. The planes
 * are gathered a block at a time from the input, so no copy of a large
 * input is ever made; inputs of up to 32 MiB are shuffled whole first,
 * into one buffer of their size.
 */
QUARVEL_API quarvel_status quarvel_stream_compress(const void *in, size_t in_size, quarvel_sink sink,
                                                   quarvel_mode mode, unsigned planes,
                                                   unsigned threads, quarvel_fault *fault);

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_H */

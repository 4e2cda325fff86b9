/*
 * The WebAssembly module's exports: the calls js/quarvel.js makes, written
 * over quarvel.h alone. Everything crosses as 32-bit values (pointers,
 * lengths, statuses); 64-bit offsets leave as doubles, exact below 2^53.
 *
 * The module runs on one thread, so the result of the last call and the
 * fault behind it wait in this file's statics until the wrapper takes them.
 */
#include <quarvel.h>

#include <emscripten.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((used, visibility("default")))

/* ---- The result of the last call ---------------------------------------- */

/* A buffer the module allocated; the wrapper copies it out and frees it. */
static quarvel_buffer result;
/* The fault of the last stream call; kind QUARVEL_FAULT_NONE otherwise. */
static quarvel_fault last_fault;
static char fault_text[256];

EXPORT unsigned char *qv_result_data(void) { return result.data; }
EXPORT size_t qv_result_size(void) { return result.size; }
EXPORT void qv_result_free(void) {
    free(result.data);
    memset(&result, 0, sizeof result);
}

EXPORT int qv_fault_status(void) { return (int)last_fault.status; }
EXPORT int qv_fault_kind(void) { return (int)last_fault.kind; }
EXPORT double qv_fault_frame(void) { return (double)last_fault.frame; }
EXPORT double qv_fault_offset(void) { return (double)last_fault.offset; }
EXPORT double qv_fault_size(void) { return (double)last_fault.size; }
EXPORT double qv_fault_expected(void) { return (double)last_fault.expected; }
EXPORT int qv_fault_order(void) { return last_fault.order; }
EXPORT const char *qv_fault_text(void) {
    quarvel_fault_describe(&last_fault, fault_text, sizeof fault_text);
    return fault_text;
}
EXPORT const char *qv_status_name(int status) { return quarvel_status_name((quarvel_status)status); }
EXPORT const char *qv_fault_kind_name(int kind) { return quarvel_fault_kind_name((quarvel_fault_kind)kind); }
EXPORT const char *qv_version(void) { return quarvel_version_string(); }

/*
 * The objects of each kind made and not yet freed: what the wrapper's
 * liveObjects() reports. A handle freed twice shows as a count below the
 * objects still in use, one never freed as a count that stays up.
 */
enum { LIVE_WRITERS, LIVE_READERS, LIVE_UNPACKERS, LIVE_INDEXES, LIVE_KINDS };
static int32_t live[LIVE_KINDS];

/* The count of kind (a LIVE_ value above); 0 for any other kind. */
EXPORT int32_t qv_live(int kind) { return kind >= 0 && kind < LIVE_KINDS ? live[kind] : 0; }

static void clear_fault(void) {
    memset(&last_fault, 0, sizeof last_fault);
    last_fault.order = -1;
}

/* Makes room for size more bytes in a quarvel_buffer, doubling it; ENOMEM
 * when the heap is spent, the buffer as it was. */
static int buffer_reserve(quarvel_buffer *b, size_t size) {
    if (size > b->capacity - b->size) {
        size_t want = b->capacity ? b->capacity : 65536;
        while (want - b->size < size) {
            if (want > SIZE_MAX / 2) return ENOMEM;
            want *= 2;
        }
        unsigned char *p = realloc(b->data, want);
        if (p == NULL) return ENOMEM;
        b->data = p;
        b->capacity = want;
    }
    return 0;
}

static int buffer_append(quarvel_buffer *b, const void *data, size_t size) {
    if (buffer_reserve(b, size) != 0) return ENOMEM;
    if (size > 0) memcpy(b->data + b->size, data, size);
    b->size += size;
    return 0;
}

static int sink_append(void *context, const void *data, size_t size) {
    return buffer_append(context, data, size);
}

/* ---- One block ---------------------------------------------------------- */

/* Compresses in[0, n) into result: the block alone, no frame. */
EXPORT int qv_compress_block(const void *in, size_t n, int order) {
    qv_result_free();
    const size_t cap = quarvel_compress_bound(n, order);
    if (cap == 0) return QUARVEL_INPUT_TOO_LARGE;
    result.data = malloc(cap);
    if (result.data == NULL) return QUARVEL_OUT_OF_MEMORY;
    result.capacity = cap;
    return quarvel_compress(in, n, result.data, cap, &result.size, order);
}

/* Decompresses the block in[0, n) into result when it records at most
 * max_length bytes (QUARVEL_BLOCK_TOO_LARGE, nothing allocated, above: the
 * status of a block above the caller's limit in every binding). */
EXPORT int qv_decompress_block(const void *in, size_t n, int order, size_t max_length) {
    qv_result_free();
    size_t raw;
    quarvel_status s = quarvel_block_raw_length(in, n, &raw);
    if (s != QUARVEL_OK) return s;
    if (raw > max_length) return QUARVEL_BLOCK_TOO_LARGE;
    result.data = malloc(raw + 1); /* + 1: an empty block is no failure */
    if (result.data == NULL) return QUARVEL_OUT_OF_MEMORY;
    result.capacity = raw + 1;
    return quarvel_decompress(in, n, result.data, raw, &result.size, order);
}

/* The recorded length of a block, as a double; -1 when it has none. */
EXPORT double qv_block_raw_length(const void *in, size_t n) {
    size_t raw;
    return quarvel_block_raw_length(in, n, &raw) == QUARVEL_OK ? (double)raw : -1.0;
}

/* ---- Frame streams ------------------------------------------------------ */

/* Clears result for the next frames, keeping its memory while it is of a
 * stream's few frames (a large block's goes back to the heap). */
EXPORT void qv_result_clear(void) {
    if (result.capacity > ((size_t)4 << 20))
        qv_result_free();
    else
        result.size = 0;
}

/* Compressing: a writer whose frames collect in result, which the wrapper
 * takes after every call (so that it holds the frames of one call). */
EXPORT quarvel_writer *qv_writer_create(int mode) {
    quarvel_writer *w;
    quarvel_sink sink = {sink_append, &result};
    if (quarvel_writer_create(&w, sink, (quarvel_mode)mode, 1) != QUARVEL_OK) return NULL;
    live[LIVE_WRITERS] += 1;
    return w;
}

EXPORT int qv_writer_write(quarvel_writer *w, const void *data, size_t size) {
    clear_fault();
    quarvel_status s = quarvel_writer_write(w, data, size);
    quarvel_writer_fault(w, &last_fault);
    return s;
}

EXPORT int qv_writer_finish(quarvel_writer *w) {
    clear_fault();
    quarvel_status s = quarvel_writer_finish(w);
    quarvel_writer_fault(w, &last_fault);
    return s;
}

EXPORT void qv_writer_free(quarvel_writer *w) {
    if (w == NULL) return;
    live[LIVE_WRITERS] -= 1;
    quarvel_writer_free(w);
}

/* Compresses in[0, n) whole into result as one frame stream, its bytes in
 * `planes` byte planes, each starting a frame (quarvel_stream_compress);
 * the fault, if any, in last_fault. */
EXPORT int qv_stream_compress(const void *in, size_t n, int mode, unsigned planes) {
    qv_result_free();
    clear_fault();
    quarvel_sink sink = {sink_append, &result};
    return quarvel_stream_compress(in, n, sink, (quarvel_mode)mode, planes, 1, &last_fault);
}

/*
 * Decompressing a stream the caller holds whole: a reader whose source is
 * the wrapper's Module.qvRead(buffer, capacity), which copies up to
 * capacity bytes of the stream into the module's memory and returns their
 * number (0 at the end). The reader asks for a frame's header, then its
 * payload, so the module holds one frame and its block at a time.
 */
EM_JS(int, qv_js_read, (void *buffer, size_t capacity), { return Module["qvRead"](buffer, capacity); });

static int js_read(void *context, void *buffer, size_t capacity, size_t *got) {
    (void)context;
    const int n = qv_js_read(buffer, capacity);
    if (n < 0) return EIO; /* the wrapper holds no stream */
    *got = (size_t)n;
    return 0;
}

EXPORT quarvel_reader *qv_reader_create(size_t max_block) {
    quarvel_reader *r;
    quarvel_source source = {js_read, NULL, NULL};
    if (quarvel_reader_create(&r, source, 1, max_block) != QUARVEL_OK) return NULL;
    live[LIVE_READERS] += 1;
    return r;
}

static const void *reader_block;

/* The next decoded block: its length (the block at qv_reader_block), -1 at
 * the end of the stream, -2 on a fault (then in last_fault). */
EXPORT int32_t qv_reader_next(quarvel_reader *r) {
    size_t size;
    clear_fault();
    quarvel_status s = quarvel_reader_next_block(r, &reader_block, &size);
    if (s != QUARVEL_OK) {
        quarvel_reader_fault(r, &last_fault);
        return -2;
    }
    return reader_block == NULL ? -1 : (int32_t)size;
}

EXPORT const void *qv_reader_block(void) { return reader_block; }
EXPORT void qv_reader_free(quarvel_reader *r) {
    if (r == NULL) return;
    live[LIVE_READERS] -= 1;
    quarvel_reader_free(r);
}

/*
 * Decompressing: the stream's bytes arrive in chunks, which the wrapper
 * copies into the module's memory a slice at a time and hands to the
 * library's push decoder (quarvel_unpacker): it gives out each block once
 * its frame is whole, decoding a frame that lies whole in the slice where
 * it lies and gathering one the slice cuts, and it keeps the frame rules
 * and the faults, the reader's, field for field. The module holds the
 * wrapper's slice, at most one gathered frame and one decoded block.
 */
static size_t unpacker_taken;
static const void *unpacker_block;

EXPORT quarvel_unpacker *qv_unpacker_create(size_t max_block) {
    quarvel_unpacker *u;
    if (quarvel_unpacker_create(&u, max_block) != QUARVEL_OK) return NULL;
    live[LIVE_UNPACKERS] += 1;
    return u;
}

EXPORT void qv_unpacker_free(quarvel_unpacker *u) {
    if (u == NULL) return;
    live[LIVE_UNPACKERS] -= 1;
    quarvel_unpacker_free(u);
}

/* The next block that in[0, n) completes: its length (the block at
 * qv_unpacker_block, good until the next call on u), with the bytes taken
 * for it at qv_unpacker_taken (the wrapper hands the rest in again); -1
 * when no block is whole yet, every byte taken; -2 on the stream's fault
 * (then in last_fault, and again from every later call). */
EXPORT int32_t qv_unpacker_next(quarvel_unpacker *u, const void *in, size_t n) {
    size_t size;
    clear_fault();
    unpacker_taken = 0;
    const quarvel_status s = quarvel_unpacker_next(u, in, n, &unpacker_taken, &unpacker_block, &size);
    if (s != QUARVEL_OK) {
        quarvel_unpacker_fault(u, &last_fault);
        return -2;
    }
    return unpacker_block == NULL ? -1 : (int32_t)size;
}

EXPORT size_t qv_unpacker_taken(void) { return unpacker_taken; }
EXPORT const void *qv_unpacker_block(void) { return unpacker_block; }

/* The end of the stream: 0 when it ended where a frame ends, -2 on a
 * fault (a frame cut short, or one met before), then in last_fault. */
EXPORT int32_t qv_unpacker_finish(quarvel_unpacker *u) {
    clear_fault();
    if (quarvel_unpacker_finish(u) == QUARVEL_OK) return 0;
    quarvel_unpacker_fault(u, &last_fault);
    return -2;
}

/* ---- The frame index and decoding a range ------------------------------- */

/*
 * A random source whose read_at is the wrapper's
 * Module.qvReadAt(offset, buffer, capacity): up to capacity bytes of the
 * stream from offset into the module's memory, their number returned (0 at
 * or past the end of what the wrapper holds), or -1 when the wrapper does
 * not hold the bytes at offset (a read error, EINVAL).
 */
EM_JS(int, qv_js_read_at, (double offset, void *buffer, size_t capacity),
      { return Module["qvReadAt"](offset, buffer, capacity); });

static int js_read_at(void *context, uint64_t offset, void *buffer, size_t capacity, size_t *got) {
    (void)context;
    const int n = qv_js_read_at((double)offset, buffer, capacity);
    if (n < 0) return EINVAL;
    *got = (size_t)n;
    return 0;
}

static const quarvel_random_source js_random_source = {js_read_at, NULL, NULL};
static quarvel_index *built_index;

/* The index of the stream the wrapper's qvReadAt reads, at qv_index_built;
 * the status, the fault in last_fault. */
EXPORT int qv_index_build(size_t max_block) {
    clear_fault();
    built_index = NULL;
    const quarvel_status s =
        quarvel_index_build_random(&built_index, js_random_source, max_block, &last_fault);
    if (s == QUARVEL_OK && built_index != NULL) live[LIVE_INDEXES] += 1;
    return s;
}

EXPORT quarvel_index *qv_index_built(void) { return built_index; }
EXPORT void qv_index_free(quarvel_index *index) {
    if (index == NULL) return;
    live[LIVE_INDEXES] -= 1;
    quarvel_index_free(index);
}
EXPORT size_t qv_index_frames(const quarvel_index *index) { return quarvel_index_frames(index); }
EXPORT double qv_index_raw_size(const quarvel_index *index) {
    return (double)quarvel_index_raw_size(index);
}
EXPORT double qv_index_stream_size(const quarvel_index *index) {
    return (double)quarvel_index_stream_size(index);
}
EXPORT double qv_index_find(const quarvel_index *index, double raw_offset) {
    return (double)quarvel_index_find(index, (uint64_t)raw_offset);
}

/* Frames [first, first + count) of the index as five doubles each (offset,
 * raw offset, payload length, raw length, order) at out. */
EXPORT int qv_index_table(const quarvel_index *index, size_t first, size_t count, double *out) {
    for (size_t i = 0; i < count; ++i) {
        quarvel_frame_info f;
        const quarvel_status s = quarvel_index_frame(index, first + i, &f);
        if (s != QUARVEL_OK) return s;
        out[5 * i + 0] = (double)f.offset;
        out[5 * i + 1] = (double)f.raw_offset;
        out[5 * i + 2] = (double)f.payload_length;
        out[5 * i + 3] = (double)f.raw_length;
        out[5 * i + 4] = (double)f.order;
    }
    return QUARVEL_OK;
}

static size_t range_got;

/* Decoded bytes [start, start + length) of the indexed stream into out,
 * read through qvReadAt; the number placed at qv_range_got. */
EXPORT int qv_decode_range(const quarvel_index *index, double start, size_t length, void *out) {
    clear_fault();
    range_got = 0;
    return quarvel_decode_range(index, js_random_source, (uint64_t)start, length, out, &range_got, 1,
                                &last_fault);
}

EXPORT size_t qv_range_got(void) { return range_got; }

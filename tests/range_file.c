/* A C program that reads decoded bytes [3 GiB, 3 GiB + 1 MiB) of a frame
 * stream of 4 GiB in a file through the stream's index, decoding only the
 * frames that hold them, and compares them with the same bytes of a full
 * decode. Arguments: a directory for the stream's file, and the number of
 * frames: 16384 for 4 GiB (fewer under an emulator, where a full decode is
 * slow; the range is then in the same place of a shorter stream). Status 0
 * when all is as it should be. */
#define _POSIX_C_SOURCE 200809L
#include <quarvel.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define KINDS 16
#define RANGE ((size_t)1 << 20)

static int failed(const char *what) {
    fprintf(stderr, "range_file: %s\n", what);
    return 1;
}

/* A random source that counts the reads it passes on. */
struct counting {
    quarvel_random_source inner;
    unsigned long reads;
    uint64_t bytes;
};

static int counted_read_at(void *context, uint64_t offset, void *buffer, size_t capacity, size_t *got) {
    struct counting *c = (struct counting *)context;
    int err = c->inner.read_at(c->inner.context, offset, buffer, capacity, got);
    if (err == 0 && *got > 0) {
        ++c->reads;
        c->bytes += *got;
    }
    return err;
}

/* A sink that keeps the bytes of [start, start + RANGE) of all it is given. */
struct window {
    uint64_t at, start;
    unsigned char *kept;
};

static int keep_window(void *context, const void *data, size_t size) {
    struct window *w = (struct window *)context;
    const unsigned char *p = (const unsigned char *)data;
    uint64_t lo = w->at > w->start ? w->at : w->start;
    uint64_t hi = w->at + size < w->start + RANGE ? w->at + size : w->start + RANGE;
    if (lo < hi) memcpy(w->kept + (lo - w->start), p + (lo - w->at), (size_t)(hi - lo));
    w->at += size;
    return 0;
}

int main(int argc, char **argv) {
    char path[4096];
    static unsigned char block[QUARVEL_FRAME_BLOCK_SIZE];
    static unsigned char frame[KINDS][QUARVEL_FRAME_BOUND(QUARVEL_FRAME_BLOCK_SIZE)];
    size_t frame_size[KINDS];
    unsigned long frames, f;
    size_t i, got = 0;
    unsigned k;
    int fd;
    FILE *out;
    uint64_t raw, start;
    quarvel_random_source file;
    struct counting counting;
    quarvel_index *index = NULL;
    quarvel_fault fault;
    quarvel_source again;
    struct window window;
    quarvel_sink sink;
    unsigned char *range = malloc(RANGE), *range4 = malloc(RANGE), *full = malloc(RANGE);
    quarvel_progress none = {NULL, NULL};

    if (argc != 3 || range == NULL || range4 == NULL || full == NULL) return failed("usage: range_file DIR FRAMES");
    frames = strtoul(argv[2], NULL, 10);
    raw = (uint64_t)frames * QUARVEL_FRAME_BLOCK_SIZE;
    start = raw / 4 * 3;
    snprintf(path, sizeof path, "%s/range_file.qv", argv[1]);

    /* 16 kinds of block, frame f holding kind f % 16: one byte value with a
     * marker every 4096 bytes, so that each frame is a few hundred bytes and
     * a byte out of place shows. */
    for (k = 0; k < KINDS; ++k) {
        memset(block, 'a' + k, sizeof block);
        for (i = 0; i < sizeof block; i += 4096) block[i] = (unsigned char)(i / 4096 + 7 * k);
        if (quarvel_frame_compress(block, sizeof block, frame[k], sizeof frame[k], &frame_size[k],
                                   QUARVEL_MODE_ORDER0) != QUARVEL_OK)
            return failed("cannot compress a block");
    }
    out = fopen(path, "wb");
    if (out == NULL) return failed("cannot create the stream's file");
    for (f = 0; f < frames; ++f)
        if (fwrite(frame[f % KINDS], 1, frame_size[f % KINDS], out) != frame_size[f % KINDS])
            return failed("cannot write the stream");
    if (fclose(out) != 0) return failed("cannot write the stream");

    /* The index, from each frame's first 9 bytes. */
    fd = open(path, O_RDONLY);
    if (fd < 0 || quarvel_random_source_fd(fd, QUARVEL_FD_CLOSE, &file) != QUARVEL_OK)
        return failed("cannot open the stream");
    counting.inner = file;
    counting.reads = 0;
    counting.bytes = 0;
    {
        quarvel_random_source counted = {counted_read_at, NULL, &counting};
        if (quarvel_index_build_random(&index, counted, 0, &fault) != QUARVEL_OK) return failed("cannot index");
        if (quarvel_index_frames(index) != frames || quarvel_index_raw_size(index) != raw)
            return failed("the index is not the stream's");
        if (counting.bytes != 9 * (uint64_t)frames + 1) return failed("the index read more than the frames' starts");

        /* The range, on one thread, counting the frames read; then on four. */
        counting.reads = 0;
        if (quarvel_decode_range(index, counted, start, RANGE, range, &got, 1, &fault) != QUARVEL_OK ||
            got != RANGE)
            return failed("the range does not decode");
        if (counting.reads != RANGE / QUARVEL_FRAME_BLOCK_SIZE) return failed("frames outside the range were read");
    }
    if (quarvel_decode_range(index, file, start, RANGE, range4, &got, 4, &fault) != QUARVEL_OK || got != RANGE ||
        memcmp(range, range4, RANGE) != 0)
        return failed("the range on four threads is not the range on one");

    /* The full decode, the range's bytes kept. */
    window.at = 0;
    window.start = start;
    window.kept = full;
    fd = open(path, O_RDONLY);
    if (fd < 0 || quarvel_source_fd(fd, QUARVEL_FD_CLOSE, NULL, NULL, &again) != QUARVEL_OK)
        return failed("cannot open the stream again");
    sink.write = keep_window;
    sink.context = &window;
    if (quarvel_decompress_stream(again, sink, 4, 0, none, &fault) != QUARVEL_OK)
        return failed("the full decode fails");
    if (window.at != raw) return failed("the full decode is not the index's length");
    if (memcmp(range, full, RANGE) != 0) return failed("the range is not those bytes of the full decode");

    quarvel_index_free(index);
    file.release(file.context);
    remove(path);
    free(range);
    free(range4);
    free(full);
    printf("range_file: bytes [%llu, +%lu) of %llu decoded from %lu of %lu frames, as a full decode has them\n",
           (unsigned long long)start, (unsigned long)RANGE, (unsigned long long)raw, counting.reads, frames);
    return 0;
}

/* A C program that compresses a file into another and decompresses it back
 * in one pump call each, following both with a progress callback, and
 * compares the result with the original. Argument: a directory for the
 * three files. Status 0 when all is as it should be. */
#include <quarvel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SIZE (3u * QUARVEL_FRAME_BLOCK_SIZE + 12345u)

static int file_read(void *context, void *buffer, size_t capacity, size_t *got) {
    FILE *f = (FILE *)context;
    *got = fread(buffer, 1, capacity, f);
    return *got == 0 && ferror(f) ? 5 : 0;
}

static void file_close(void *context) { fclose((FILE *)context); }

static int file_write(void *context, const void *data, size_t size) {
    return fwrite(data, 1, size, (FILE *)context) == size ? 0 : 28;
}

/* Every report, checked to move forward only. */
struct progress {
    unsigned reports;
    uint64_t in, out;
    int backwards;
};

static int report(void *context, uint64_t in, uint64_t out) {
    struct progress *p = (struct progress *)context;
    if (in < p->in || out < p->out) p->backwards = 1;
    p->in = in;
    p->out = out;
    ++p->reports;
    return 0;
}

static int fail(const char *what) {
    fprintf(stderr, "pump_file: %s\n", what);
    return 1;
}

/* Pumps path `from` into path `to`; decompressing when mode is negative. */
static quarvel_status pump(const char *from, const char *to, int mode, struct progress *p) {
    quarvel_source source = {file_read, file_close, NULL};
    quarvel_progress progress = {report, p};
    quarvel_fault fault;
    quarvel_status s;
    FILE *out;
    source.context = fopen(from, "rb");
    if (source.context == NULL) return QUARVEL_READ_ERROR;
    out = fopen(to, "wb");
    if (out == NULL) {
        fclose((FILE *)source.context);
        return QUARVEL_WRITE_ERROR;
    }
    {
        quarvel_sink sink = {file_write, NULL};
        sink.context = out;
        /* The source is the pump's from here: it closes the file. */
        s = mode < 0 ? quarvel_decompress_stream(source, sink, 4, 0, progress, &fault)
                     : quarvel_compress_stream(source, sink, (quarvel_mode)mode, 4, progress, &fault);
    }
    if (fclose(out) != 0 && s == QUARVEL_OK) s = QUARVEL_WRITE_ERROR;
    if (s != QUARVEL_OK) {
        char why[200];
        quarvel_fault_describe(&fault, why, sizeof why);
        fprintf(stderr, "pump_file: %s\n", why);
    }
    return s;
}

int main(int argc, char **argv) {
    char plain[4096], packed[4096], back[4096];
    unsigned char *data, *again;
    struct progress c = {0, 0, 0, 0}, d = {0, 0, 0, 0};
    size_t i, n;
    FILE *f;
    if (argc != 2) return fail("usage: pump_file DIR");
    snprintf(plain, sizeof plain, "%s/pump_plain", argv[1]);
    snprintf(packed, sizeof packed, "%s/pump_plain.qv", argv[1]);
    snprintf(back, sizeof back, "%s/pump_plain.out", argv[1]);

    data = (unsigned char *)malloc(SIZE);
    again = (unsigned char *)malloc(SIZE + 1);
    if (data == NULL || again == NULL) return fail("out of memory");
    for (i = 0; i < SIZE; ++i) data[i] = (unsigned char)("quarvel pumps\n"[i % 14] + (i >> 18));
    f = fopen(plain, "wb");
    if (f == NULL || fwrite(data, 1, SIZE, f) != SIZE || fclose(f) != 0) return fail("cannot write the input");

    if (pump(plain, packed, QUARVEL_MODE_BEST, &c) != QUARVEL_OK) return fail("compression failed");
    if (pump(packed, back, -1, &d) != QUARVEL_OK) return fail("decompression failed");

    f = fopen(back, "rb");
    if (f == NULL) return fail("cannot open the output");
    n = fread(again, 1, SIZE + 1, f);
    fclose(f);
    if (n != SIZE || memcmp(again, data, SIZE) != 0) return fail("the round trip changed the bytes");
    /* Four blocks, one report each; the last reports the whole. */
    if (c.reports != 4 || d.reports != 4) return fail("not one report a block");
    if (c.backwards || d.backwards) return fail("a report went backwards");
    if (c.in != SIZE || d.out != SIZE || d.in != c.out) return fail("the last reports are not the totals");
    remove(plain);
    remove(packed);
    remove(back);
    free(data);
    free(again);
    puts("pump_file: ok");
    return 0;
}

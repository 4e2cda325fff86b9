/*
 * frames c THREADS ORDER INPUT OUTPUT: writes INPUT as a frame stream at
 * ORDER (0, 1, or "best") on THREADS threads.
 * frames d THREADS INPUT OUTPUT: reads the frame stream INPUT back.
 * Exit status 0 when every step worked; the fault in words otherwise.
 */
#include <quarvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The 1 returned is the exit status, so callers can return this call directly after a failure. */
static int fail_fault(const quarvel_fault *fault) {
    char text[256];
    quarvel_fault_describe(fault, text, sizeof text);
    fprintf(stderr, "frames: %s\n", text);
    return 1;
}

/* The write loop keeps no status of its own: whether it succeeded is asked of the writer
   afterwards through quarvel_writer_fault. */
static int compress(unsigned threads, const char *order, FILE *in, FILE *out) {
    static unsigned char buf[100000]; /* not a multiple of the block size */
    /* Only the exact word "best" is matched as text. Anything else goes through atoi, so "0" and
       text without a leading number give order 0, and "1" or "2" gives order 1. */
    quarvel_mode mode = strcmp(order, "best") == 0 ? QUARVEL_MODE_BEST
                        : atoi(order) == 0         ? QUARVEL_MODE_ORDER0
                                                   : QUARVEL_MODE_ORDER1;
    quarvel_writer *w = NULL;
    quarvel_fault fault;
    size_t n;
    quarvel_status s = quarvel_writer_create_file(&w, out, mode, threads);
    if (s != QUARVEL_OK) {
        fprintf(stderr, "frames: %s\n", quarvel_status_name(s));
        return 1;
    }
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (quarvel_writer_write(w, buf, n) != QUARVEL_OK) break;
    if (quarvel_writer_fault(w, &fault) == QUARVEL_OK && ferror(in) == 0)
        quarvel_writer_finish(w);
    /* Asked a second time because finishing can fail too and its result is not looked at above. It
       must come before the free, which ends the use of w; fail_fault then works from the local
       fault. */
    s = quarvel_writer_fault(w, &fault);
    quarvel_writer_free(w);
    return s == QUARVEL_OK ? 0 : fail_fault(&fault);
}

static int decompress(unsigned threads, FILE *in, FILE *out) {
    static unsigned char buf[65536];
    quarvel_reader *r = NULL;
    quarvel_fault fault;
    size_t got;
    quarvel_status s = quarvel_reader_create_file(&r, in, threads, 0);
    if (s != QUARVEL_OK) {
        fprintf(stderr, "frames: %s\n", quarvel_status_name(s));
        return 1;
    }
    /* A read that succeeds with got at 0 marks the end of the stream. */
    while ((s = quarvel_reader_read(r, buf, sizeof buf, &got)) == QUARVEL_OK && got > 0)
        if (fwrite(buf, 1, got, out) != got) break;
    quarvel_reader_fault(r, &fault);
    quarvel_reader_free(r);
    /* got is looked at only after a read that returned ok. A short fwrite leaves the loop with got
       above 0 and so counts as failure. */
    return s == QUARVEL_OK && got == 0 ? 0 : fail_fault(&fault);
}

int main(int argc, char **argv) {
    FILE *in, *out;
    int status;
    if (argc < 5 || (argv[1][0] == 'c' && argc != 6)) {
        fprintf(stderr, "usage: frames c THREADS ORDER INPUT OUTPUT | frames d THREADS INPUT OUTPUT\n");
        return 2;
    }
    in = fopen(argv[argc - 2], "rb");
    out = fopen(argv[argc - 1], "wb");
    if (in == NULL || out == NULL) return 1;
    status = argv[1][0] == 'c' ? compress((unsigned)atoi(argv[2]), argv[3], in, out)
                               : decompress((unsigned)atoi(argv[2]), in, out);
    fclose(in);
    /* Closing flushes what stdio still buffers, so a full disk may show only here. */
    if (fclose(out) != 0) return 1;
    return status;
}

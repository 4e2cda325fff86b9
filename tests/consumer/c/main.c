/*
 * roundtrip INPUT OUTPUT: compresses INPUT at order 1 into a buffer of the
 * bound, decodes the block into a buffer of its raw length and writes the
 * bytes to OUTPUT; the allocating decoder must give the same bytes. Exit
 * status 0 when every step worked.
 */
#include <quarvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A capacity known at compile time: any block of up to 4096 bytes. */
static unsigned char small_block[QUARVEL_COMPRESS_BOUND(4096)];

static int fail(const char *what, quarvel_status s) {
    fprintf(stderr, "roundtrip: %s: %s\n", what, quarvel_status_name(s));
    return 1;
}

int main(int argc, char **argv) {
    FILE *f;
    unsigned char *in, *block, *out, *again;
    size_t n, cap, len, raw, got;
    uint32_t again_size;
    quarvel_status s;

    if (argc != 3) {
        fprintf(stderr, "usage: roundtrip INPUT OUTPUT\n");
        return 2;
    }
    if (quarvel_version() != QUARVEL_VERSION_NUMBER) {
        fprintf(stderr, "roundtrip: header %s, library %s\n", QUARVEL_VERSION_STRING,
                quarvel_version_string());
        return 1;
    }
    if ((f = fopen(argv[1], "rb")) == NULL) return 1;
    fseek(f, 0, SEEK_END);
    n = (size_t)ftell(f);
    rewind(f);
    in = malloc(n + 1);
    if (in == NULL || fread(in, 1, n, f) != n) return 1;
    fclose(f);

    s = quarvel_compress(in, n < 4096 ? n : 4096, small_block, sizeof small_block, &len, 0);
    if (s != QUARVEL_OK) return fail("compress into the static buffer", s);

    cap = quarvel_compress_bound(n, 1);
    block = malloc(cap);
    if (block == NULL) return 1;
    if ((s = quarvel_compress(in, n, block, cap, &len, 1)) != QUARVEL_OK) return fail("compress", s);
    if ((s = quarvel_block_raw_length(block, len, &raw)) != QUARVEL_OK) return fail("raw length", s);
    out = malloc(raw + 1);
    if (out == NULL) return 1;
    s = quarvel_decompress(block, len, out, raw, &got, 1);
    if (s != QUARVEL_OK) return fail("decompress", s);

    again = rans_uncompress_O1(block, (uint32_t)len, &again_size);
    if (again == NULL || again_size != got || memcmp(again, out, got) != 0) {
        fprintf(stderr, "roundtrip: rans_uncompress_O1 disagrees\n");
        return 1;
    }
    if ((f = fopen(argv[2], "wb")) == NULL || fwrite(out, 1, got, f) != got || fclose(f) != 0)
        return 1;
    free(again);
    free(out);
    free(block);
    free(in);
    return 0;
}

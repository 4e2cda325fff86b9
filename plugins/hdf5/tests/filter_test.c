/*
 * The HDF5 filter plugin as HDF5 loads it (HDF5_PLUGIN_PATH names the
 * build's plugin directory):
 *
 *   round trips   datasets of several types, shapes, modes and planes,
 *                 with edge chunks and chunks of several frames, read back
 *                 identical; the cd_values the dataset records; each
 *                 chunk's bytes are exactly the library's stream of the
 *                 chunk (after HDF5's shuffle where it runs)
 *   damage        a chunk whose stream is damaged, or is a frame short,
 *                 fails the read with "quarvel: " and the library's fault
 *                 on HDF5's error stack
 *   parameters    cd_values out of range fail the dataset's creation with
 *                 a message naming the value
 *
 * Usage: quarvel_hdf5_test FILE (FILE is made and replaced). Each case
 * runs under an alarm that names it when it hangs, and the process under
 * an address-space limit, so that a damaged chunk cannot make it allocate
 * without bound.
 */
#define _POSIX_C_SOURCE 200809L
#include "quarvel_hdf5.h"

#include <hdf5.h>
#include <quarvel.h>

#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#define CASE_SECONDS 60
#define ADDRESS_SPACE_LIMIT ((rlim_t)2 << 30)

static const char *path;
static const char *current_case = "(setup)";
static int failures;

static void on_alarm(int sig) {
    (void)sig;
    static const char text[] = "timed out: ";
    ssize_t ignored = write(2, text, sizeof text - 1);
    ignored = write(2, current_case, strlen(current_case));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(2);
}

/* Closes every object a case left open when it stopped at a failure, so
 * that the next case can replace the file. */
static void close_everything(void) {
    hid_t ids[64];
    ssize_t n = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_ALL, 64, ids);
    for (ssize_t i = 0; i < n; i++) {
        switch (H5Iget_type(ids[i])) {
        case H5I_DATASET: H5Dclose(ids[i]); break;
        case H5I_DATATYPE: H5Tclose(ids[i]); break;
        case H5I_GROUP: H5Gclose(ids[i]); break;
        case H5I_ATTR: H5Aclose(ids[i]); break;
        default: break;
        }
    }
    n = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, 64, ids);
    for (ssize_t i = 0; i < n; i++)
        H5Fclose(ids[i]);
}

static void start_case(const char *name) {
    close_everything();
    current_case = name;
    printf("case: %s\n", name);
    fflush(stdout);
    alarm(CASE_SECONDS);
}

static void fail(int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "FAIL [%s] line %d: ", current_case, line);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    failures++;
}

#define CHECK(cond, ...)                  \
    do {                                  \
        if (!(cond))                      \
            fail(__LINE__, __VA_ARGS__);  \
    } while (0)

/* An HDF5 call that must succeed: on failure its error stack is printed
 * and the case stops. */
#define H5_OK(call)                                                      \
    do {                                                                 \
        if ((call) < 0) {                                                \
            fail(__LINE__, "%s failed", #call);                          \
            H5Eprint2(H5E_DEFAULT, stderr);                              \
            return;                                                      \
        }                                                                \
    } while (0)

/* The descriptions on HDF5's error stack, one a line, then the stack
 * cleared. */
static herr_t collect_error(unsigned n, const H5E_error2_t *error, void *context) {
    (void)n;
    char *text = (char *)context;
    size_t used = strlen(text);
    snprintf(text + used, 4096 - used, "%s\n", error->desc ? error->desc : "");
    return 0;
}

static void error_stack(char text[4096]) {
    text[0] = '\0';
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, collect_error, text);
    H5Eclear2(H5E_DEFAULT);
}

/* ---- Data ---------------------------------------------------------------- */

typedef enum element_kind { U8, I16, F32, F64, STR5 } element_kind;

static size_t element_size(element_kind kind) {
    static const size_t sizes[] = {1, 2, 4, 8, 5};
    return sizes[kind];
}

static hid_t element_type(element_kind kind) {
    switch (kind) {
    case U8: return H5Tcopy(H5T_NATIVE_UINT8);
    case I16: return H5Tcopy(H5T_NATIVE_INT16);
    case F32: return H5Tcopy(H5T_NATIVE_FLOAT);
    case F64: return H5Tcopy(H5T_NATIVE_DOUBLE);
    case STR5: {
        hid_t t = H5Tcopy(H5T_C_S1);
        H5Tset_size(t, 5);
        return t;
    }
    }
    return -1;
}

static uint32_t next_random(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

/* Data with the structure array data has: skewed bytes, a slow signal
 * with noise in the low bits, words of letters. */
static void fill(element_kind kind, void *data, size_t count) {
    uint32_t state = 12345u + (uint32_t)kind;
    double level = 0.0;
    for (size_t i = 0; i < count; i++) {
        uint32_t r = next_random(&state);
        level += (double)(int)(r % 201u) / 100.0 - 1.0;
        switch (kind) {
        case U8: ((uint8_t *)data)[i] = (uint8_t)(r % 7u == 0 ? r >> 3 : 'a' + r % 4u); break;
        case I16: ((int16_t *)data)[i] = (int16_t)(level * 40.0); break;
        case F32: ((float *)data)[i] = (float)(level * 0.01); break;
        case F64: ((double *)data)[i] = level * 1e-3 + (double)(r % 16u) * 1e-9; break;
        case STR5:
            for (int k = 0; k < 5; k++)
                ((char *)data)[i * 5 + (size_t)k] = (char)('a' + (r >> (3 * k)) % 8u);
            break;
        }
    }
}

/* HDF5's shuffle filter: byte k of every element, for each k in turn. */
static void shuffle(const unsigned char *in, unsigned char *out, size_t count, size_t size) {
    for (size_t k = 0; k < size; k++)
        for (size_t i = 0; i < count; i++)
            out[k * count + i] = in[i * size + k];
}

/* The library's stream of in[0, size) in this mode and these planes, in a
 * buffer to free. */
static quarvel_buffer library_stream(const void *in, size_t size, unsigned mode, unsigned planes) {
    quarvel_buffer out = {NULL, 0, 0};
    quarvel_status status = quarvel_stream_compress(in, size, quarvel_sink_buffer(&out),
                                                    (quarvel_mode)mode, planes, 1, NULL);
    CHECK(status == QUARVEL_OK, "quarvel_stream_compress: %s", quarvel_status_name(status));
    return out;
}

/* ---- Round trips ---------------------------------------------------------- */

enum { NONE, SHUFFLE, DEFLATE };

typedef struct roundtrip_case {
    const char *name;
    element_kind kind;
    int rank;
    hsize_t dims[2];
    hsize_t chunk[2];
    int first;               /* a filter of HDF5's before this one: NONE, SHUFFLE or DEFLATE */
    size_t cd_count;         /* the cd_values given */
    unsigned cd[3];
    unsigned recorded[3];    /* the cd_values the dataset records */
} roundtrip_case;

static const roundtrip_case roundtrip_cases[] = {
    {"uint8, no cd_values: best, 1 plane; chunks of 6000 bytes and an edge chunk of 4000",
     U8, 1, {100000}, {6000}, 0, 0, {0}, {2, 1, 6000}},
    {"int16 at order 1, planes from the type; 2-D edge chunks of 2 frames",
     I16, 2, {700, 900}, {512, 512}, 0, 1, {1}, {1, 2, 524288}},
    {"float32 after shuffle: planes automatic are 1; chunks of 5 frames",
     F32, 1, {700000}, {300000}, SHUFFLE, 0, {0}, {2, 1, 1200000}},
    {"float32 at order 0 with 4 planes given; chunks of 1 MiB",
     F32, 1, {600000}, {262144}, 0, 2, {0, 4}, {0, 4, 1048576}},
    {"float64, 8 planes from the type, 2-D",
     F64, 2, {100, 300}, {64, 64}, 0, 2, {2, 0}, {2, 8, 32768}},
    {"strings of 5 bytes, 5 planes from the type",
     STR5, 1, {50000}, {10000}, 0, 0, {0}, {2, 5, 50000}},
    {"int16 with 1 plane given",
     I16, 1, {20000}, {3000}, 0, 2, {2, 1}, {2, 1, 6000}},
    {"three cd_values given back as a dataset records them: the chunk length is the filter's",
     I16, 1, {20000}, {3000}, 0, 3, {1, 0, 12345}, {1, 2, 6000}},
    {"after deflate, whose output is not elements of a fixed length: 1 plane, no chunk length",
     I16, 1, {20000}, {3000}, DEFLATE, 0, {0}, {2, 1, 0}},
};

/* The elements of chunk 0 (which lies inside the dataset) in row order. */
static void first_chunk(const roundtrip_case *c, const unsigned char *data, unsigned char *out) {
    size_t size = element_size(c->kind);
    size_t row = (size_t)(c->rank == 2 ? c->chunk[1] : c->chunk[0]) * size;
    size_t rows = c->rank == 2 ? (size_t)c->chunk[0] : 1;
    size_t stride = (size_t)(c->rank == 2 ? c->dims[1] : c->dims[0]) * size;
    for (size_t r = 0; r < rows; r++)
        memcpy(out + r * row, data + r * stride, row);
}

static void roundtrip(const roundtrip_case *c) {
    start_case(c->name);
    size_t size = element_size(c->kind);
    size_t count = (size_t)c->dims[0] * (c->rank == 2 ? (size_t)c->dims[1] : 1);
    size_t chunk_count = (size_t)c->chunk[0] * (c->rank == 2 ? (size_t)c->chunk[1] : 1);
    unsigned char *data = malloc(count * size);
    unsigned char *back = malloc(count * size);
    unsigned char *chunk = malloc(chunk_count * size);
    unsigned char *shuffled = malloc(chunk_count * size);
    unsigned char *stored = malloc(2 * chunk_count * size + 4096);
    fill(c->kind, data, count);
    memset(back, 0, count * size);

    hid_t type = element_type(c->kind);
    hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t space = H5Screate_simple(c->rank, c->dims, NULL);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, c->rank, c->chunk);
    if (c->first == SHUFFLE)
        H5Pset_shuffle(dcpl);
    if (c->first == DEFLATE)
        H5Pset_deflate(dcpl, 1);
    H5Pset_filter(dcpl, QUARVEL_HDF5_FILTER_ID, H5Z_FLAG_MANDATORY, c->cd_count, c->cd);
    hid_t dset = H5Dcreate2(file, "data", type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    /* Chunks may be written as late as the file's close, whose failure
     * then is the write's. */
    int written = dset >= 0 && H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
    written = H5Dclose(dset) >= 0 && written;
    H5Pclose(dcpl);
    H5Sclose(space);
    written = H5Fclose(file) >= 0 && written;
    CHECK(written, "the dataset could not be written");
    if (!written)
        H5Eprint2(H5E_DEFAULT, stderr);

    if (written) {
        file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
        dset = H5Dopen2(file, "data", H5P_DEFAULT);
        dcpl = H5Dget_create_plist(dset);
        unsigned flags, config, cd[4] = {0};
        size_t cd_count = 4;
        char name[32] = "";
        herr_t found = H5Pget_filter_by_id2(dcpl, QUARVEL_HDF5_FILTER_ID, &flags, &cd_count, cd,
                                            sizeof name, name, &config);
        CHECK(found >= 0 && strcmp(name, "quarvel") == 0, "the filter is not recorded as \"quarvel\"");
        CHECK(cd_count == 3 && cd[0] == c->recorded[0] && cd[1] == c->recorded[1] &&
                  cd[2] == c->recorded[2],
              "recorded cd_values {%u, %u, %u} (%zu), expected {%u, %u, %u}", cd[0], cd[1], cd[2],
              cd_count, c->recorded[0], c->recorded[1], c->recorded[2]);
        CHECK(H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, back) >= 0 &&
                  memcmp(data, back, count * size) == 0,
              "the data read back differ from the data written");

        /* The first chunk as stored: the library's stream of its bytes
         * (of its shuffled bytes after shuffle; after deflate, of what
         * deflate gave, which is not checked here). */
        hsize_t origin[2] = {0, 0};
        uint32_t mask = 0;
        hsize_t stored_size = 0;
        H5Dget_chunk_storage_size(dset, origin, &stored_size);
        CHECK(stored_size > 0 && stored_size <= 2 * chunk_count * size + 4096 &&
                  H5Dread_chunk(dset, H5P_DEFAULT, origin, &mask, stored) >= 0,
              "chunk 0 cannot be read raw");
        first_chunk(c, data, chunk);
        if (c->first == SHUFFLE)
            shuffle(chunk, shuffled, chunk_count, size);
        if (c->first != DEFLATE) {
            quarvel_buffer expected = library_stream(c->first == SHUFFLE ? shuffled : chunk,
                                                     chunk_count * size, c->recorded[0],
                                                     c->recorded[1]);
            CHECK(expected.size == stored_size && memcmp(expected.data, stored, expected.size) == 0,
                  "chunk 0 holds %llu bytes that are not the library's stream of %zu bytes",
                  (unsigned long long)stored_size, expected.size);
            free(expected.data);
        }
        H5Pclose(dcpl);
        H5Dclose(dset);
        H5Fclose(file);
    }
    H5Tclose(type);
    free(data);
    free(back);
    free(chunk);
    free(shuffled);
    free(stored);
}

/* ---- Damage ---------------------------------------------------------------- */

/* int16 chunks of 524288 bytes, two planes, so each chunk's stream is two
 * frames of one 262144-byte block each. */
#define DAMAGE_COUNT 300000
#define DAMAGE_CHUNK 262144

static int write_damage_file(int16_t *data) {
    fill(I16, data, DAMAGE_COUNT);
    hsize_t dims[1] = {DAMAGE_COUNT}, chunk[1] = {DAMAGE_CHUNK};
    hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t space = H5Screate_simple(1, dims, NULL);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_filter(dcpl, QUARVEL_HDF5_FILTER_ID, H5Z_FLAG_MANDATORY, 0, NULL);
    hid_t dset = H5Dcreate2(file, "data", H5T_NATIVE_INT16, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    int written = dset >= 0 && H5Dwrite(dset, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
    written = H5Dclose(dset) >= 0 && written;
    H5Pclose(dcpl);
    H5Sclose(space);
    return H5Fclose(file) >= 0 && written;
}

/* Reads the dataset, which must fail with `expected` among the messages
 * of the error stack, and one starting "quarvel: ". */
static void read_must_fail(const char *expected) {
    static int16_t back[DAMAGE_COUNT];
    hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = H5Dopen2(file, "data", H5P_DEFAULT);
    herr_t status = H5Dread(dset, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, back);
    char text[4096];
    error_stack(text);
    CHECK(status < 0, "the damaged dataset was read without an error");
    CHECK(strstr(text, "\nquarvel: ") != NULL || strncmp(text, "quarvel: ", 9) == 0,
          "no \"quarvel: \" message on the error stack:\n%s", text);
    CHECK(strstr(text, expected) != NULL, "\"%s\" is not on the error stack:\n%s", expected, text);
    H5Dclose(dset);
    H5Fclose(file);
}

static void damaged_frame_header(void) {
    start_case("a chunk whose first frame header is overwritten");
    static int16_t data[DAMAGE_COUNT];
    if (!write_damage_file(data)) {
        fail(__LINE__, "the dataset could not be written");
        return;
    }
    /* Where chunk 0 lies in the file, then its first 5 bytes (the frame
     * header) overwritten in place. */
    hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = H5Dopen2(file, "data", H5P_DEFAULT);
    hsize_t offset[1];
    unsigned mask;
    haddr_t address = 0;
    hsize_t size = 0;
    hid_t space = H5Dget_space(dset);
    H5_OK(H5Dget_chunk_info(dset, space, 0, offset, &mask, &address, &size));
    H5Sclose(space);
    H5Dclose(dset);
    H5Fclose(file);
    unsigned char *stream = malloc(size);
    FILE *f = fopen(path, "r+b");
    CHECK(f != NULL && fseek(f, (long)address, SEEK_SET) == 0 && fread(stream, 1, size, f) == size,
          "cannot read chunk 0 at %llu", (unsigned long long)address);
    memset(stream, 0xFF, QUARVEL_FRAME_HEADER_SIZE);
    CHECK(f != NULL && fseek(f, (long)address, SEEK_SET) == 0 &&
              fwrite(stream, 1, QUARVEL_FRAME_HEADER_SIZE, f) == QUARVEL_FRAME_HEADER_SIZE,
          "cannot damage chunk 0");
    if (f)
        fclose(f);

    /* The library's own description of the damaged stream's fault. */
    quarvel_fault fault;
    uint64_t raw = 0;
    quarvel_status status = quarvel_stream_raw_size(stream, (size_t)size, &raw, &fault);
    CHECK(status != QUARVEL_OK, "the damaged stream walks whole");
    char expected[256];
    quarvel_fault_describe(&fault, expected, sizeof expected);
    free(stream);
    read_must_fail(expected);
}

static void stream_a_frame_short(void) {
    start_case("a chunk whose stream ends a frame early");
    static int16_t data[DAMAGE_COUNT];
    if (!write_damage_file(data)) {
        fail(__LINE__, "the dataset could not be written");
        return;
    }
    /* The chunk's stream cut after its first frame is a whole stream of
     * half the chunk's length, which only the recorded length tells. */
    quarvel_buffer stream = library_stream(data, DAMAGE_CHUNK * 2, QUARVEL_HDF5_MODE_BEST, 2);
    quarvel_index *index = NULL;
    quarvel_frame_info second;
    CHECK(quarvel_index_build(&index, stream.data, stream.size, 0, NULL) == QUARVEL_OK &&
              quarvel_index_frame(index, 1, &second) == QUARVEL_OK,
          "the chunk's stream has no second frame");
    quarvel_index_free(index);
    hid_t file = H5Fopen(path, H5F_ACC_RDWR, H5P_DEFAULT);
    hid_t dset = H5Dopen2(file, "data", H5P_DEFAULT);
    hsize_t origin[1] = {0};
    herr_t status = H5Dwrite_chunk(dset, H5P_DEFAULT, 0, origin, (size_t)second.offset, stream.data);
    H5Dclose(dset);
    H5Fclose(file);
    free(stream.data);
    H5_OK(status);
    read_must_fail("the chunk's stream decodes to 262144 bytes where the dataset's chunks hold 524288");
}

/* ---- Parameters -------------------------------------------------------------- */

typedef struct parameter_case {
    const char *name;
    size_t cd_count;
    unsigned cd[4];
    const char *message;
} parameter_case;

static const parameter_case parameter_cases[] = {
    {"mode 3", 1, {3}, "quarvel: cd_values[0] is 3"},
    {"256 planes", 2, {2, 256}, "quarvel: cd_values[1] is 256"},
    {"four cd_values", 4, {2, 1, 0, 0}, "quarvel: 4 cd_values given"},
};

static void bad_parameters(const parameter_case *c) {
    start_case(c->name);
    hsize_t dims[1] = {1000}, chunk[1] = {100};
    hid_t file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t space = H5Screate_simple(1, dims, NULL);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_filter(dcpl, QUARVEL_HDF5_FILTER_ID, H5Z_FLAG_MANDATORY, c->cd_count, c->cd);
    hid_t dset = H5Dcreate2(file, "data", H5T_NATIVE_INT16, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    char text[4096];
    error_stack(text);
    CHECK(dset < 0, "the dataset was created");
    CHECK(strstr(text, c->message) != NULL, "\"%s\" is not on the error stack:\n%s", c->message,
          text);
    if (dset >= 0)
        H5Dclose(dset);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    path = argv[1];
    signal(SIGALRM, on_alarm);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* (A sanitizer's shadow memory needs more address space than any.) */
    struct rlimit limit = {ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        perror("setrlimit");
#endif
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    if (H5Zfilter_avail(QUARVEL_HDF5_FILTER_ID) <= 0) {
        fprintf(stderr, "the quarvel filter is not available: is HDF5_PLUGIN_PATH set?\n");
        return 1;
    }
    for (size_t i = 0; i < sizeof roundtrip_cases / sizeof roundtrip_cases[0]; i++)
        roundtrip(&roundtrip_cases[i]);
    damaged_frame_header();
    stream_a_frame_short();
    for (size_t i = 0; i < sizeof parameter_cases / sizeof parameter_cases[0]; i++)
        bad_parameters(&parameter_cases[i]);
    alarm(0);
    remove(path);
    if (failures) {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    printf("all cases passed\n");
    return 0;
}

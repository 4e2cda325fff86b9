/*
 * The quarvel HDF5 filter: each chunk becomes one quarvel frame stream
 * (several frames when the chunk is longer than a block), split into byte
 * planes first when the dataset asks for them, and decoded back into a
 * buffer of HDF5's own.
 *
 * HDF5 loads this file as a plugin through H5PLget_plugin_type and
 * H5PLget_plugin_info, the only symbols it exports; the coder is linked in
 * statically, so the plugin needs no libquarvel beside it.
 *
 * A filter tells HDF5 of a failure only by returning 0, which HDF5 reports
 * as "filter returned failure"; so every failure first pushes its reason
 * on HDF5's error stack, starting "quarvel: ", with the library's own
 * description of the fault (which frame, at which byte, what is wrong).
 */
#include "quarvel_hdf5.h"

#include <hdf5.h>
#include <H5PLextern.h>
#include <quarvel.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

/* The planes a dataset may record are planes the library takes. */
typedef char qv_planes_fit_the_library[QUARVEL_HDF5_MAX_PLANES <= QUARVEL_MAX_PLANES ? 1 : -1];

/* One coding thread per chunk: HDF5 calls a filter from the thread that
 * reads or writes, and applications that want parallelism run several. */
#define QV_THREADS 1u

/* Pushes "quarvel: <message>" on the default error stack under HDF5's own
 * error class, as HDF5's built-in filters do, so that h5dump and h5py show
 * it beneath the failure of the read or write. The file is named without
 * the build's path. */
#define QV_SOURCE "quarvel_hdf5.c"
#define QV_ERROR_AT(func, line, minor, ...)                                               \
    H5Epush2(H5E_DEFAULT, QV_SOURCE, (func), (line), H5E_ERR_CLS, H5E_PLINE, (minor), \
             "quarvel: " __VA_ARGS__)
#define QV_ERROR(minor, ...) QV_ERROR_AT(__func__, __LINE__, minor, __VA_ARGS__)

/* "quarvel: <what>: <the library's description of the fault> (<status>)",
 * pushed as from the caller. */
#define QV_FAULT(what, status, fault) push_fault(__func__, __LINE__, (what), (status), (fault))

static void push_fault(const char *func, unsigned line, const char *what, quarvel_status status,
                       const quarvel_fault *fault) {
    char text[256];
    quarvel_fault_describe(fault, text, sizeof text);
    hid_t minor = status == QUARVEL_OUT_OF_MEMORY ? H5E_NOSPACE : H5E_CANTFILTER;
    QV_ERROR_AT(func, line, minor, "%s: %s (%s)", what, text, quarvel_status_name(status));
}

/* How a chunk is coded: the dataset's cd_values, checked. */
typedef struct chunk_params {
    quarvel_mode mode;
    unsigned planes;      /* 1 to QUARVEL_HDF5_MAX_PLANES */
    size_t chunk_bytes;   /* the chunk's length; 0 when not known */
} chunk_params;

/* Largest chunk HDF5 stores, in bytes: its chunk sizes are 32-bit. */
#define QV_MAX_CHUNK_BYTES 0xFFFFFFFFu

/* The parameters of cd_values; 0 with an error pushed when one is out of
 * range (a file may hold any values). */
static int read_cd_values(size_t cd_nelmts, const unsigned cd_values[], chunk_params *params) {
    unsigned mode = cd_nelmts > 0 ? cd_values[0] : QUARVEL_HDF5_MODE_BEST;
    unsigned planes = cd_nelmts > 1 ? cd_values[1] : QUARVEL_HDF5_PLANES_AUTO;
    if (mode > QUARVEL_HDF5_MODE_BEST) {
        QV_ERROR(H5E_BADVALUE, "cd_values[0] is %u: the mode is 0 (order 0), 1 (order 1) or 2 (best)",
                 mode);
        return 0;
    }
    if (planes > QUARVEL_HDF5_MAX_PLANES) {
        QV_ERROR(H5E_BADVALUE, "cd_values[1] is %u: the planes are 0 (automatic) to %u", planes,
                 QUARVEL_HDF5_MAX_PLANES);
        return 0;
    }
    params->mode = (quarvel_mode)mode;
    /* A dataset records the planes set_local chose; 0 reaches here only
     * from a pipeline set_local never saw, and then means none. */
    params->planes = planes == QUARVEL_HDF5_PLANES_AUTO ? 1u : planes;
    params->chunk_bytes = cd_nelmts > QUARVEL_HDF5_CD_CHUNK_BYTES
                              ? (size_t)cd_values[QUARVEL_HDF5_CD_CHUNK_BYTES]
                              : 0;
    return 1;
}

/* ---- Compression: a sink into memory HDF5 can own ----------------------- */

typedef struct h5_buffer {
    unsigned char *data; /* from H5allocate_memory, handed to HDF5 on success */
    size_t size;
    size_t capacity;
} h5_buffer;

static int h5_buffer_write(void *context, const void *data, size_t size) {
    h5_buffer *b = (h5_buffer *)context;
    if (size > b->capacity - b->size) {
        size_t capacity = b->capacity;
        while (size > capacity - b->size) {
            if (capacity > SIZE_MAX / 2)
                return ENOMEM; /* the library reports it as the sink's error */
            capacity *= 2;
        }
        void *grown = H5resize_memory(b->data, capacity);
        if (grown == NULL)
            return ENOMEM;
        b->data = (unsigned char *)grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, size);
    b->size += size;
    return 0;
}

static size_t compress_chunk(const chunk_params *params, size_t nbytes, size_t *buf_size,
                             void **buf) {
    /* A chunk of another length than set_local found would be refused on
     * reading: refuse it now, before the file holds it. */
    if (params->chunk_bytes != 0 && nbytes != params->chunk_bytes) {
        QV_ERROR(H5E_CANTFILTER, "a chunk of %zu bytes where the dataset's chunks hold %zu", nbytes,
                 params->chunk_bytes);
        return 0;
    }
    /* Most chunks shrink, so the chunk's own length is usually all the
     * room the stream needs; the sink doubles it when it is not. */
    h5_buffer out = {NULL, 0, nbytes + 1024};
    out.data = (unsigned char *)H5allocate_memory(out.capacity, 0);
    if (out.data == NULL) {
        QV_ERROR(H5E_NOSPACE, "cannot allocate %zu bytes for a compressed chunk", out.capacity);
        return 0;
    }
    quarvel_sink sink = {h5_buffer_write, &out};
    quarvel_fault fault;
    quarvel_status status =
        quarvel_stream_compress(*buf, nbytes, sink, params->mode, params->planes, QV_THREADS, &fault);
    if (status != QUARVEL_OK) {
        H5free_memory(out.data);
        QV_FAULT("cannot compress the chunk", status, &fault);
        return 0;
    }
    if (out.size == 0) { /* an empty chunk: HDF5 takes 0 for a failure */
        H5free_memory(out.data);
        QV_ERROR(H5E_CANTFILTER, "cannot compress an empty chunk");
        return 0;
    }
    H5free_memory(*buf);
    *buf = out.data;
    *buf_size = out.capacity;
    return out.size;
}

/* ---- Decompression into a buffer sized beforehand ----------------------- */

static size_t decompress_chunk(const chunk_params *params, size_t nbytes, size_t *buf_size,
                               void **buf) {
    quarvel_fault fault;
    uint64_t raw_size = 0;
    quarvel_status status = quarvel_stream_raw_size(*buf, nbytes, &raw_size, &fault);
    if (status != QUARVEL_OK) {
        QV_FAULT("cannot read the chunk's stream", status, &fault);
        return 0;
    }
    if (raw_size == 0) {
        QV_ERROR(H5E_CANTFILTER, "the chunk's stream of %zu bytes holds no data", nbytes);
        return 0;
    }
    /* The frame headers decide the allocation, so a damaged header must
     * not make it larger than the chunk HDF5 expects. */
    if (params->chunk_bytes != 0 && raw_size != params->chunk_bytes) {
        QV_ERROR(H5E_CANTFILTER, "the chunk's stream decodes to %llu bytes where the dataset's chunks hold %zu",
                 (unsigned long long)raw_size, params->chunk_bytes);
        return 0;
    }
    if (raw_size > QV_MAX_CHUNK_BYTES || raw_size > SIZE_MAX) {
        QV_ERROR(H5E_CANTFILTER, "the chunk's stream decodes to %llu bytes, more than a chunk holds",
                 (unsigned long long)raw_size);
        return 0;
    }
    void *out = H5allocate_memory((size_t)raw_size, 0);
    if (out == NULL) {
        QV_ERROR(H5E_NOSPACE, "cannot allocate %llu bytes for a decompressed chunk",
                 (unsigned long long)raw_size);
        return 0;
    }
    size_t out_size = 0;
    status = quarvel_stream_decompress(*buf, nbytes, out, (size_t)raw_size, &out_size, params->planes,
                                       QV_THREADS, &fault);
    if (status != QUARVEL_OK) {
        H5free_memory(out);
        QV_FAULT("cannot decompress the chunk", status, &fault);
        return 0;
    }
    H5free_memory(*buf);
    *buf = out;
    *buf_size = (size_t)raw_size;
    return out_size;
}

static size_t quarvel_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                             size_t nbytes, size_t *buf_size, void **buf) {
    chunk_params params;
    if (!read_cd_values(cd_nelmts, cd_values, &params))
        return 0;
    if (flags & H5Z_FLAG_REVERSE)
        return decompress_chunk(&params, nbytes, buf_size, buf);
    return compress_chunk(&params, nbytes, buf_size, buf);
}

/* ---- Dataset creation: the defaults from the datatype ------------------- */

/* What the filters before this one in dcpl's pipeline do to a chunk. */
typedef struct upstream {
    int shuffled;        /* HDF5's shuffle filter runs: the bytes come as planes already */
    int length_changes;  /* some other filter runs, which may change the chunk's length
                            and whose output is no longer elements */
} upstream;

static upstream filters_before(hid_t dcpl) {
    upstream up = {0, 0};
    int n = H5Pget_nfilters(dcpl);
    for (int i = 0; i < n; i++) {
        unsigned flags, config;
        size_t count = 0;
        H5Z_filter_t id = H5Pget_filter2(dcpl, (unsigned)i, &flags, &count, NULL, 0, NULL, &config);
        if (id == QUARVEL_HDF5_FILTER_ID)
            break;
        if (id == H5Z_FILTER_SHUFFLE)
            up.shuffled = 1;
        else
            up.length_changes = 1;
    }
    return up;
}

/* The length in bytes of one chunk of elements of `element` bytes, or 0
 * when dcpl has no chunk shape or the product passes QV_MAX_CHUNK_BYTES. */
static size_t chunk_length(hid_t dcpl, size_t element) {
    hsize_t dims[H5S_MAX_RANK];
    int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, dims);
    if (rank <= 0)
        return 0;
    uint64_t bytes = element;
    for (int i = 0; i < rank; i++) {
        if (dims[i] == 0 || bytes > QV_MAX_CHUNK_BYTES / dims[i])
            return 0;
        bytes *= dims[i];
    }
    return (size_t)bytes;
}

/*
 * set_local: called for each dataset created with the filter (h5repack
 * included), before any chunk is written. It checks the mode and planes
 * given and records all three values, the automatic planes resolved, so
 * that the chunks decode without the datatype, which the filter function
 * never sees.
 */
static herr_t quarvel_set_local(hid_t dcpl, hid_t type, hid_t space) {
    (void)space;
    unsigned flags = 0, config = 0;
    /* One more than the filter takes, to tell a caller who gave too many. */
    unsigned cd[QUARVEL_HDF5_CD_VALUES + 1] = {0};
    size_t count = QUARVEL_HDF5_CD_VALUES + 1;
    if (H5Pget_filter_by_id2(dcpl, QUARVEL_HDF5_FILTER_ID, &flags, &count, cd, 0, NULL, &config) < 0)
        return -1;
    if (count > QUARVEL_HDF5_CD_VALUES) {
        QV_ERROR(H5E_BADVALUE, "%zu cd_values given: the filter takes 0 to %u (mode, planes)", count,
                 QUARVEL_HDF5_CD_VALUES);
        return -1;
    }
    chunk_params params;
    if (!read_cd_values(count, cd, &params))
        return -1;
    unsigned planes = count > 1 ? cd[1] : QUARVEL_HDF5_PLANES_AUTO;

    size_t element = H5Tget_size(type);
    /* Elements of a fixed length, whose bytes in a chunk are the type's
     * size each: not variable-length sequences or strings (stored as heap
     * references of a file's own width), nor references. */
    int fixed = element > 0 && H5Tdetect_class(type, H5T_VLEN) == 0 &&
                H5Tis_variable_str(type) == 0 && H5Tdetect_class(type, H5T_REFERENCE) == 0;
    upstream up = filters_before(dcpl);
    if (planes == QUARVEL_HDF5_PLANES_AUTO)
        planes = fixed && !up.shuffled && !up.length_changes && element <= QUARVEL_HDF5_MAX_PLANES
                     ? (unsigned)element
                     : 1u;
    size_t bytes = fixed && !up.length_changes ? chunk_length(dcpl, element) : 0;

    const unsigned recorded[QUARVEL_HDF5_CD_VALUES] = {(unsigned)params.mode, planes, (unsigned)bytes};
    return H5Pmodify_filter(dcpl, QUARVEL_HDF5_FILTER_ID, flags, QUARVEL_HDF5_CD_VALUES, recorded);
}

static const H5Z_class2_t quarvel_filter_class = {
    H5Z_CLASS_T_VERS,
    (H5Z_filter_t)QUARVEL_HDF5_FILTER_ID,
    1, /* encoder present */
    1, /* decoder present */
    "quarvel",
    NULL, /* can_apply: every datatype and chunk shape is bytes to the coder */
    quarvel_set_local,
    quarvel_filter,
};

/* The plugin's entry points, which HDF5 looks up by name after loading
 * the file; H5PLextern.h gives them default visibility. */
H5PL_type_t H5PLget_plugin_type(void) {
    return H5PL_TYPE_FILTER;
}

const void *H5PLget_plugin_info(void) {
    return &quarvel_filter_class;
}

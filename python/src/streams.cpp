// Whole streams in memory: compress() into one bytes object, decompress()
// from any buffer.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "binding.h"

namespace qpy {
namespace {

// The bytes object compress() returns, written in place as frames come and
// grown (with the GIL taken back for the moment) when they outrun it: the
// stream is copied once, never gathered elsewhere first. Running out of
// memory is its own error (ENOMEM), told apart from a file's.
struct BytesSink {
    PyObject* out = nullptr;  // a new bytes object of capacity bytes, not shared yet
    size_t size = 0, capacity = 0;
    bool out_of_memory = false;
    static int write(void* context, const void* bytes, size_t n) {
        auto* s = static_cast<BytesSink*>(context);
        if (n > s->capacity - s->size) {
            const size_t largest = static_cast<size_t>(PY_SSIZE_T_MAX);
            if (n > largest - s->size) {
                s->out_of_memory = true;
                return ENOMEM;
            }
            size_t want = s->capacity > largest / 2 ? largest : s->capacity * 2;
            if (want < s->size + n) want = s->size + n;
            PyGILState_STATE gil = PyGILState_Ensure();
            bool grown = _PyBytes_Resize(&s->out, static_cast<Py_ssize_t>(want)) == 0;
            if (!grown) PyErr_Clear();  // s->out is null now
            PyGILState_Release(gil);
            if (!grown) {
                s->out_of_memory = true;
                return ENOMEM;
            }
            s->capacity = want;
        }
        std::memcpy(PyBytes_AS_STRING(s->out) + s->size, bytes, n);
        s->size += n;
        return 0;
    }
};

// The caller's buffer, held from the call until the library's memory
// source over it is released (on whichever thread drops the source last).
struct HeldBuffer {
    Py_buffer view;
    static void done(void* owner) {
        auto* h = static_cast<HeldBuffer*>(owner);
        PyGILState_STATE gil = PyGILState_Ensure();
        PyBuffer_Release(&h->view);
        PyGILState_Release(gil);
        delete h;
    }
};

}  // namespace

// A byte-plane count: 1 (the bytes as they are) to the library's largest.
static bool parse_planes(PyObject* obj, unsigned* planes) {
    size_t n;
    if (!parse_size(obj, "planes", 1, &n)) return false;
    if (n > QUARVEL_MAX_PLANES) {
        PyErr_Format(PyExc_ValueError, "planes must be 1 to %u", QUARVEL_MAX_PLANES);
        return false;
    }
    *planes = static_cast<unsigned>(n);
    return true;
}

PyObject* compress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", "order", "threads", "planes", nullptr};
    PyObject *data, *order_obj = nullptr, *threads_obj = nullptr, *planes_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO", const_cast<char**>(kw), &data,
                                     &order_obj, &threads_obj, &planes_obj))
        return nullptr;
    quarvel_mode mode = QUARVEL_MODE_ORDER0;
    unsigned threads = 1, planes = 1;
    if (order_obj && !parse_mode(order_obj, &mode)) return nullptr;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return nullptr;
    if (planes_obj && !parse_planes(planes_obj, &planes)) return nullptr;
    Buffer in;
    if (!in.get(data, PyBUF_SIMPLE)) return nullptr;
    // Room for a stream half the input's size to begin with; most streams
    // fit, and growing maps more pages rather than copying.
    BytesSink sink;
    sink.capacity = in.size() / 2 + (size_t{1} << 20);
    sink.out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(sink.capacity));
    if (!sink.out) return nullptr;
    quarvel_fault fault{};
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_stream_compress(in.data(), in.size(), quarvel_sink{&BytesSink::write, &sink},
                                 mode, planes, threads, &fault);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        Py_XDECREF(sink.out);
        if (sink.out_of_memory) return PyErr_NoMemory();
        if (fault.status == QUARVEL_OK) fault.status = st;
        return raise_fault(fault);
    }
    if (_PyBytes_Resize(&sink.out, static_cast<Py_ssize_t>(sink.size)) != 0) return nullptr;
    return sink.out;
}

PyObject* decompressed_size(PyObject*, PyObject* arg) {
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    uint64_t raw = 0;
    quarvel_fault fault{};
    quarvel_status st = quarvel_stream_raw_size(in.data(), in.size(), &raw, &fault);
    if (st != QUARVEL_OK) {
        if (fault.status == QUARVEL_OK) fault.status = st;
        return raise_fault(fault);
    }
    return PyLong_FromUnsignedLongLong(raw);
}

// The decoded length the library's index of a stream gives, 0 when it
// cannot be built (the stream is damaged: decoding will say where): the
// size of the first buffer decompress() gives the reader, which never
// allocates more than the reader has decoded.
static size_t indexed_length(const void* p, size_t n, size_t max_block) {
    quarvel_index* index = nullptr;
    if (quarvel_index_build(&index, p, n, max_block, nullptr) != QUARVEL_OK) return 0;
    uint64_t raw = quarvel_index_raw_size(index);
    quarvel_index_free(index);
    return raw > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(raw);
}

// A whole stream decoded by the library in one call, into the caller's
// buffer out (returned itself) or, when out is null, into a bytes object of
// the length the frames record (walked first, from their headers). Blocks
// go straight where their bytes belong: nothing is copied after decoding
// but the planes' bytes, put back in element order by the library.
static PyObject* decompress_whole(PyObject* data, PyObject* out, unsigned planes,
                                  unsigned threads) {
    Buffer in;
    if (!in.get(data, PyBUF_SIMPLE)) return nullptr;
    Buffer target;  // held until the call returns, so never moved nor resized
    PyObject* fresh = nullptr;
    char* dst = nullptr;
    size_t capacity = 0;
    quarvel_fault fault{};
    quarvel_status st;
    if (out) {
        if (!target.get(out, PyBUF_WRITABLE)) return nullptr;
        const auto* a = static_cast<const char*>(in.data());
        dst = static_cast<char*>(target.writable());
        capacity = target.size();
        // Compared as addresses: the library decodes from one and into the
        // other, and a shared byte would be overwritten before it is read.
        const auto lo_in = reinterpret_cast<uintptr_t>(a);
        const auto lo_out = reinterpret_cast<uintptr_t>(dst);
        if (in.size() > 0 && capacity > 0 && lo_in < lo_out + capacity &&
            lo_out < lo_in + in.size()) {
            PyErr_SetString(PyExc_ValueError, "out overlaps the stream it is decoded from");
            return nullptr;
        }
    } else {
        uint64_t raw = 0;
        Py_BEGIN_ALLOW_THREADS
        st = quarvel_stream_raw_size(in.data(), in.size(), &raw, &fault);
        Py_END_ALLOW_THREADS
        if (st != QUARVEL_OK) {
            if (fault.status == QUARVEL_OK) fault.status = st;
            return raise_fault(fault);
        }
        if (raw > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
        fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(raw));
        if (!fresh) return nullptr;
        dst = PyBytes_AS_STRING(fresh);
        capacity = static_cast<size_t>(raw);
    }
    size_t got = 0;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_stream_decompress(in.data(), in.size(), dst, capacity, &got, planes, threads,
                                   &fault);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        Py_XDECREF(fresh);
        if (fault.status == QUARVEL_OK) fault.status = st;
        return raise_fault(fault);
    }
    if (out) {
        Py_INCREF(out);
        return out;
    }
    // The frames walked to raw bytes and decoded to got: the same count.
    if (got != capacity && _PyBytes_Resize(&fresh, static_cast<Py_ssize_t>(got)) != 0)
        return nullptr;
    return fresh;
}

PyObject* decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", "threads", "max_block", "planes", "out", nullptr};
    PyObject *data, *threads_obj = nullptr, *max_obj = nullptr, *planes_obj = nullptr,
                    *out_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO", const_cast<char**>(kw), &data,
                                     &threads_obj, &max_obj, &planes_obj, &out_obj))
        return nullptr;
    unsigned threads = 1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return nullptr;
    if (max_obj && !parse_max_block(max_obj, &max_block)) return nullptr;
    unsigned planes = 1;
    if (planes_obj && !parse_planes(planes_obj, &planes)) return nullptr;
    if (out_obj == Py_None) out_obj = nullptr;
    if (out_obj || planes != 1) {
        // The one-call decoder keeps the default limit; another one would
        // be ignored there, so it is refused instead.
        if (max_block != QUARVEL_DEFAULT_MAX_BLOCK) {
            PyErr_Format(PyExc_ValueError,
                         "max_block other than %u cannot be combined with out or planes",
                         static_cast<unsigned>(QUARVEL_DEFAULT_MAX_BLOCK));
            return nullptr;
        }
        return decompress_whole(data, out_obj, planes, threads);
    }

    auto* lent = new (std::nothrow) HeldBuffer;
    if (!lent) return PyErr_NoMemory();
    if (PyObject_GetBuffer(data, &lent->view, PyBUF_SIMPLE | PyBUF_C_CONTIGUOUS) != 0) {
        delete lent;
        return nullptr;
    }
    const auto* bytes = static_cast<const unsigned char*>(lent->view.buf);
    const size_t in_size = static_cast<size_t>(lent->view.len);
    quarvel_source src{};
    quarvel_status st = quarvel_source_memory(bytes, in_size, &HeldBuffer::done, lent, &src);
    if (st != QUARVEL_OK) {
        PyBuffer_Release(&lent->view);
        delete lent;
        return raise_status(st);
    }
    // Headers may claim far more than the frames hold: the first buffer is
    // at most a generous multiple of the input, grown as bytes arrive.
    const size_t largest = static_cast<size_t>(PY_SSIZE_T_MAX);
    const size_t step = max_block < QUARVEL_FRAME_BLOCK_SIZE * 16 ? max_block
                                                                 : QUARVEL_FRAME_BLOCK_SIZE * 16;
    size_t claimed;
    Py_BEGIN_ALLOW_THREADS
    claimed = indexed_length(bytes, in_size, max_block);
    Py_END_ALLOW_THREADS
    size_t ceiling = in_size > (largest - step) / 8 ? largest : in_size * 8 + step;
    size_t capacity = claimed < ceiling ? claimed : ceiling;
    if (capacity == 0) capacity = 1;  // a bytes object of 0 is a shared one, not resizable

    quarvel_reader* r = nullptr;
    st = quarvel_reader_create(&r, src, threads, max_block);
    if (st != QUARVEL_OK) {
        src.release(src.context);  // not taken: ours to release
        return raise_status(st);
    }
    // From here the reader owns the source. Blocks are taken without a copy and
    // copied once, into the bytes object; it grows only when the headers
    // claimed less than the frames hold (or the claim was cut down, or the
    // index failed), never just to find the end of the stream.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    size_t pos = 0;
    quarvel_fault fault{};
    bool done = false;
    const void* block = nullptr;
    size_t block_size = 0;
    bool held = false;  // block is taken but not yet copied
    while (out && !done) {
        char* buf = PyBytes_AS_STRING(out);
        Py_BEGIN_ALLOW_THREADS
        for (;;) {
            if (!held) {
                st = quarvel_reader_next_block(r, &block, &block_size);
                if (st != QUARVEL_OK) {
                    quarvel_reader_fault(r, &fault);
                    done = true;
                    break;
                }
                if (block == nullptr) {
                    done = true;
                    break;
                }
                held = true;
            }
            if (block_size > capacity - pos) break;
            std::memcpy(buf + pos, block, block_size);
            pos += block_size;
            held = false;
        }
        Py_END_ALLOW_THREADS
        if (done) break;
        size_t grown = capacity > (largest - step) / 2 ? largest : capacity * 2 + step;
        if (block_size > largest - pos) {
            Py_CLEAR(out);
            PyErr_NoMemory();
            break;
        }
        if (grown < pos + block_size) grown = pos + block_size;
        if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(grown)) != 0) break;  // out is null
        capacity = grown;
    }
    Py_BEGIN_ALLOW_THREADS
    quarvel_reader_free(r);
    Py_END_ALLOW_THREADS
    if (!out) return nullptr;
    if (st != QUARVEL_OK) {
        Py_DECREF(out);
        if (fault.status == QUARVEL_OK) fault.status = st;
        return raise_fault(fault);
    }
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(pos)) != 0) return nullptr;
    return out;
}

}  // namespace qpy

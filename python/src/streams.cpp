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

PyObject* compress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", "order", "threads", nullptr};
    PyObject *data, *order_obj = nullptr, *threads_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(kw), &data,
                                     &order_obj, &threads_obj))
        return nullptr;
    quarvel_mode mode = QUARVEL_MODE_ORDER0;
    unsigned threads = 1;
    if (order_obj && !parse_mode(order_obj, &mode)) return nullptr;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return nullptr;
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
    quarvel_writer* w = nullptr;
    st = quarvel_writer_create(&w, quarvel_sink{&BytesSink::write, &sink}, mode, threads);
    if (st == QUARVEL_OK) {
        st = quarvel_writer_write(w, in.data(), in.size());
        if (st == QUARVEL_OK) st = quarvel_writer_finish(w);
        if (st != QUARVEL_OK) quarvel_writer_fault(w, &fault);
        quarvel_writer_free(w);
    }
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

PyObject* decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", "threads", "max_block", nullptr};
    PyObject *data, *threads_obj = nullptr, *max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(kw), &data,
                                     &threads_obj, &max_obj))
        return nullptr;
    unsigned threads = 1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return nullptr;
    if (max_obj && !parse_max_block(max_obj, &max_block)) return nullptr;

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

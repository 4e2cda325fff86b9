// quarvel._quarvel: the CPython extension under the quarvel package, built on
// the C API of quarvel.h alone.
//
// Every codec call and every wait on the stream's worker threads runs with
// the GIL released. Callbacks into Python file objects take it back with
// PyGILState_Ensure, whichever thread calls them (a reader on several
// threads reads ahead on a thread of its own).
//
// Lifetimes: a writer's sink is called only inside our own calls, so its
// context lives in the Writer object. A reader's source may still be inside
// read after quarvel_reader_free returns; its context is owned by the
// reader from creation until the release callback, which frees it and drops
// the Python references it holds.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "quarvel.h"

namespace {

PyObject* g_error = nullptr;  // quarvel.Error, a subclass of ValueError

// ---- Arguments -------------------------------------------------------------

// 0 or 1 exactly, else an exception naming what was allowed (the C
// functions take any non-zero order as 1; in Python a stray 2 is more
// likely a mistake than a choice).
bool parse_zero_or_one(PyObject* obj, const char* allowed, int* value) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "order must be %s, not %.100s", allowed,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (v != 0 && v != 1) {
        PyErr_Format(PyExc_ValueError, "order must be %s", allowed);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// The order of one block: 0 or 1.
bool parse_block_order(PyObject* obj, int* order) { return parse_zero_or_one(obj, "0 or 1", order); }

// The mode of a stream: 0, 1 or "best".
bool parse_mode(PyObject* obj, quarvel_mode* mode) {
    if (PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, "best") == 0) {
        *mode = QUARVEL_MODE_BEST;
        return true;
    }
    int order;
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_ValueError, "order must be 0, 1 or \"best\"");
        return false;
    }
    if (!parse_zero_or_one(obj, "0, 1 or \"best\"", &order)) return false;
    *mode = order == 0 ? QUARVEL_MODE_ORDER0 : QUARVEL_MODE_ORDER1;
    return true;
}

// A byte count of 0 or more (min_value 1 to refuse 0).
bool parse_size(PyObject* obj, const char* name, size_t min_value, size_t* size) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < static_cast<long long>(min_value))) {
        PyErr_Format(PyExc_ValueError, "%s must be %zu or more", name, min_value);
        return false;
    }
    *size = (overflow > 0 || static_cast<unsigned long long>(v) > SIZE_MAX)
                ? SIZE_MAX
                : static_cast<size_t>(v);
    return true;
}

// A thread count: 0 (one per processor) or more; counts above the library's
// largest get the largest, as the library does.
bool parse_threads(PyObject* obj, unsigned* threads) {
    size_t n;
    if (!parse_size(obj, "threads", 0, &n)) return false;
    *threads = n > QUARVEL_MAX_THREADS ? QUARVEL_MAX_THREADS : static_cast<unsigned>(n);
    return true;
}

// ---- Errors ----------------------------------------------------------------

bool set_attr(PyObject* obj, const char* name, PyObject* value) {
    if (!value) return false;
    int rc = PyObject_SetAttrString(obj, name, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* optional_u64(bool present, uint64_t v) {
    if (!present) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(v);
}

// A new quarvel.Error with the fault's fields as attributes: status, kind,
// frame and offset (None when the fault has no frame: a single block),
// order, size and expected.
PyObject* new_error(const quarvel_fault& f, bool has_frame, const char* message) {
    PyObject* e = PyObject_CallFunction(g_error, "s", message);
    if (!e) return nullptr;
    if (!set_attr(e, "status", PyLong_FromLong(f.status)) ||
        !set_attr(e, "status_name", PyUnicode_FromString(quarvel_status_name(f.status))) ||
        !set_attr(e, "kind", PyLong_FromLong(f.kind)) ||
        !set_attr(e, "frame", optional_u64(has_frame, f.frame)) ||
        !set_attr(e, "offset", optional_u64(has_frame, f.offset)) ||
        !set_attr(e, "order", has_frame ? PyLong_FromLong(f.order) : (Py_INCREF(Py_None), Py_None)) ||
        !set_attr(e, "size", PyLong_FromUnsignedLongLong(f.size)) ||
        !set_attr(e, "expected", PyLong_FromUnsignedLongLong(f.expected))) {
        Py_DECREF(e);
        return nullptr;
    }
    return e;
}

// Raises the Python exception of a failed stream call: MemoryError, OSError
// (errno from the callback or the FILE*), RuntimeError when threads cannot
// start, ValueError for an invalid argument, and quarvel.Error for the
// stream's own faults. Returns null for the caller to return.
PyObject* raise_fault(const quarvel_fault& f) {
    char text[256];
    quarvel_fault_describe(&f, text, sizeof text);
    switch (f.status) {
    case QUARVEL_OUT_OF_MEMORY:
        PyErr_SetString(PyExc_MemoryError, text);
        return nullptr;
    case QUARVEL_READ_ERROR:
    case QUARVEL_WRITE_ERROR: {
        PyObject* e = PyObject_CallFunction(PyExc_OSError, "is", f.error ? f.error : EIO, text);
        if (e) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
            Py_DECREF(e);
        }
        return nullptr;
    }
    case QUARVEL_THREAD_ERROR:
        PyErr_SetString(PyExc_RuntimeError, text);
        return nullptr;
    case QUARVEL_INVALID_ARGUMENT:
        PyErr_SetString(PyExc_ValueError, text);
        return nullptr;
    default:
        break;
    }
    PyObject* e = new_error(f, f.frame != 0, text);
    if (e) {
        PyErr_SetObject(g_error, e);
        Py_DECREF(e);
    }
    return nullptr;
}

// Raises the exception of a failed block call (no frame, no offset).
PyObject* raise_block_status(quarvel_status status, uint64_t size = 0, uint64_t expected = 0) {
    if (status == QUARVEL_OUT_OF_MEMORY) return PyErr_NoMemory();
    quarvel_fault f{};
    f.status = status;
    f.size = size;
    f.expected = expected;
    char text[160];
    if (status == QUARVEL_BLOCK_TOO_LARGE)
        snprintf(text, sizeof text, "block records %llu bytes, above the limit of %llu",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected));
    else
        snprintf(text, sizeof text, "%s", quarvel_status_name(status));
    PyObject* e = new_error(f, false, text);
    if (e) {
        PyErr_SetObject(g_error, e);
        Py_DECREF(e);
    }
    return nullptr;
}

// A fault the caller found itself (frame_index); returns the exception
// without raising it.
PyObject* fault_error(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"status", "kind", "frame", "offset", "size", "expected", "order",
                               nullptr};
    int status = 0, kind = 0, order = 0;
    unsigned long long frame = 0, offset = 0, size = 0, expected = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iiKK|KKi", const_cast<char**>(kw), &status,
                                     &kind, &frame, &offset, &size, &expected, &order))
        return nullptr;
    quarvel_fault f{};
    f.status = static_cast<quarvel_status>(status);
    f.kind = static_cast<quarvel_fault_kind>(kind);
    f.frame = frame;
    f.offset = offset;
    f.size = size;
    f.expected = expected;
    f.order = order;
    char text[256];
    quarvel_fault_describe(&f, text, sizeof text);
    return new_error(f, true, text);
}

// ---- Buffers ---------------------------------------------------------------

// A contiguous buffer of the caller's object, held (so neither moved nor
// resized) until the guard goes.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    bool get(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view, flags | PyBUF_C_CONTIGUOUS) != 0) return false;
        held = true;
        return true;
    }
    const void* data() const { return view.buf; }
    void* writable() const { return view.buf; }
    size_t size() const { return static_cast<size_t>(view.len); }
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Keeps an exception raised inside a callback, the first one only, for the
// call that returns to Python to raise again. Touched with the GIL held.
struct SavedError {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    void save() {
        if (type) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&type, &value, &trace);
    }
    bool restore() {
        if (!type) return false;
        PyErr_Restore(type, value, trace);
        type = value = trace = nullptr;
        return true;
    }
    void clear() {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(trace);
    }
};

// A memoryview over memory of ours, lent to Python code for one call and
// released after it, so that no view outlives the memory. False (with an
// exception set) when the callee kept an export of it.
// An exception already pending (the callee's own) is kept over the
// release's.
bool release_view(PyObject* view) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(view, "release", nullptr);
    Py_DECREF(view);
    if (r) Py_DECREF(r);
    if (type) {
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    return r != nullptr;
}

// ---- Block functions -------------------------------------------------------

PyObject* compress_block(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", "order", nullptr};
    PyObject *data, *order_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kw), &data,
                                     &order_obj))
        return nullptr;
    int order;
    if (!parse_block_order(order_obj, &order)) return nullptr;
    Buffer in;
    if (!in.get(data, PyBUF_SIMPLE)) return nullptr;
    size_t cap = quarvel_compress_bound(in.size(), order);
    if (cap == 0) return raise_block_status(QUARVEL_INPUT_TOO_LARGE, in.size());
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (!out) return nullptr;
    size_t len = 0;
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_compress(in.data(), in.size(), PyBytes_AS_STRING(out), cap, &len, order);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        Py_DECREF(out);
        return raise_block_status(st, in.size());
    }
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(len)) != 0) return nullptr;
    return out;
}

PyObject* decompress_block(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"block", "order", "max_length", nullptr};
    PyObject *data, *order_obj, *max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char**>(kw), &data,
                                     &order_obj, &max_obj))
        return nullptr;
    int order;
    if (!parse_block_order(order_obj, &order)) return nullptr;
    size_t max_length = QUARVEL_FRAME_BLOCK_SIZE;
    if (max_obj && !parse_size(max_obj, "max_length", 0, &max_length)) return nullptr;
    Buffer in;
    if (!in.get(data, PyBUF_SIMPLE)) return nullptr;
    size_t raw = 0;
    quarvel_status st = quarvel_block_raw_length(in.data(), in.size(), &raw);
    if (st != QUARVEL_OK) return raise_block_status(st);
    // Refused before anything is allocated for it: what a block claims is
    // not what it holds.
    if (raw > max_length || raw > static_cast<size_t>(PY_SSIZE_T_MAX))
        return raise_block_status(QUARVEL_BLOCK_TOO_LARGE, raw, max_length);
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(raw));
    if (!out) return nullptr;
    size_t got = 0;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_decompress(in.data(), in.size(), PyBytes_AS_STRING(out), raw, &got, order);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        Py_DECREF(out);
        return raise_block_status(st);
    }
    return out;
}

PyObject* block_raw_length(PyObject*, PyObject* arg) {
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    size_t raw = 0;
    quarvel_status st = quarvel_block_raw_length(in.data(), in.size(), &raw);
    if (st != QUARVEL_OK) return raise_block_status(st);
    return PyLong_FromSize_t(raw);
}

// frame_header(data) -> (order, payload_length): the header at the start of
// data, or None when it is cut short or records a payload above the largest.
PyObject* frame_header(PyObject*, PyObject* arg) {
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    int order = 0;
    size_t payload = 0;
    if (quarvel_frame_header(in.data(), in.size(), &order, &payload) != QUARVEL_OK) Py_RETURN_NONE;
    return Py_BuildValue("(in)", order, static_cast<Py_ssize_t>(payload));
}

// ---- Sinks -----------------------------------------------------------------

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

// A Python file object's write(), taken until every byte is written.
struct PythonSink {
    PyObject* file = nullptr;  // a strong reference
    SavedError error;
    static int write(void* context, const void* bytes, size_t n) {
        auto* s = static_cast<PythonSink*>(context);
        PyGILState_STATE gil = PyGILState_Ensure();
        int rc = 0;
        const char* p = static_cast<const char*>(bytes);
        while (n > 0) {
            size_t chunk = n > (size_t{1} << 30) ? (size_t{1} << 30) : n;
            PyObject* view = PyMemoryView_FromMemory(const_cast<char*>(p),
                                                     static_cast<Py_ssize_t>(chunk), PyBUF_READ);
            if (!view) {
                s->error.save();
                rc = ENOMEM;
                break;
            }
            PyObject* r = PyObject_CallMethod(s->file, "write", "O", view);
            if (!release_view(view) || !r) {
                Py_XDECREF(r);
                s->error.save();
                rc = EIO;
                break;
            }
            Py_ssize_t written = r == Py_None ? -1 : PyLong_AsSsize_t(r);
            Py_DECREF(r);
            if (written <= 0 || static_cast<size_t>(written) > chunk) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_OSError, "the file object wrote no bytes or too many");
                s->error.save();
                rc = EIO;
                break;
            }
            p += written;
            n -= static_cast<size_t>(written);
        }
        PyGILState_Release(gil);
        return rc;
    }
};

// ---- Sources ---------------------------------------------------------------

// Bytes in memory held as a Py_buffer, for decompress().
struct MemorySource {
    Py_buffer view;
    size_t pos = 0;
    static int read(void* context, void* out, size_t capacity, size_t* got) {
        auto* s = static_cast<MemorySource*>(context);
        size_t left = static_cast<size_t>(s->view.len) - s->pos;
        size_t n = left < capacity ? left : capacity;
        if (n) std::memcpy(out, static_cast<const char*>(s->view.buf) + s->pos, n);
        s->pos += n;
        *got = n;
        return 0;
    }
    static void release(void* context) {
        auto* s = static_cast<MemorySource*>(context);
        PyGILState_STATE gil = PyGILState_Ensure();
        PyBuffer_Release(&s->view);
        PyGILState_Release(gil);
        delete s;
    }
};

// A file the reader opened itself from a path, read with read(2) and
// closed on release: a descriptor read ahead on the reader's thread must
// stay open until that thread is done with it.
struct FdSource {
    int fd = -1;
    static int read(void* context, void* out, size_t capacity, size_t* got) {
        auto* s = static_cast<FdSource*>(context);
        if (capacity > (size_t{1} << 30)) capacity = size_t{1} << 30;
        for (;;) {
            ssize_t n = ::read(s->fd, out, capacity);
            if (n >= 0) {
                *got = static_cast<size_t>(n);
                return 0;
            }
            if (errno != EINTR) return errno ? errno : EIO;
        }
    }
    static void release(void* context) {
        auto* s = static_cast<FdSource*>(context);
        ::close(s->fd);
        delete s;
    }
};

// A Python file object's readinto() (or read() where it has none).
struct PythonSource {
    PyObject* file = nullptr;  // a strong reference, dropped on release
    bool has_readinto = false;
    SavedError error;
    static int read(void* context, void* out, size_t capacity, size_t* got) {
        auto* s = static_cast<PythonSource*>(context);
        if (capacity > (size_t{1} << 30)) capacity = size_t{1} << 30;
        PyGILState_STATE gil = PyGILState_Ensure();
        int rc = 0;
        Py_ssize_t n = -1;
        if (s->has_readinto) {
            PyObject* view = PyMemoryView_FromMemory(static_cast<char*>(out),
                                                     static_cast<Py_ssize_t>(capacity), PyBUF_WRITE);
            PyObject* r = view ? PyObject_CallMethod(s->file, "readinto", "O", view) : nullptr;
            bool released = view ? release_view(view) : false;
            if (r && released) {
                n = r == Py_None ? -2 : PyLong_AsSsize_t(r);
                if (n == -1 && PyErr_Occurred()) n = -3;
            }
            Py_XDECREF(r);
        } else {
            PyObject* r = PyObject_CallMethod(s->file, "read", "n", static_cast<Py_ssize_t>(capacity));
            if (r == Py_None) {
                n = -2;
            } else if (r) {
                Py_buffer b;
                if (PyObject_GetBuffer(r, &b, PyBUF_SIMPLE) == 0) {
                    n = b.len;
                    if (static_cast<size_t>(n) <= capacity) std::memcpy(out, b.buf, b.len);
                    PyBuffer_Release(&b);
                } else {
                    n = -3;
                }
            }
            Py_XDECREF(r);
        }
        if (n == -2) {
            PyErr_SetString(PyExc_BlockingIOError, "the file object has no bytes ready");
            n = -3;
        } else if (n >= 0 && static_cast<size_t>(n) > capacity) {
            PyErr_SetString(PyExc_OSError, "the file object read more bytes than asked");
            n = -3;
        }
        if (n < 0) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "cannot read the file object");
            s->error.save();
            rc = EIO;
        } else {
            *got = static_cast<size_t>(n);
        }
        PyGILState_Release(gil);
        return rc;
    }
    static void release(void* context) {
        auto* s = static_cast<PythonSource*>(context);
        PyGILState_STATE gil = PyGILState_Ensure();
        s->error.clear();
        Py_CLEAR(s->file);
        PyGILState_Release(gil);
        delete s;
    }
};

// ---- Stream functions ------------------------------------------------------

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

// The decoded length a stream's headers claim, counted up to the first
// frame that is cut short, malformed or above max_block: the size of the
// first buffer decompress() gives the reader, which never allocates more
// than the reader has decoded.
size_t claimed_length(const unsigned char* p, size_t n, size_t max_block) {
    size_t total = 0;
    while (n >= QUARVEL_FRAME_HEADER_SIZE) {
        int order;
        size_t payload, raw;
        if (quarvel_frame_header(p, n, &order, &payload) != QUARVEL_OK) break;
        if (payload > n - QUARVEL_FRAME_HEADER_SIZE) break;
        if (quarvel_block_raw_length(p + QUARVEL_FRAME_HEADER_SIZE, payload, &raw) != QUARVEL_OK)
            break;
        if (raw > max_block || raw > SIZE_MAX - total) break;
        total += raw;
        p += QUARVEL_FRAME_HEADER_SIZE + payload;
        n -= QUARVEL_FRAME_HEADER_SIZE + payload;
    }
    return total;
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
    if (max_obj && !parse_size(max_obj, "max_block", 1, &max_block)) return nullptr;

    auto* src = new (std::nothrow) MemorySource;
    if (!src) return PyErr_NoMemory();
    if (PyObject_GetBuffer(data, &src->view, PyBUF_SIMPLE | PyBUF_C_CONTIGUOUS) != 0) {
        delete src;
        return nullptr;
    }
    const auto* bytes = static_cast<const unsigned char*>(src->view.buf);
    const size_t in_size = static_cast<size_t>(src->view.len);
    // Headers may claim far more than the frames hold: the first buffer is
    // at most a generous multiple of the input, grown as bytes arrive.
    const size_t largest = static_cast<size_t>(PY_SSIZE_T_MAX);
    const size_t step = max_block < QUARVEL_FRAME_BLOCK_SIZE * 16 ? max_block
                                                                 : QUARVEL_FRAME_BLOCK_SIZE * 16;
    size_t claimed = claimed_length(bytes, in_size, max_block);
    size_t ceiling = in_size > (largest - step) / 8 ? largest : in_size * 8 + step;
    size_t capacity = claimed < ceiling ? claimed : ceiling;
    if (capacity == 0) capacity = 1;  // a bytes object of 0 is a shared one, not resizable

    quarvel_reader* r = nullptr;
    quarvel_status st = quarvel_reader_create(
        &r, quarvel_source{&MemorySource::read, &MemorySource::release, src}, threads, max_block);
    if (st != QUARVEL_OK) {
        PyBuffer_Release(&src->view);
        delete src;
        quarvel_fault f{};
        f.status = st;
        return raise_fault(f);
    }
    // From here the reader owns src. Blocks are taken without a copy and
    // copied once, into the bytes object; it grows only when the headers
    // claimed less than the frames hold (or the claim was cut down), never
    // just to find the end of the stream.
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

// ---- Writer ----------------------------------------------------------------

// Writer(target, order, threads): a frame stream written to a path (opened
// "wb", or with the fopen mode given) or to a binary file object. One
// thread at a time works on it; a lock keeps a close from freeing it under
// a write running on another thread.
struct WriterObject {
    PyObject_HEAD
    quarvel_writer* writer;
    PythonSink* sink;  // for a file object, else null
    FILE* file;        // for a path, else null
    PyThread_type_lock lock;
};

// Releases the writer and its file; returns false with an exception set
// when closing the file failed.
bool writer_release(WriterObject* self) {
    quarvel_writer* w = self->writer;
    FILE* file = self->file;
    self->writer = nullptr;
    self->file = nullptr;
    int close_error = 0;
    Py_BEGIN_ALLOW_THREADS
    quarvel_writer_free(w);
    if (file && std::fclose(file) != 0) close_error = errno ? errno : EIO;
    Py_END_ALLOW_THREADS
    if (self->sink) {
        self->sink->error.clear();
        Py_CLEAR(self->sink->file);
        delete self->sink;
        self->sink = nullptr;
    }
    if (close_error) {
        errno = close_error;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    return true;
}

void writer_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<WriterObject*>(obj);
    if (self->writer) {
        // Unclosed: the frames of full blocks are written, a partial block
        // dropped (the Python file class finishes before it lets go).
        if (!writer_release(self)) PyErr_WriteUnraisable(obj);
    }
    if (self->lock) PyThread_free_lock(self->lock);
    Py_TYPE(obj)->tp_free(obj);
}

int writer_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<WriterObject*>(obj);
    static const char* kw[] = {"target", "order", "threads", "fopen_mode", nullptr};
    PyObject *target, *order_obj = nullptr, *threads_obj = nullptr;
    const char* fopen_mode = "wb";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOs", const_cast<char**>(kw), &target,
                                     &order_obj, &threads_obj, &fopen_mode))
        return -1;
    if (self->writer) {
        PyErr_SetString(PyExc_RuntimeError, "Writer already initialised");
        return -1;
    }
    quarvel_mode mode = QUARVEL_MODE_ORDER0;
    unsigned threads = 1;
    if (order_obj && !parse_mode(order_obj, &mode)) return -1;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return -1;
    if (!self->lock && !(self->lock = PyThread_allocate_lock())) {
        PyErr_NoMemory();
        return -1;
    }
    quarvel_status st;
    if (PyObject_HasAttrString(target, "write")) {
        auto* sink = new (std::nothrow) PythonSink;
        if (!sink) {
            PyErr_NoMemory();
            return -1;
        }
        Py_INCREF(target);
        sink->file = target;
        quarvel_writer* w = nullptr;
        Py_BEGIN_ALLOW_THREADS
        st = quarvel_writer_create(&w, quarvel_sink{&PythonSink::write, sink}, mode, threads);
        Py_END_ALLOW_THREADS
        if (st != QUARVEL_OK) {
            Py_DECREF(target);
            delete sink;
            quarvel_fault f{};
            f.status = st;
            raise_fault(f);
            return -1;
        }
        self->writer = w;
        self->sink = sink;
        return 0;
    }
    PyObject* path = nullptr;
    if (!PyUnicode_FSConverter(target, &path)) return -1;
    FILE* file = std::fopen(PyBytes_AS_STRING(path), fopen_mode);
    if (!file) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target);
        Py_DECREF(path);
        return -1;
    }
    Py_DECREF(path);
    quarvel_writer* w = nullptr;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_writer_create_file(&w, file, mode, threads);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        std::fclose(file);
        quarvel_fault f{};
        f.status = st;
        raise_fault(f);
        return -1;
    }
    self->writer = w;
    self->file = file;
    return 0;
}

// The exception of a failed writer call, from the saved Python exception of
// a file object when it is why the sink failed.
PyObject* writer_failure(WriterObject* self, const quarvel_fault& fault) {
    if (fault.status == QUARVEL_WRITE_ERROR && self->sink && self->sink->error.restore())
        return nullptr;
    return raise_fault(fault);
}

PyObject* writer_closed_error() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// Runs fn on the writer with the GIL released and the lock held.
template <class Fn>
PyObject* writer_call(WriterObject* self, Fn fn, PyObject* result) {
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    if (!self->writer) {
        closed = true;
    } else {
        st = fn(self->writer);
        if (st != QUARVEL_OK) quarvel_writer_fault(self->writer, &fault);
    }
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
    if (closed) {
        Py_XDECREF(result);
        return writer_closed_error();
    }
    if (st != QUARVEL_OK) {
        Py_XDECREF(result);
        if (fault.status == QUARVEL_OK) fault.status = st;
        return writer_failure(self, fault);
    }
    return result;
}

PyObject* writer_write(PyObject* obj, PyObject* arg) {
    auto* self = reinterpret_cast<WriterObject*>(obj);
    if (!self->lock) return writer_closed_error();
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    PyObject* n = PyLong_FromSize_t(in.size());
    if (!n) return nullptr;
    const void* p = in.data();
    size_t size = in.size();
    return writer_call(self, [p, size](quarvel_writer* w) { return quarvel_writer_write(w, p, size); }, n);
}

PyObject* writer_finish(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<WriterObject*>(obj);
    if (!self->lock) return writer_closed_error();
    Py_INCREF(Py_None);
    return writer_call(self, [](quarvel_writer* w) { return quarvel_writer_finish(w); }, Py_None);
}

// close(): finishes the stream (the bytes of a partial block become its last
// frame) and releases the writer and the file it opened, under one hold of
// the lock so that no write slips in between. Closing twice is harmless.
PyObject* writer_close(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<WriterObject*>(obj);
    if (!self->lock) Py_RETURN_NONE;
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    bool open = false;
    // The lock is only ever waited for without the GIL: a holder may need
    // the GIL to call a file object.
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    if (self->writer) {
        open = true;
        st = quarvel_writer_finish(self->writer);
        if (st != QUARVEL_OK) quarvel_writer_fault(self->writer, &fault);
    }
    Py_END_ALLOW_THREADS
    PyObject *failed = nullptr, *failed_value = nullptr, *failed_trace = nullptr;
    if (st != QUARVEL_OK) {
        if (fault.status == QUARVEL_OK) fault.status = st;
        writer_failure(self, fault);
        PyErr_Fetch(&failed, &failed_value, &failed_trace);
    }
    bool ok = open ? writer_release(self) : true;
    PyThread_release_lock(self->lock);
    if (failed) {
        // The finish's exception wins over the close's.
        PyErr_Clear();
        PyErr_Restore(failed, failed_value, failed_trace);
        return nullptr;
    }
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject* writer_get_closed(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<WriterObject*>(obj)->writer == nullptr);
}

PyMethodDef writer_methods[] = {
    {"write", writer_write, METH_O, "write(data) -> int: add the bytes to the stream."},
    {"finish", writer_finish, METH_NOARGS,
     "finish(): write the partial block as a frame and every frame still in flight."},
    {"close", writer_close, METH_NOARGS, "close(): finish and release the writer."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef writer_getset[] = {{"closed", writer_get_closed, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject WriterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Reader ----------------------------------------------------------------

// Reader(source, threads, max_block): the decoded bytes of a frame stream
// read from a path or a binary file object.
struct ReaderObject {
    PyObject_HEAD
    quarvel_reader* reader;
    PythonSource* source;  // for a file object until the reader is freed, else null
    PyThread_type_lock lock;
};

void reader_release(ReaderObject* self) {
    quarvel_reader* r = self->reader;
    self->reader = nullptr;
    // After this the reader's thread may still release the source.
    self->source = nullptr;
    Py_BEGIN_ALLOW_THREADS
    quarvel_reader_free(r);
    Py_END_ALLOW_THREADS
}

void reader_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ReaderObject*>(obj);
    if (self->reader) reader_release(self);
    if (self->lock) PyThread_free_lock(self->lock);
    Py_TYPE(obj)->tp_free(obj);
}

int reader_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<ReaderObject*>(obj);
    static const char* kw[] = {"source", "threads", "max_block", nullptr};
    PyObject *source, *threads_obj = nullptr, *max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(kw), &source,
                                     &threads_obj, &max_obj))
        return -1;
    if (self->reader) {
        PyErr_SetString(PyExc_RuntimeError, "Reader already initialised");
        return -1;
    }
    unsigned threads = 1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return -1;
    if (max_obj && !parse_size(max_obj, "max_block", 1, &max_block)) return -1;
    if (!self->lock && !(self->lock = PyThread_allocate_lock())) {
        PyErr_NoMemory();
        return -1;
    }
    quarvel_source src{};
    PythonSource* py = nullptr;
    FdSource* fd = nullptr;
    bool readinto = PyObject_HasAttrString(source, "readinto");
    if (readinto || PyObject_HasAttrString(source, "read")) {
        py = new (std::nothrow) PythonSource;
        if (!py) {
            PyErr_NoMemory();
            return -1;
        }
        Py_INCREF(source);
        py->file = source;
        py->has_readinto = readinto;
        src = quarvel_source{&PythonSource::read, &PythonSource::release, py};
    } else {
        PyObject* path = nullptr;
        if (!PyUnicode_FSConverter(source, &path)) return -1;
        int f = ::open(PyBytes_AS_STRING(path), O_RDONLY | O_CLOEXEC);
        Py_DECREF(path);
        if (f < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
            return -1;
        }
        fd = new (std::nothrow) FdSource;
        if (!fd) {
            ::close(f);
            PyErr_NoMemory();
            return -1;
        }
        fd->fd = f;
        src = quarvel_source{&FdSource::read, &FdSource::release, fd};
    }
    quarvel_reader* r = nullptr;
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_reader_create(&r, src, threads, max_block);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        // Not created: the source was not taken, so it is ours to release.
        src.release(src.context);
        quarvel_fault f{};
        f.status = st;
        raise_fault(f);
        return -1;
    }
    self->reader = r;
    self->source = py;
    return 0;
}

// readinto(buffer) -> int: fills buffer with decoded bytes, fewer only at
// the end of the stream or before a fault (raised on the next call).
PyObject* reader_readinto(PyObject* obj, PyObject* arg) {
    auto* self = reinterpret_cast<ReaderObject*>(obj);
    if (!self->lock) return writer_closed_error();
    Buffer out;
    if (!out.get(arg, PyBUF_WRITABLE)) return nullptr;
    char* p = static_cast<char*>(out.writable());
    size_t capacity = out.size(), pos = 0;
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    if (!self->reader) {
        closed = true;
    } else {
        while (pos < capacity) {
            size_t got = 0;
            st = quarvel_reader_read(self->reader, p + pos, capacity - pos, &got);
            if (st != QUARVEL_OK) {
                quarvel_reader_fault(self->reader, &fault);
                break;
            }
            if (got == 0) break;
            pos += got;
        }
    }
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
    if (closed) return writer_closed_error();
    // Bytes delivered before a fault are returned first; the reader returns
    // the same fault again on the next call.
    if (st != QUARVEL_OK && pos == 0) {
        if (fault.status == QUARVEL_OK) fault.status = st;
        if (fault.status == QUARVEL_READ_ERROR && self->source && self->source->error.restore())
            return nullptr;
        return raise_fault(fault);
    }
    return PyLong_FromSize_t(pos);
}

PyObject* reader_close(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<ReaderObject*>(obj);
    if (!self->lock) Py_RETURN_NONE;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
    if (self->reader) reader_release(self);
    PyThread_release_lock(self->lock);
    Py_RETURN_NONE;
}

PyObject* reader_get_closed(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<ReaderObject*>(obj)->reader == nullptr);
}

PyMethodDef reader_methods[] = {
    {"readinto", reader_readinto, METH_O,
     "readinto(buffer) -> int: decoded bytes into buffer; 0 at the end of the stream."},
    {"close", reader_close, METH_NOARGS,
     "close(): release the reader (and a file it opened) without waiting for a read."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef reader_getset[] = {{"closed", reader_get_closed, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject ReaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Module ----------------------------------------------------------------

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(quarvel_version_string()); }

PyObject* thread_count(PyObject*, PyObject* arg) {
    unsigned threads;
    if (!parse_threads(arg, &threads)) return nullptr;
    return PyLong_FromUnsignedLong(quarvel_thread_count(threads));
}

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress(data, order=0, threads=1) -> bytes\n"
     "\n"
     "The frame stream of data, byte for byte what `quarvel -o ORDER` (or `-a` for\n"
     "order=\"best\") writes. order is 0, 1 or \"best\" (each block at both orders,\n"
     "the smaller frame kept). threads blocks are coded at once (0: one thread per\n"
     "processor); the bytes are the same for any number."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, threads=1, max_block=262144) -> bytes\n"
     "\n"
     "The bytes of a frame stream. A frame whose block records more than max_block\n"
     "bytes is refused before anything is allocated for it. A damaged or truncated\n"
     "stream raises Error, its frame (from 1) and offset naming the first bad\n"
     "frame."},
    {"compress_block",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compress_block)),
     METH_VARARGS | METH_KEYWORDS,
     "compress_block(data, order) -> bytes\n"
     "\n"
     "One compressed block (no frame header) at order 0 or 1, byte for byte what\n"
     "the library's quarvel_compress gives. Blocks do not record their order."},
    {"decompress_block",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decompress_block)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress_block(block, order, max_length=262144) -> bytes\n"
     "\n"
     "The bytes of one block compressed at order; a block recording more than\n"
     "max_length bytes raises Error (status STATUS_BLOCK_TOO_LARGE) before\n"
     "anything is allocated for it."},
    {"block_raw_length", block_raw_length, METH_O, nullptr},
    {"frame_header", frame_header, METH_O, nullptr},
    {"fault_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fault_error)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"version", version, METH_NOARGS, nullptr},
    {"thread_count", thread_count, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quarvel._quarvel",
                          "The C layer of the quarvel package.", -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

bool add_int(PyObject* m, const char* name, long long v) {
    return PyModule_AddObject(m, name, PyLong_FromLongLong(v)) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__quarvel(void) {
    WriterType.tp_name = "quarvel._quarvel.Writer";
    WriterType.tp_basicsize = sizeof(WriterObject);
    WriterType.tp_flags = Py_TPFLAGS_DEFAULT;
    WriterType.tp_doc = "Writer(target, order=0, threads=1, fopen_mode='wb')";
    WriterType.tp_new = PyType_GenericNew;
    WriterType.tp_init = writer_init;
    WriterType.tp_dealloc = writer_dealloc;
    WriterType.tp_methods = writer_methods;
    WriterType.tp_getset = writer_getset;
    ReaderType.tp_name = "quarvel._quarvel.Reader";
    ReaderType.tp_basicsize = sizeof(ReaderObject);
    ReaderType.tp_flags = Py_TPFLAGS_DEFAULT;
    ReaderType.tp_doc = "Reader(source, threads=1, max_block=262144)";
    ReaderType.tp_new = PyType_GenericNew;
    ReaderType.tp_init = reader_init;
    ReaderType.tp_dealloc = reader_dealloc;
    ReaderType.tp_methods = reader_methods;
    ReaderType.tp_getset = reader_getset;
    if (PyType_Ready(&WriterType) < 0 || PyType_Ready(&ReaderType) < 0) return nullptr;

    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    g_error = PyErr_NewExceptionWithDoc(
        "quarvel.Error",
        "A stream or block that cannot be decoded (or coded). Attributes: status and\n"
        "status_name (the library's status), kind (the fault's kind), frame (counted\n"
        "from 1) and offset (of that frame in the stream), None for a single block.",
        PyExc_ValueError, nullptr);
    if (!g_error) {
        Py_DECREF(m);
        return nullptr;
    }
    Py_INCREF(g_error);
    Py_INCREF(&WriterType);
    Py_INCREF(&ReaderType);
    if (PyModule_AddObject(m, "Error", g_error) != 0 ||
        PyModule_AddObject(m, "Writer", reinterpret_cast<PyObject*>(&WriterType)) != 0 ||
        PyModule_AddObject(m, "Reader", reinterpret_cast<PyObject*>(&ReaderType)) != 0 ||
        !add_int(m, "FRAME_BLOCK_SIZE", QUARVEL_FRAME_BLOCK_SIZE) ||
        !add_int(m, "FRAME_HEADER_SIZE", QUARVEL_FRAME_HEADER_SIZE) ||
        !add_int(m, "FRAME_MAX_PAYLOAD", QUARVEL_FRAME_MAX_PAYLOAD) ||
        !add_int(m, "MAX_THREADS", QUARVEL_MAX_THREADS) ||
        !add_int(m, "MAX_INPUT", QUARVEL_MAX_INPUT) ||
        !add_int(m, "DEFAULT_MAX_BLOCK", QUARVEL_DEFAULT_MAX_BLOCK) ||
        PyModule_AddStringConstant(m, "HEADER_VERSION", QUARVEL_VERSION_STRING) != 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // Statuses and fault kinds, for Error.status and Error.kind.
    static const struct {
        const char* name;
        long long value;
    } names[] = {
        {"STATUS_OK", QUARVEL_OK},
        {"STATUS_OUTPUT_TOO_SMALL", QUARVEL_OUTPUT_TOO_SMALL},
        {"STATUS_CORRUPT", QUARVEL_CORRUPT},
        {"STATUS_INPUT_TOO_LARGE", QUARVEL_INPUT_TOO_LARGE},
        {"STATUS_OUT_OF_MEMORY", QUARVEL_OUT_OF_MEMORY},
        {"STATUS_BLOCK_TOO_LARGE", QUARVEL_BLOCK_TOO_LARGE},
        {"STATUS_READ_ERROR", QUARVEL_READ_ERROR},
        {"STATUS_WRITE_ERROR", QUARVEL_WRITE_ERROR},
        {"STATUS_THREAD_ERROR", QUARVEL_THREAD_ERROR},
        {"STATUS_INVALID_ARGUMENT", QUARVEL_INVALID_ARGUMENT},
        {"FAULT_NONE", QUARVEL_FAULT_NONE},
        {"FAULT_TRUNCATED_HEADER", QUARVEL_FAULT_TRUNCATED_HEADER},
        {"FAULT_PAYLOAD_TOO_LONG", QUARVEL_FAULT_PAYLOAD_TOO_LONG},
        {"FAULT_TRUNCATED_PAYLOAD", QUARVEL_FAULT_TRUNCATED_PAYLOAD},
        {"FAULT_BLOCK_TOO_LARGE", QUARVEL_FAULT_BLOCK_TOO_LARGE},
        {"FAULT_DAMAGED", QUARVEL_FAULT_DAMAGED},
        {"FAULT_READ_ERROR", QUARVEL_FAULT_READ_ERROR},
        {"FAULT_WRITE_ERROR", QUARVEL_FAULT_WRITE_ERROR},
        {"FAULT_OUT_OF_MEMORY", QUARVEL_FAULT_OUT_OF_MEMORY},
        {"FAULT_FRAME_TOO_LONG", QUARVEL_FAULT_FRAME_TOO_LONG},
    };
    for (const auto& n : names) {
        if (!add_int(m, n.name, n.value)) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

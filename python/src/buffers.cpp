// Buffers and callbacks: the caller's buffers held for a call, exceptions
// kept across a callback, and the sinks and sources over Python file
// objects.
//
// Python code is never handed a view of memory the library owns: a
// memoryview can be sliced or re-wrapped, and the slice outlives any
// release of the view it came from, so a file object that keeps one would
// reach freed memory once the stream moves on. What goes out to write() is
// a bytes object, what readinto() fills is a bytearray of ours; both are
// copied once, and both live as long as Python holds them.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "binding.h"

namespace qpy {

namespace {

// The largest piece handed to a file object in one call; short reads and
// writes are fine for both sides, and the copies stay small.
constexpr size_t kPiece = size_t{1} << 20;

// The owner of the source whose callback this thread is running, if any.
thread_local const void* t_source_owner = nullptr;

// Releases a memoryview lent for one call. An exception already pending
// (the callee's own) is kept over the release's.
bool release_view(PyObject* view) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(view, "release", nullptr);
    Py_DECREF(view);
    Py_XDECREF(r);
    if (type) {
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    return r != nullptr;
}

// A bytearray of at least n bytes that nothing but the source refers to or
// views: the one kept from the last call when it still is, else a new one.
bool scratch_for(PythonSource* s, size_t n) {
    PyObject* b = s->scratch;
    if (b && (Py_REFCNT(b) > 1 || reinterpret_cast<PyByteArrayObject*>(b)->ob_exports > 0 ||
              static_cast<size_t>(PyByteArray_GET_SIZE(b)) < n)) {
        // Kept by the callee (or too small): its own now.
        Py_CLEAR(s->scratch);
        b = nullptr;
    }
    if (!b) s->scratch = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    return s->scratch != nullptr;
}

// readinto(view of our bytearray): the bytes read, copied to out; -1 with an
// exception set on failure, -2 when the file object had nothing ready.
Py_ssize_t read_with_readinto(PythonSource* s, void* out, size_t capacity) {
    if (!scratch_for(s, capacity)) return -1;
    PyObject* whole = PyMemoryView_FromObject(s->scratch);
    if (!whole) return -1;
    PyObject* view = PySequence_GetSlice(whole, 0, static_cast<Py_ssize_t>(capacity));
    release_view(whole);
    if (!view) return -1;
    PyObject* r = PyObject_CallMethod(s->file, "readinto", "O", view);
    // A view the callee still exports stays valid (the bytearray is kept
    // alive by it, and replaced here), so failing to release is no error.
    if (!release_view(view) && r) PyErr_Clear();
    if (!r) return -1;
    Py_ssize_t n = r == Py_None ? -2 : PyLong_AsSsize_t(r);
    Py_DECREF(r);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n >= 0 && static_cast<size_t>(n) <= capacity)
        std::memcpy(out, PyByteArray_AS_STRING(s->scratch), static_cast<size_t>(n));
    return n;
}

// read(capacity): the bytes-like object it returns, copied to out.
Py_ssize_t read_with_read(PythonSource* s, void* out, size_t capacity) {
    PyObject* r = PyObject_CallMethod(s->file, "read", "n", static_cast<Py_ssize_t>(capacity));
    if (!r) return -1;
    if (r == Py_None) {
        Py_DECREF(r);
        return -2;
    }
    Py_buffer b;
    Py_ssize_t n = -1;
    if (PyObject_GetBuffer(r, &b, PyBUF_SIMPLE) == 0) {
        n = b.len;
        if (static_cast<size_t>(n) <= capacity) std::memcpy(out, b.buf, static_cast<size_t>(n));
        PyBuffer_Release(&b);
    }
    Py_DECREF(r);
    return n;
}

}  // namespace

bool Buffer::get(PyObject* obj, int flags) {
    if (PyObject_GetBuffer(obj, &view, flags | PyBUF_C_CONTIGUOUS) != 0) return false;
    held = true;
    return true;
}

void Buffer::release() {
    if (held) PyBuffer_Release(&view);
    held = false;
}

void SavedError::save() {
    if (type) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&type, &value, &trace);
}

bool SavedError::restore() {
    if (!type) return false;
    PyErr_Restore(type, value, trace);
    type = value = trace = nullptr;
    return true;
}

void SavedError::clear() {
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(trace);
}

int PythonSink::write(void* context, const void* bytes, size_t n) {
    auto* s = static_cast<PythonSink*>(context);
    PyGILState_STATE gil = PyGILState_Ensure();
    int rc = 0;
    const char* p = static_cast<const char*>(bytes);
    while (n > 0 && rc == 0) {
        const size_t piece = n < kPiece ? n : kPiece;
        PyObject* chunk = PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(piece));
        if (!chunk) {
            s->error.save();
            rc = ENOMEM;
            break;
        }
        // A file object may take fewer bytes than given (a raw file, a
        // pipe): the rest goes again, as a view of our own bytes object.
        size_t done = 0;
        while (done < piece) {
            PyObject* arg = chunk;
            if (done > 0) {
                PyObject* whole = PyMemoryView_FromObject(chunk);
                arg = whole ? PySequence_GetSlice(whole, static_cast<Py_ssize_t>(done),
                                                  static_cast<Py_ssize_t>(piece))
                            : nullptr;
                Py_XDECREF(whole);
                if (!arg) {
                    s->error.save();
                    rc = ENOMEM;
                    break;
                }
            }
            PyObject* r = PyObject_CallMethod(s->file, "write", "O", arg);
            if (arg != chunk) Py_DECREF(arg);
            if (!r) {
                s->error.save();
                rc = EIO;
                break;
            }
            Py_ssize_t written = r == Py_None ? -1 : PyLong_AsSsize_t(r);
            Py_DECREF(r);
            if (written == -1 && PyErr_Occurred()) {
                s->error.save();
                rc = EIO;
                break;
            }
            if (written <= 0 || static_cast<size_t>(written) > piece - done) {
                // Nothing taken would be asked again forever.
                PyErr_Format(PyExc_OSError,
                             written == -1 ? "the file object's write() returned None (nothing "
                                             "written; a non-blocking file?)"
                                           : "the file object's write() took %zd of %zu bytes",
                             written, piece - done);
                s->error.save();
                rc = EIO;
                break;
            }
            done += static_cast<size_t>(written);
        }
        Py_DECREF(chunk);
        p += piece;
        n -= piece;
    }
    PyGILState_Release(gil);
    return rc;
}

PythonSource* PythonSource::make(PyObject* file, const void* owner) {
    auto* s = new (std::nothrow) PythonSource;
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    Py_INCREF(file);
    s->file = file;
    s->has_readinto = PyObject_HasAttrString(file, "readinto");
    s->owner = owner;
    return s;
}

int PythonSource::read_at(void* context, uint64_t offset, void* out, size_t capacity,
                          size_t* got) {
    auto* s = static_cast<PythonSource*>(context);
    // Taken before the GIL, which no caller of read_at holds.
    std::lock_guard<std::mutex> pair(s->seeking);
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* r = offset > static_cast<uint64_t>(LLONG_MAX - s->base)
                      ? (PyErr_SetString(PyExc_OverflowError, "offset past the largest"), nullptr)
                      : PyObject_CallMethod(s->file, "seek", "L",
                                            s->base + static_cast<long long>(offset));
    Py_XDECREF(r);
    if (!r) s->error.save();
    PyGILState_Release(gil);
    return r ? read(context, out, capacity, got) : EIO;
}

int PythonSource::read(void* context, void* out, size_t capacity, size_t* got) {
    auto* s = static_cast<PythonSource*>(context);
    if (capacity > kPiece) capacity = kPiece;
    PyGILState_STATE gil = PyGILState_Ensure();
    const void* outer = t_source_owner;
    t_source_owner = s->owner;
    Py_ssize_t n = s->has_readinto ? read_with_readinto(s, out, capacity)
                                   : read_with_read(s, out, capacity);
    t_source_owner = outer;
    int rc = 0;
    if (n == -2) {
        // As io does for a raw file with nothing ready: an error, never an
        // end of the stream that is not one.
        PyErr_SetString(PyExc_BlockingIOError,
                        "the file object has no bytes ready (a non-blocking file?)");
        n = -1;
    } else if (n >= 0 && static_cast<size_t>(n) > capacity) {
        PyErr_Format(PyExc_OSError, "the file object read %zd bytes, more than the %zu asked",
                     n, capacity);
        n = -1;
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

void PythonSource::release(void* context) {
    auto* s = static_cast<PythonSource*>(context);
    PyGILState_STATE gil = PyGILState_Ensure();
    s->error.clear();
    Py_CLEAR(s->file);
    Py_CLEAR(s->scratch);
    PyGILState_Release(gil);
    delete s;
}

bool in_source_callback(const void* owner) { return owner && t_source_owner == owner; }

bool CallLock::create() {
    if (!lock && !(lock = PyThread_allocate_lock())) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

void CallLock::destroy() {
    if (lock) PyThread_free_lock(lock);
    lock = nullptr;
}

}  // namespace qpy

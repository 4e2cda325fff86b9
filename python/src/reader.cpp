// Reader(source, threads=1, max_block=262144): the decoded bytes of a frame
// stream read from a path or a binary file object.
//
// A reader's source may still be inside read after quarvel_reader_free
// returns (a read-ahead thread blocked on a pipe); its context is owned by
// the reader from creation until the release callback, which frees it and
// drops the Python references it holds.
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "binding.h"

namespace qpy {
namespace {


struct ReaderObject {
    PyObject_HEAD
    quarvel_reader* reader;
    PythonSource* source;  // for a file object until the reader is freed, else null
    CallLock lock;
};

ReaderObject* as_reader(PyObject* obj) { return reinterpret_cast<ReaderObject*>(obj); }

PyObject* reader_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) new (&as_reader(obj)->lock) CallLock;
    return obj;
}

// Frees the reader; called with the lock held and the GIL released. After
// this the reader's thread may still release the source.
void reader_free(ReaderObject* self) {
    quarvel_reader_free(self->reader);
    self->reader = nullptr;
    self->source = nullptr;
}

void reader_dealloc(PyObject* obj) {
    auto* self = as_reader(obj);
    if (self->reader) {
        Py_BEGIN_ALLOW_THREADS
        reader_free(self);
        Py_END_ALLOW_THREADS
    }
    self->lock.destroy();
    self->lock.~CallLock();
    Py_TYPE(obj)->tp_free(obj);
}

// The source of a Python file object, or of a file the reader opens.
bool make_source(PyObject* source, const void* owner, quarvel_source* src, PythonSource** py) {
    bool readinto = PyObject_HasAttrString(source, "readinto");
    if (readinto || PyObject_HasAttrString(source, "read")) {
        auto* s = new (std::nothrow) PythonSource;
        if (!s) {
            PyErr_NoMemory();
            return false;
        }
        Py_INCREF(source);
        s->file = source;
        s->has_readinto = readinto;
        s->owner = owner;
        *src = quarvel_source{&PythonSource::read, &PythonSource::release, s};
        *py = s;
        return true;
    }
    PyObject* path = nullptr;
    if (!PyUnicode_FSConverter(source, &path)) return false;
    int f = ::open(PyBytes_AS_STRING(path), O_RDONLY | O_CLOEXEC);
    Py_DECREF(path);
    if (f < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
        return false;
    }
    // Closed on release: a descriptor read ahead on the reader's thread
    // must stay open until that thread is done with it.
    quarvel_status st = quarvel_source_fd(f, QUARVEL_FD_CLOSE, nullptr, nullptr, src);
    if (st != QUARVEL_OK) {
        ::close(f);
        raise_status(st);
        return false;
    }
    return true;
}

int reader_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = as_reader(obj);
    static const char* kw[] = {"source", "threads", "max_block", nullptr};
    PyObject *source, *threads_obj = nullptr, *max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(kw), &source,
                                     &threads_obj, &max_obj))
        return -1;
    if (self->reader || self->lock.lock) {
        PyErr_SetString(PyExc_RuntimeError, "Reader already initialised");
        return -1;
    }
    unsigned threads = 1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return -1;
    if (max_obj && !parse_size(max_obj, "max_block", 1, &max_block)) return -1;
    if (!self->lock.create()) return -1;
    quarvel_source src{};
    PythonSource* py = nullptr;
    if (!make_source(source, self, &src, &py)) return -1;
    quarvel_reader* r = nullptr;
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_reader_create(&r, src, threads, max_block);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        // Not created: the source was not taken, so it is ours to release.
        src.release(src.context);
        raise_status(st);
        return -1;
    }
    self->reader = r;
    self->source = py;
    return 0;
}

// Refuses, with RuntimeError, a call made from inside this reader's own
// source callback; true when the call may go on.
bool check_caller(ReaderObject* self) {
    if (!in_source_callback(self)) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "re-entrant call: a file object's read used the quarvel stream reading it");
    return false;
}

PyObject* reader_check_caller(PyObject* obj, PyObject*) {
    if (!check_caller(as_reader(obj))) return nullptr;
    Py_RETURN_NONE;
}

// readinto(buffer) -> int: fills buffer with decoded bytes, fewer only at
// the end of the stream or before a fault (raised on the next call).
PyObject* reader_readinto(PyObject* obj, PyObject* arg) {
    auto* self = as_reader(obj);
    if (!self->lock.lock) return closed_error();
    if (!check_caller(self)) return nullptr;
    Buffer out;
    if (!out.get(arg, PyBUF_WRITABLE)) return nullptr;
    char* p = static_cast<char*>(out.writable());
    size_t capacity = out.size(), pos = 0;
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    bool closed = false;
    if (!run_locked(self->lock, [&] {
            if (!self->reader) {
                closed = true;
                return;
            }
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
        }))
        return nullptr;
    if (closed) return closed_error();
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
    auto* self = as_reader(obj);
    if (!self->lock.lock) Py_RETURN_NONE;
    if (!check_caller(self)) return nullptr;
    if (!run_locked(self->lock, [&] {
            if (self->reader) reader_free(self);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* reader_get_closed(PyObject* obj, void*) {
    return PyBool_FromLong(as_reader(obj)->reader == nullptr);
}

PyMethodDef reader_methods[] = {
    {"readinto", reader_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\nDecoded bytes into buffer; 0 at the end of the stream."},
    {"check_caller", reader_check_caller, METH_NOARGS,
     "check_caller($self, /)\n--\n\nRuntimeError when called from this reader's own source."},
    {"close", reader_close, METH_NOARGS,
     "close($self, /)\n--\n\nRelease the reader (and a file it opened) without waiting for a "
     "read."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef reader_getset[] = {{"closed", reader_get_closed, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyTypeObject ReaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool ready_reader_type() {
    ReaderType.tp_name = "quarvel._quarvel.Reader";
    ReaderType.tp_basicsize = sizeof(ReaderObject);
    ReaderType.tp_flags = Py_TPFLAGS_DEFAULT;
    ReaderType.tp_doc =
        "Reader(source, threads=1, max_block=262144)\n--\n\n"
        "The decoded bytes of a frame stream from a path or a binary file object.";
    ReaderType.tp_new = reader_new;
    ReaderType.tp_init = reader_init;
    ReaderType.tp_dealloc = reader_dealloc;
    ReaderType.tp_methods = reader_methods;
    ReaderType.tp_getset = reader_getset;
    return PyType_Ready(&ReaderType) == 0;
}

}  // namespace qpy

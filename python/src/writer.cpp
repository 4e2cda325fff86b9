// Writer(target, order=0, threads=1, fopen_mode="wb"): a frame stream
// written to a path (opened with the fopen mode given) or to a binary file
// object.
//
// A writer's sink is called only inside our own calls, on their thread, so
// its context lives in the Writer object.
#include <cerrno>
#include <cstdio>
#include <new>

#include "binding.h"

namespace qpy {
namespace {

struct WriterObject {
    PyObject_HEAD
    quarvel_writer* writer;
    PythonSink* sink;  // for a file object, else null
    FILE* file;        // for a path, else null
    CallLock lock;
};

WriterObject* as_writer(PyObject* obj) { return reinterpret_cast<WriterObject*>(obj); }

PyObject* writer_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) new (&as_writer(obj)->lock) CallLock;
    return obj;
}

// The exception of a failed writer call, from the saved Python exception of
// a file object when it is why the sink failed.
PyObject* writer_failure(WriterObject* self, quarvel_status st, quarvel_fault fault) {
    if (fault.status == QUARVEL_OK) fault.status = st;
    if (fault.status == QUARVEL_WRITE_ERROR && self->sink && self->sink->error.restore())
        return nullptr;
    return raise_fault(fault);
}

// Runs fn(writer) with the GIL released and the lock held; returns result
// (a new reference, dropped on failure) or null with the exception set.
template <class Fn>
PyObject* writer_call(WriterObject* self, Fn fn, PyObject* result) {
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    bool closed = false;
    bool ran = self->lock.lock && run_locked(self->lock, [&] {
        if (!self->writer) {
            closed = true;
            return;
        }
        st = fn(self->writer);
        if (st != QUARVEL_OK) quarvel_writer_fault(self->writer, &fault);
    });
    if (ran && !closed && st == QUARVEL_OK) return result;
    Py_XDECREF(result);
    if (!self->lock.lock || closed) return closed_error();
    if (!ran) return nullptr;
    return writer_failure(self, st, fault);
}

// Finishes the stream (the bytes of a partial block become its last frame)
// and releases the writer, its file and its sink, under one hold of the
// lock so that no write slips in between. Closing twice is harmless.
PyObject* writer_close(PyObject* obj, PyObject*) {
    auto* self = as_writer(obj);
    if (!self->lock.lock) Py_RETURN_NONE;
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    int close_error = 0;
    bool was_open = false;
    if (!run_locked(self->lock, [&] {
            if (!self->writer) return;
            was_open = true;
            st = quarvel_writer_finish(self->writer);
            if (st != QUARVEL_OK) quarvel_writer_fault(self->writer, &fault);
            quarvel_writer_free(self->writer);
            self->writer = nullptr;
            if (self->file && std::fclose(self->file) != 0) close_error = errno ? errno : EIO;
            self->file = nullptr;
        }))
        return nullptr;
    if (!was_open) Py_RETURN_NONE;
    // The finish's exception wins over the close's.
    bool failed = st != QUARVEL_OK;
    if (failed) writer_failure(self, st, fault);
    if (self->sink) {
        PythonSink* sink = self->sink;
        self->sink = nullptr;
        sink->error.clear();
        Py_CLEAR(sink->file);
        delete sink;
    }
    if (failed) return nullptr;
    if (close_error) {
        errno = close_error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

// An unclosed writer going away warns, as an unclosed file does, and is
// closed: the bytes of its partial block become its last frame.
void writer_finalize(PyObject* obj) {
    auto* self = as_writer(obj);
    if (!self->writer) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyErr_ResourceWarning(obj, 1, "unclosed quarvel writer %R", obj) != 0)
        PyErr_WriteUnraisable(obj);
    PyObject* r = writer_close(obj, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(obj);
    PyErr_Restore(type, value, trace);
}

void writer_dealloc(PyObject* obj) {
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    auto* self = as_writer(obj);
    self->lock.destroy();
    self->lock.~CallLock();
    Py_TYPE(obj)->tp_free(obj);
}

int writer_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    auto* self = as_writer(obj);
    static const char* kw[] = {"target", "order", "threads", "fopen_mode", nullptr};
    PyObject *target, *order_obj = nullptr, *threads_obj = nullptr;
    const char* fopen_mode = "wb";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOs", const_cast<char**>(kw), &target,
                                     &order_obj, &threads_obj, &fopen_mode))
        return -1;
    if (self->writer || self->lock.lock) {
        PyErr_SetString(PyExc_RuntimeError, "Writer already initialised");
        return -1;
    }
    quarvel_mode mode = QUARVEL_MODE_ORDER0;
    unsigned threads = 1;
    if (order_obj && !parse_mode(order_obj, &mode)) return -1;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return -1;
    PythonSink* sink = nullptr;
    FILE* file = nullptr;
    if (PyObject_HasAttrString(target, "write")) {
        sink = new (std::nothrow) PythonSink;
        if (!sink) {
            PyErr_NoMemory();
            return -1;
        }
        Py_INCREF(target);
        sink->file = target;
    } else {
        PyObject* path = nullptr;
        if (!PyUnicode_FSConverter(target, &path)) return -1;
        file = std::fopen(PyBytes_AS_STRING(path), fopen_mode);
        Py_DECREF(path);
        if (!file) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target);
            return -1;
        }
    }
    quarvel_writer* w = nullptr;
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    st = sink ? quarvel_writer_create(&w, quarvel_sink{&PythonSink::write, sink}, mode, threads)
              : quarvel_writer_create_file(&w, file, mode, threads);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK || !self->lock.create()) {
        quarvel_writer_free(w);
        if (file) std::fclose(file);
        if (sink) {
            Py_DECREF(sink->file);
            delete sink;
        }
        return st != QUARVEL_OK ? (raise_status(st), -1) : -1;
    }
    self->writer = w;
    self->sink = sink;
    self->file = file;
    return 0;
}

PyObject* writer_write(PyObject* obj, PyObject* arg) {
    auto* self = as_writer(obj);
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    const void* p = in.data();
    size_t size = in.size();
    return writer_call(
        self, [p, size](quarvel_writer* w) { return quarvel_writer_write(w, p, size); },
        PyLong_FromSize_t(size));
}

PyObject* writer_finish(PyObject* obj, PyObject*) {
    Py_INCREF(Py_None);
    return writer_call(
        as_writer(obj), [](quarvel_writer* w) { return quarvel_writer_finish(w); }, Py_None);
}

PyObject* writer_get_closed(PyObject* obj, void*) {
    return PyBool_FromLong(as_writer(obj)->writer == nullptr);
}

PyMethodDef writer_methods[] = {
    {"write", writer_write, METH_O,
     "write($self, data, /)\n--\n\nAdd the bytes to the stream; returns their number."},
    {"finish", writer_finish, METH_NOARGS,
     "finish($self, /)\n--\n\nWrite the partial block as a frame and every frame still in "
     "flight."},
    {"close", writer_close, METH_NOARGS,
     "close($self, /)\n--\n\nFinish and release the writer (and a file it opened)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef writer_getset[] = {{"closed", writer_get_closed, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyTypeObject WriterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool ready_writer_type() {
    WriterType.tp_name = "quarvel._quarvel.Writer";
    WriterType.tp_basicsize = sizeof(WriterObject);
    WriterType.tp_flags = Py_TPFLAGS_DEFAULT;
    WriterType.tp_doc =
        "Writer(target, order=0, threads=1, fopen_mode='wb')\n--\n\n"
        "A frame stream written to a path or a binary file object.";
    WriterType.tp_new = writer_new;
    WriterType.tp_init = writer_init;
    WriterType.tp_finalize = writer_finalize;
    WriterType.tp_dealloc = writer_dealloc;
    WriterType.tp_methods = writer_methods;
    WriterType.tp_getset = writer_getset;
    return PyType_Ready(&WriterType) == 0;
}

}  // namespace qpy

// Reader(source, threads=1, max_block=262144): the decoded bytes of a frame
// stream read from a path or a binary file object.
//
// A reader's source may still be inside read after quarvel_reader_free
// returns (a read-ahead thread blocked on a pipe); its context is owned by
// the reader from creation until the release callback, which frees it and
// drops the Python references it holds.
//
// Ctrl-C: a read may block for good (a pipe whose writer sends nothing),
// inside the source on one thread or inside the library's wait for its
// read-ahead thread on several, and neither wait ends for a signal. So the
// library's reading calls run on a thread of the reader object's own (its
// call thread), and the Python thread waits for them on a semaphore, which
// a signal does interrupt: it runs the signal handlers, and when one raises
// (KeyboardInterrupt), the call is abandoned to the call thread, which
// frees the reader, lets go of the caller's buffer and ends once the call
// returns, if ever. The Python side is closed at once.
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding.h"

namespace qpy {
namespace {

// Whether the interpreter is shutting down (public from Python 3.13 on).
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A reader and its call thread. The Python side hands it one call at a
// time and waits; the call thread deletes it when it ends (told to stop
// while idle, or after a call that was abandoned).
struct Core {
    quarvel_reader* reader = nullptr;
    std::mutex m;
    std::condition_variable wake;
    bool has_call = false, done = false, abandoned = false, stopping = false;
    sem_t finished;
    // The call: a seek to seek_to when seeking, else decoded bytes into
    // out[0, capacity), pos of them placed so far; its status and fault; the
    // caller's buffer, released by the call thread when the call is
    // abandoned.
    bool seeking = false;
    uint64_t seek_to = 0;
    char* out = nullptr;
    size_t capacity = 0, pos = 0;
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
    Py_buffer view{};
    bool view_held = false;

    void run_call() {
        st = QUARVEL_OK;
        if (seeking) {
            st = quarvel_reader_seek(reader, seek_to);
            if (st != QUARVEL_OK) quarvel_reader_fault(reader, &fault);
            return;
        }
        while (pos < capacity) {
            size_t got = 0;
            st = quarvel_reader_read_full(reader, out + pos, capacity - pos, &got);
            if (st != QUARVEL_OK) {
                quarvel_reader_fault(reader, &fault);
                return;
            }
            if (got == 0) return;
            pos += got;
        }
    }

    void loop() {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            wake.wait(l, [this] { return has_call || stopping; });
            if (!has_call) break;
            has_call = false;
            l.unlock();
            run_call();
            l.lock();
            if (abandoned) break;
            done = true;
            sem_post(&finished);
        }
        const bool left = abandoned;
        l.unlock();
        // The interpreter may be gone by the time an abandoned call returns;
        // then nothing of Python's is touched (the process is ending).
        if (left && !finalizing()) {
            quarvel_reader_free(reader);
            if (view_held) {
                PyGILState_STATE gil = PyGILState_Ensure();
                PyBuffer_Release(&view);
                PyGILState_Release(gil);
            }
        }
        sem_destroy(&finished);
        delete this;
    }

    // A core with its thread running; null with the exception set.
    static Core* start(quarvel_reader* r) {
        auto* c = new (std::nothrow) Core;
        if (!c) {
            PyErr_NoMemory();
            return nullptr;
        }
        c->reader = r;
        sem_init(&c->finished, 0, 0);
        try {
            std::thread(&Core::loop, c).detach();
        } catch (...) {
            sem_destroy(&c->finished);
            delete c;
            PyErr_SetString(PyExc_RuntimeError, "cannot start the reader's call thread");
            return nullptr;
        }
        return c;
    }

    // Ends the thread, which deletes the core; the reader must be freed or
    // handed over first. Called with no call in progress.
    void stop() {
        std::lock_guard<std::mutex> g(m);
        stopping = true;
        wake.notify_one();
    }

    // Runs the call set up in out, capacity and pos on the call thread and
    // waits for it, with the GIL released (taken back only to run signal
    // handlers). False, with the handler's exception set, when a handler
    // raised: the call was then abandoned (*kept false: the core is the
    // call thread's now) or had just finished (*kept true).
    bool call(bool* kept) {
        {
            std::lock_guard<std::mutex> g(m);
            has_call = true;
            done = false;
            wake.notify_one();
        }
        bool raised = false;
        *kept = true;
        while (sem_wait(&finished) != 0) {
            if (errno != EINTR) continue;
            PyGILState_STATE gil = PyGILState_Ensure();
            bool handler_raised = PyErr_CheckSignals() != 0;
            PyGILState_Release(gil);
            if (!handler_raised) continue;
            raised = true;
            std::lock_guard<std::mutex> g(m);
            if (!done) {
                abandoned = true;
                *kept = false;
                return false;
            }
            // Finished as the signal came: its post is there to take.
        }
        return !raised;
    }
};


struct ReaderObject {
    PyObject_HEAD
    Core* core;            // null once closed
    PythonSource* source;  // for a file object until the reader is freed, else null
    bool random;           // over a random source: it can seek
    CallLock lock;
};

ReaderObject* as_reader(PyObject* obj) { return reinterpret_cast<ReaderObject*>(obj); }

PyObject* reader_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) new (&as_reader(obj)->lock) CallLock;
    return obj;
}

// Frees the reader and stops its call thread; called with the lock held (or
// from dealloc), no call in progress, and the GIL released. After this the
// reader's read-ahead thread may still release the source.
void reader_free(ReaderObject* self) {
    quarvel_reader_free(self->core->reader);
    self->core->reader = nullptr;
    self->core->stop();
    self->core = nullptr;
    self->source = nullptr;
}

void reader_dealloc(PyObject* obj) {
    auto* self = as_reader(obj);
    if (self->core) {
        Py_BEGIN_ALLOW_THREADS
        reader_free(self);
        Py_END_ALLOW_THREADS
    }
    self->lock.destroy();
    self->lock.~CallLock();
    Py_TYPE(obj)->tp_free(obj);
}

// What a reader reads: a random source when the file can seek (a regular
// file at a path, a file object whose seekable() says so, read from where
// it stands), else a plain one.
struct Made {
    bool random = false;
    quarvel_source plain{};
    quarvel_random_source at{};
    PythonSource* py = nullptr;  // for a file object
    void release() {
        if (random)
            at.release(at.context);
        else
            plain.release(plain.context);
    }
};

// Whether a file object can seek, with its position: false (no exception)
// when it cannot say.
bool file_position(PyObject* file, long long* position) {
    PyObject* r = PyObject_CallMethod(file, "seekable", nullptr);
    int seekable = r ? PyObject_IsTrue(r) : 0;
    Py_XDECREF(r);
    PyObject* pos = seekable > 0 ? PyObject_CallMethod(file, "tell", nullptr) : nullptr;
    *position = pos ? PyLong_AsLongLong(pos) : -1;
    Py_XDECREF(pos);
    PyErr_Clear();
    return *position >= 0;
}

bool make_source(PyObject* source, const void* owner, Made* made) {
    if (PyObject_HasAttrString(source, "readinto") || PyObject_HasAttrString(source, "read")) {
        PythonSource* s = PythonSource::make(source, owner);
        if (!s) return false;
        made->py = s;
        made->random = file_position(source, &s->base);
        if (made->random)
            made->at = quarvel_random_source{&PythonSource::read_at, &PythonSource::release, s};
        else
            made->plain = quarvel_source{&PythonSource::read, &PythonSource::release, s};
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
    // A directory opens for reading but cannot be read: refused here, as
    // the built-in open() refuses it, not at the first read.
    struct stat info;
    const bool known = fstat(f, &info) == 0;
    if (known && S_ISDIR(info.st_mode)) {
        ::close(f);
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
        return false;
    }
    // Closed on release: a descriptor read ahead on the reader's thread
    // must stay open until that thread is done with it. Only a regular
    // file is read at offsets (a pipe or a device reads as it comes).
    made->random = known && S_ISREG(info.st_mode);
    quarvel_status st = made->random ? quarvel_random_source_fd(f, QUARVEL_FD_CLOSE, &made->at)
                                     : quarvel_source_fd(f, QUARVEL_FD_CLOSE, nullptr, nullptr,
                                                         &made->plain);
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
    if (self->core || self->lock.lock) {
        PyErr_SetString(PyExc_RuntimeError, "Reader already initialised");
        return -1;
    }
    unsigned threads = 1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (threads_obj && !parse_threads(threads_obj, &threads)) return -1;
    if (max_obj && !parse_max_block(max_obj, &max_block)) return -1;
    if (!self->lock.create()) return -1;
    Made made;
    if (!make_source(source, self, &made)) return -1;
    quarvel_reader* r = nullptr;
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    // The index is built by the reader at its first seek: reading from the
    // start needs none.
    st = made.random ? quarvel_reader_create_random(&r, made.at, nullptr, threads, max_block)
                     : quarvel_reader_create(&r, made.plain, threads, max_block);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        // Not created: the source was not taken, so it is ours to release.
        made.release();
        raise_status(st);
        return -1;
    }
    Core* core = Core::start(r);
    if (!core) {
        Py_BEGIN_ALLOW_THREADS
        quarvel_reader_free(r);
        Py_END_ALLOW_THREADS
        return -1;
    }
    self->core = core;
    self->source = made.py;
    self->random = made.random;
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

// The exception of a failed call: the file object's own when it is why the
// source failed.
PyObject* reader_failure(ReaderObject* self, quarvel_status st, quarvel_fault fault) {
    if (fault.status == QUARVEL_OK) fault.status = st;
    if (fault.status == QUARVEL_READ_ERROR && self->source && self->source->error.restore())
        return nullptr;
    return raise_fault(fault);
}

// What one call on the reader's thread came to.
struct Outcome {
    bool ran = false;       // false: an exception is set (the lock's wait, or a signal's)
    bool closed = false;    // the reader was closed before the call
    size_t pos = 0;         // bytes delivered
    quarvel_status st = QUARVEL_OK;
    quarvel_fault fault{};
};

// Runs the call that prepare(core) sets up on the reader's thread, under
// the reader's lock. A call abandoned to a signal keeps the core, which
// its thread then frees (abandoned() lets go of what the caller lent it);
// one interrupted as it finished closes the stream, as its result is lost
// with the exception.
template <class Prepare, class Abandoned>
Outcome call_reader(ReaderObject* self, Prepare prepare, Abandoned abandoned) {
    Outcome o;
    bool finished = false, kept = true;
    if (!run_locked(self->lock, [&] {
            Core* c = self->core;
            if (!c) {
                o.closed = true;
                return;
            }
            prepare(c);
            finished = c->call(&kept);
            if (!kept) {
                abandoned();
                self->core = nullptr;
                self->source = nullptr;
                return;
            }
            o.pos = c->pos;
            o.st = c->st;
            o.fault = c->fault;
            if (!finished) reader_free(self);
        }))
        return o;
    o.ran = o.closed || finished;
    return o;
}

// readinto(buffer) -> int: fills buffer with decoded bytes, fewer only at
// the end of the stream or before a fault (raised on the next call).
PyObject* reader_readinto(PyObject* obj, PyObject* arg) {
    auto* self = as_reader(obj);
    if (!self->lock.lock) return closed_error();
    if (!check_caller(self)) return nullptr;
    Buffer out;
    if (!out.get(arg, PyBUF_WRITABLE)) return nullptr;
    const Outcome o = call_reader(
        self,
        [&](Core* c) {
            c->seeking = false;
            c->out = static_cast<char*>(out.writable());
            c->capacity = out.size();
            c->pos = 0;
            // The call thread's to release, should the call be abandoned
            // (and only then: set before the call, read by it after).
            c->view = out.view;
            c->view_held = true;
        },
        [&] { out.held = false; });
    if (o.closed) return closed_error();
    if (!o.ran) return nullptr;  // the signal handler's exception
    // Bytes delivered before a fault are returned first; the reader returns
    // the same fault again on the next call.
    if (o.st != QUARVEL_OK && o.pos == 0) return reader_failure(self, o.st, o.fault);
    return PyLong_FromSize_t(o.pos);
}

// seek(offset): the next byte read is decoded byte offset (the end of the
// stream when it is at or past it), decoding only the frames from the one
// that holds it; the frame index is read at the first seek.
PyObject* reader_seek(PyObject* obj, PyObject* arg) {
    auto* self = as_reader(obj);
    if (!self->lock.lock) return closed_error();
    if (!check_caller(self)) return nullptr;
    if (!self->random) {
        PyErr_SetString(PyExc_OSError,
                        "the stream's file cannot seek");
        return nullptr;
    }
    size_t offset;
    if (!parse_size(arg, "offset", 0, &offset)) return nullptr;
    const Outcome o = call_reader(
        self,
        [&](Core* c) {
            c->seeking = true;
            c->seek_to = offset;
            c->view_held = false;
        },
        [] {});
    if (o.closed) return closed_error();
    if (!o.ran) return nullptr;
    if (o.st != QUARVEL_OK) return reader_failure(self, o.st, o.fault);
    Py_RETURN_NONE;
}

// tell() -> int: the decoded offset of the next byte read.
PyObject* reader_tell(PyObject* obj, PyObject*) {
    auto* self = as_reader(obj);
    if (!self->lock.lock) return closed_error();
    uint64_t at = 0;
    bool closed = false;
    if (!run_locked(self->lock, [&] {
            if (self->core)
                at = quarvel_reader_tell(self->core->reader);
            else
                closed = true;
        }))
        return nullptr;
    if (closed) return closed_error();
    return PyLong_FromUnsignedLongLong(at);
}

PyObject* reader_close(PyObject* obj, PyObject*) {
    auto* self = as_reader(obj);
    if (!self->lock.lock) Py_RETURN_NONE;
    if (!check_caller(self)) return nullptr;
    if (!run_locked(self->lock, [&] {
            if (self->core) reader_free(self);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* reader_get_closed(PyObject* obj, void*) {
    return PyBool_FromLong(as_reader(obj)->core == nullptr);
}

PyObject* reader_get_seekable(PyObject* obj, void*) {
    return PyBool_FromLong(as_reader(obj)->random);
}

PyMethodDef reader_methods[] = {
    {"readinto", reader_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\nDecoded bytes into buffer; 0 at the end of the stream."},
    {"seek", reader_seek, METH_O,
     "seek($self, offset, /)\n--\n\nThe next byte read is decoded byte offset (at most the "
     "end)."},
    {"tell", reader_tell, METH_NOARGS,
     "tell($self, /)\n--\n\nThe decoded offset of the next byte read."},
    {"check_caller", reader_check_caller, METH_NOARGS,
     "check_caller($self, /)\n--\n\nRuntimeError when called from this reader's own source."},
    {"close", reader_close, METH_NOARGS,
     "close($self, /)\n--\n\nRelease the reader (and a file it opened) without waiting for a "
     "read."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef reader_getset[] = {{"closed", reader_get_closed, nullptr, nullptr, nullptr},
                               {"seekable", reader_get_seekable, nullptr, nullptr, nullptr},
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

// The pieces of quarvel._quarvel that its files share: arguments, errors,
// buffers, the lock of a stream object and the callbacks into Python.
//
// Every codec call and every wait on the stream's worker threads runs with
// the GIL released. Callbacks into Python file objects take it back with
// PyGILState_Ensure, whichever thread calls them (a reader on several
// threads reads ahead on a thread of its own).
#ifndef QUARVEL_PYTHON_BINDING_H
#define QUARVEL_PYTHON_BINDING_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "quarvel.h"

namespace qpy {

// ---- Arguments (args.cpp) ----------------------------------------------------

// The order of one block: 0 or 1 exactly (the C functions take any non-zero
// order as 1; in Python a stray 2 is more likely a mistake than a choice).
bool parse_block_order(PyObject* obj, int* order);
// The mode of a stream: 0, 1 or "best".
bool parse_mode(PyObject* obj, quarvel_mode* mode);
// A byte count of min_value or more; counts above SIZE_MAX give SIZE_MAX.
bool parse_size(PyObject* obj, const char* name, size_t min_value, size_t* size);
// A thread count: 0 (one per processor) or more, at most the library's largest.
bool parse_threads(PyObject* obj, unsigned* threads);
// A stream's block limit: 0 (QUARVEL_DEFAULT_MAX_BLOCK, as in C) or more;
// *max_block receives the limit itself, never 0.
bool parse_max_block(PyObject* obj, size_t* max_block);

// ---- Errors (errors.cpp) -----------------------------------------------------

extern PyObject* g_error;  // quarvel.Error, a subclass of ValueError

// Raises the Python exception of a stream fault: MemoryError, OSError (errno
// from the callback or the file), RuntimeError when threads cannot start,
// ValueError for an invalid argument, quarvel.Error for the stream's own
// faults. Returns null for the caller to return.
PyObject* raise_fault(const quarvel_fault& fault);
// The same for a bare status, a call that has no fault record to give.
PyObject* raise_status(quarvel_status status);
// Raises the exception of a failed block call (no frame, no offset): size
// and expected are the figures of QUARVEL_BLOCK_TOO_LARGE.
PyObject* raise_block_status(quarvel_status status, uint64_t size = 0, uint64_t expected = 0);
// A new quarvel.Error for a fault (not raised); has_frame false for a block.
PyObject* new_error(const quarvel_fault& fault, bool has_frame);
// quarvel.FaultKind, the IntEnum of Error.kind, made by make_fault_kind
// from the library's kind names (a new reference, or null with an
// exception set).
extern PyObject* g_fault_kind;
PyObject* make_fault_kind();
PyObject* closed_error();  // ValueError("I/O operation on closed file"); returns null

// ---- Buffers and callbacks (buffers.cpp) ---------------------------------------

// A contiguous buffer of the caller's object, held (so neither moved nor
// resized) until the guard goes.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    bool get(PyObject* obj, int flags);
    const void* data() const { return view.buf; }
    void* writable() const { return view.buf; }
    size_t size() const { return static_cast<size_t>(view.len); }
    void release();
    ~Buffer() { release(); }
};

// Keeps an exception raised inside a callback, the first one only, for the
// call that returns to Python to raise again. Touched with the GIL held.
struct SavedError {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    void save();     // takes the pending exception (drops it when one is kept)
    bool restore();  // raises the kept one; false when there is none
    void clear();
};

// A Python file object's write(), called until every byte is taken. Python
// code is never given a view of the library's memory (a view kept past the
// call would reach freed frames): each piece goes out as a bytes object.
struct PythonSink {
    PyObject* file = nullptr;  // a strong reference
    SavedError error;
    static int write(void* context, const void* bytes, size_t n);
};

// A Python file object's readinto() (or read() where it has none). The
// memory lent to readinto is a bytearray of ours, copied from after the
// call, for the same reason; one that the callee kept a view of is left to
// it and a new one made.
//
// read_at makes it a random source of a seekable file object: seek(base +
// offset), then a read as above.
struct PythonSource {
    PyObject* file = nullptr;  // a strong reference, dropped on release
    PyObject* scratch = nullptr;
    bool has_readinto = false;
    const void* owner = nullptr;  // names the stream reading it; never dereferenced
    long long base = 0;           // read_at: the file position of offset 0
    std::mutex seeking;           // read_at: a seek and its read, one pair at a time
    SavedError error;
    // A source of file (a new reference taken); null with MemoryError set.
    static PythonSource* make(PyObject* file, const void* owner);
    static int read(void* context, void* out, size_t capacity, size_t* got);
    static int read_at(void* context, uint64_t offset, void* out, size_t capacity, size_t* got);
    static void release(void* context);
};

// Whether this thread is inside a callback of the source whose owner is
// owner: a reader's read-ahead thread calling the file object, which calls
// the reader again, would wait for the read it is part of.
bool in_source_callback(const void* owner);

// ---- The lock of a stream object (buffers.cpp) ---------------------------------

// One thread at a time works on a writer or reader; a lock keeps a close
// from freeing it under a call running on another thread. It is only ever
// waited for without the GIL (a holder may need the GIL to call a file
// object), and a thread that already holds it (a file object's callback
// calling back into its own stream) is refused with RuntimeError instead of
// waiting for itself.
struct CallLock {
    PyThread_type_lock lock = nullptr;
    std::atomic<unsigned long> owner{0};
    bool create();  // false with MemoryError set
    void destroy();
};

// Runs fn() with the GIL released and the lock held; false, with
// RuntimeError set, when this thread holds the lock already.
template <class Fn>
bool run_locked(CallLock& l, Fn fn) {
    const unsigned long me = PyThread_get_thread_ident();
    if (l.owner.load(std::memory_order_relaxed) == me) {
        PyErr_SetString(PyExc_RuntimeError,
                        "re-entrant call: a file object's callback used the quarvel stream "
                        "that called it");
        return false;
    }
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(l.lock, WAIT_LOCK);
    l.owner.store(me, std::memory_order_relaxed);
    fn();
    l.owner.store(0, std::memory_order_relaxed);
    PyThread_release_lock(l.lock);
    Py_END_ALLOW_THREADS
    return true;
}

// ---- Functions and types of the module ----------------------------------------

PyObject* compress_block(PyObject*, PyObject* args, PyObject* kwargs);    // blocks.cpp
PyObject* decompress_block(PyObject*, PyObject* args, PyObject* kwargs);  // blocks.cpp
PyObject* block_raw_length(PyObject*, PyObject* arg);                     // blocks.cpp
PyObject* compress(PyObject*, PyObject* args, PyObject* kwargs);          // streams.cpp
PyObject* decompress(PyObject*, PyObject* args, PyObject* kwargs);        // streams.cpp
PyObject* decompressed_size(PyObject*, PyObject* arg);                    // streams.cpp
PyObject* fault_error(PyObject*, PyObject* args, PyObject* kwargs);       // errors.cpp
PyObject* frame_index(PyObject*, PyObject* args);                         // index.cpp
extern PyTypeObject WriterType;                                           // writer.cpp
extern PyTypeObject ReaderType;                                           // reader.cpp
extern PyTypeObject UnpackerType;                                         // unpacker.cpp
bool ready_writer_type();
bool ready_reader_type();
bool ready_unpacker_type();

}  // namespace qpy

#endif

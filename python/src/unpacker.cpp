// Unpacker(max_block): the library's push decoder, for Decompressor. The
// frames, their checks and their faults are all the library's: this file
// only hands it the caller's bytes and gathers the blocks it gives out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "binding.h"

namespace qpy {
namespace {

// The blocks of one call, gathered without the GIL in memory of the
// object's own, kept from call to call up to kKeepScratch bytes, and then
// copied once into a bytes object of their exact size. A bytes object
// grown as blocks come and then cut to size would be fresh memory at every
// call, each page of it faulted in anew: slower than the copy.
struct Scratch {
    static constexpr size_t kKeepScratch = size_t{8} << 20;
    unsigned char* bytes = nullptr;
    size_t size = 0, capacity = 0;
    // Appends n bytes; false when memory runs out.
    bool append(const void* p, size_t n) {
        if (n > capacity - size) {
            if (n > SIZE_MAX / 2 - size) return false;
            size_t want = capacity < QUARVEL_FRAME_BLOCK_SIZE ? QUARVEL_FRAME_BLOCK_SIZE : capacity * 2;
            if (want < size + n) want = size + n;
            void* grown = std::realloc(bytes, want);
            if (!grown) return false;
            bytes = static_cast<unsigned char*>(grown);
            capacity = want;
        }
        std::memcpy(bytes + size, p, n);
        size += n;
        return true;
    }
    // Empties it for the next call, its memory kept only when not large.
    void reset() {
        size = 0;
        if (capacity > kKeepScratch) release();
    }
    void release() {
        std::free(bytes);
        bytes = nullptr;
        size = capacity = 0;
    }
};

struct UnpackerObject {
    PyObject_HEAD
    quarvel_unpacker* unpacker;
    bool ended;  // finish() found the stream whole: no byte may follow
    Scratch scratch;
    CallLock lock;
};

UnpackerObject* as_unpacker(PyObject* obj) { return reinterpret_cast<UnpackerObject*>(obj); }

PyObject* unpacker_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) {
        new (&as_unpacker(obj)->scratch) Scratch;
        new (&as_unpacker(obj)->lock) CallLock;
    }
    return obj;
}

int unpacker_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"max_block", nullptr};
    auto* self = as_unpacker(obj);
    PyObject* max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(kw), &max_obj))
        return -1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (max_obj && !parse_max_block(max_obj, &max_block)) return -1;
    if (self->unpacker) {
        PyErr_SetString(PyExc_RuntimeError, "Unpacker already initialised");
        return -1;
    }
    if (!self->lock.lock && !self->lock.create()) return -1;
    quarvel_status st = quarvel_unpacker_create(&self->unpacker, max_block);
    if (st != QUARVEL_OK) {
        raise_status(st);
        return -1;
    }
    return 0;
}

void unpacker_dealloc(PyObject* obj) {
    auto* self = as_unpacker(obj);
    quarvel_unpacker_free(self->unpacker);
    self->unpacker = nullptr;
    self->scratch.release();
    self->lock.destroy();
    self->lock.~CallLock();
    Py_TYPE(obj)->tp_free(obj);
}

// The Python exception of the unpacker's fault.
PyObject* unpacker_failure(UnpackerObject* self, quarvel_status st) {
    quarvel_fault fault{};
    quarvel_unpacker_fault(self->unpacker, &fault);
    if (fault.status == QUARVEL_OK) fault.status = st;
    return raise_fault(fault);
}

// decompress(data) -> bytes: every block whose frame data completes.
PyObject* unpacker_decompress(PyObject* obj, PyObject* arg) {
    auto* self = as_unpacker(obj);
    if (!self->unpacker) return closed_error();
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    if (self->ended && in.size() > 0) {
        PyErr_SetString(PyExc_ValueError, "the stream ended at flush(): no bytes may follow");
        return nullptr;
    }
    quarvel_status st = QUARVEL_OK;
    bool out_of_memory = false;
    const void* single = nullptr;  // the call's only block, when it ends the piece
    size_t single_size = 0;
    Scratch& gathered = self->scratch;
    PyObject* out = nullptr;
    // The blocks are made into bytes under the lock, with the GIL taken
    // back for it, so that no other thread's call can overwrite the block
    // or the scratch memory first.
    auto gather = [&] {
        const auto* p = static_cast<const unsigned char*>(in.data());
        size_t at = 0;
        for (;;) {
            size_t taken = 0, size = 0;
            const void* block = nullptr;
            st = quarvel_unpacker_next(self->unpacker, p + at, in.size() - at, &taken, &block, &size);
            if (st != QUARVEL_OK || block == nullptr) return;
            at += taken;
            // A block is good until the next call on the unpacker: one that
            // ends the piece is the last of the call, and goes into the bytes
            // object from where it lies when it is the only one.
            if (at == in.size() && gathered.size == 0) {
                single = block;
                single_size = size;
                return;
            }
            if (!gathered.append(block, size)) {
                out_of_memory = true;
                return;
            }
        }
    };
    bool ran = run_locked(self->lock, [&] {
        gather();
        if (out_of_memory || st != QUARVEL_OK) {
            gathered.reset();
            return;
        }
        const char* bytes = single ? static_cast<const char*>(single)
                                   : reinterpret_cast<const char*>(gathered.bytes);
        const size_t n = single ? single_size : gathered.size;
        PyGILState_STATE gil = PyGILState_Ensure();
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX))
            PyErr_NoMemory();
        else
            out = PyBytes_FromStringAndSize(n ? bytes : nullptr, static_cast<Py_ssize_t>(n));
        // An error stays set for the call to raise once the GIL is back.
        PyGILState_Release(gil);
        gathered.reset();
    });
    if (!ran) return nullptr;  // the lock refused the call: its error is set
    if (out_of_memory) return PyErr_NoMemory();
    if (st != QUARVEL_OK) return unpacker_failure(self, st);
    return out;
}

// finish() -> None: the stream ends here; Error when it ends inside a frame
// (or had a fault already).
PyObject* unpacker_finish(PyObject* obj, PyObject*) {
    auto* self = as_unpacker(obj);
    if (!self->unpacker) return closed_error();
    quarvel_status st = QUARVEL_OK;
    if (!run_locked(self->lock, [&] { st = quarvel_unpacker_finish(self->unpacker); })) return nullptr;
    if (st != QUARVEL_OK) return unpacker_failure(self, st);
    self->ended = true;
    Py_RETURN_NONE;
}

PyMethodDef unpacker_methods[] = {
    {"decompress", unpacker_decompress, METH_O,
     "decompress($self, data, /)\n--\n\nThe blocks of every frame data completes, as one bytes."},
    {"finish", unpacker_finish, METH_NOARGS,
     "finish($self, /)\n--\n\nThe stream ends here: Error when it ends inside a frame."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject UnpackerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool ready_unpacker_type() {
    UnpackerType.tp_name = "quarvel._quarvel.Unpacker";
    UnpackerType.tp_basicsize = sizeof(UnpackerObject);
    UnpackerType.tp_flags = Py_TPFLAGS_DEFAULT;
    UnpackerType.tp_doc =
        "Unpacker(max_block=262144)\n--\n\n"
        "The library's push decoder: a frame stream handed over in pieces.";
    UnpackerType.tp_new = unpacker_new;
    UnpackerType.tp_init = unpacker_init;
    UnpackerType.tp_dealloc = unpacker_dealloc;
    UnpackerType.tp_methods = unpacker_methods;
    return PyType_Ready(&UnpackerType) == 0;
}

}  // namespace qpy

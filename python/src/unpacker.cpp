// Unpacker(max_block): the library's push decoder, for Decompressor. The
// frames, their checks and their faults are all the library's: this file
// only hands it the caller's bytes and gathers the blocks it gives out.
#include <cstring>
#include <new>

#include "binding.h"

namespace qpy {
namespace {

struct UnpackerObject {
    PyObject_HEAD
    quarvel_unpacker* unpacker;
    bool ended;  // finish() found the stream whole: no byte may follow
    CallLock lock;
};

UnpackerObject* as_unpacker(PyObject* obj) { return reinterpret_cast<UnpackerObject*>(obj); }

PyObject* unpacker_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) new (&as_unpacker(obj)->lock) CallLock;
    return obj;
}

int unpacker_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"max_block", nullptr};
    auto* self = as_unpacker(obj);
    PyObject* max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(kw), &max_obj))
        return -1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    if (max_obj && !parse_size(max_obj, "max_block", 1, &max_block)) return -1;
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

// The decoded bytes go straight into one bytes object, grown (with the GIL
// taken back) when the blocks outrun it, so each block is copied once.
struct Output {
    PyObject* out = nullptr;
    size_t size = 0, capacity = 0;
    bool out_of_memory = false;
    // Appends n bytes; false when memory runs out (out is then null).
    bool append(const void* bytes, size_t n) {
        if (n > capacity - size) {
            const size_t largest = static_cast<size_t>(PY_SSIZE_T_MAX);
            if (n > largest - size) {
                out_of_memory = true;
                return false;
            }
            size_t want = capacity > largest / 2 ? largest : capacity * 2;
            if (want < size + n) want = size + n;
            PyGILState_STATE gil = PyGILState_Ensure();
            bool grown = _PyBytes_Resize(&out, static_cast<Py_ssize_t>(want)) == 0;
            if (!grown) PyErr_Clear();  // out is null now
            PyGILState_Release(gil);
            if (!grown) {
                out_of_memory = true;
                return false;
            }
            capacity = want;
        }
        std::memcpy(PyBytes_AS_STRING(out) + size, bytes, n);
        size += n;
        return true;
    }
};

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
    // Room for one block to begin with: a chunk of a frame or so is the
    // common call, and more grows the object in place.
    Output o;
    o.capacity = QUARVEL_FRAME_BLOCK_SIZE;
    o.out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(o.capacity));
    if (!o.out) return nullptr;
    quarvel_status st = QUARVEL_OK;
    bool ran = run_locked(self->lock, [&] {
        const auto* p = static_cast<const unsigned char*>(in.data());
        size_t at = 0;
        for (;;) {
            size_t taken = 0, size = 0;
            const void* block = nullptr;
            st = quarvel_unpacker_next(self->unpacker, p + at, in.size() - at, &taken, &block, &size);
            if (st != QUARVEL_OK || block == nullptr) return;
            at += taken;
            if (!o.append(block, size)) return;
        }
    });
    if (!ran) {
        Py_XDECREF(o.out);
        return nullptr;
    }
    if (o.out_of_memory) return PyErr_NoMemory();
    if (st != QUARVEL_OK) {
        Py_DECREF(o.out);
        return unpacker_failure(self, st);
    }
    if (o.size == 0) {
        Py_DECREF(o.out);
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    if (_PyBytes_Resize(&o.out, static_cast<Py_ssize_t>(o.size)) != 0) return nullptr;
    return o.out;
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

// One block at a time, no frame: quarvel_compress and quarvel_decompress
// over Python buffers, and the block's recorded length.
#include "binding.h"

namespace qpy {

// Compresses straight into a new bytes object of the worst-case size, then cuts it to the length
// written, so the result is never copied from a buffer of ours.
PyObject* compress_block(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"data", "order", nullptr};
    PyObject *data, *order_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kw), &data,
                                     &order_obj))
        return nullptr;
    int order = 0;
    if (order_obj && !parse_block_order(order_obj, &order)) return nullptr;
    // The guard keeps the caller's memory in place while the GIL is released, and lets go of it on
    // every return.
    Buffer in;
    if (!in.get(data, PyBUF_SIMPLE)) return nullptr;
    size_t cap = quarvel_compress_bound(in.size(), order);
    // A bound of 0 means the input is too large for a block, so it is an error and not an empty
    // result.
    if (cap == 0) return raise_block_status(QUARVEL_INPUT_TOO_LARGE, in.size());
    // A null source leaves the bytes unset. Writing into them is allowed only because no other
    // code has seen the object yet.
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
    // On failure _PyBytes_Resize has already freed the object, set out to null and raised
    // MemoryError, so no Py_DECREF belongs here.
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(len)) != 0) return nullptr;
    return out;
}

PyObject* decompress_block(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"block", "order", "max_length", nullptr};
    PyObject *data, *order_obj = nullptr, *max_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(kw), &data,
                                     &order_obj, &max_obj))
        return nullptr;
    int order = 0;
    if (order_obj && !parse_block_order(order_obj, &order)) return nullptr;
    // Stands when the caller gives no max_length. With max_length=10, a block that records 11 is
    // refused below with size 11 and expected 10; one that records 10 goes on.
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
    // The check above keeps raw within PY_SSIZE_T_MAX, so this cast cannot turn negative.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(raw));
    if (!out) return nullptr;
    size_t got = 0;
    Py_BEGIN_ALLOW_THREADS
    st = quarvel_decompress(in.data(), in.size(), PyBytes_AS_STRING(out), raw, &got, order);
    Py_END_ALLOW_THREADS
    if (st != QUARVEL_OK) {
        // Drops the only reference, so partly written output never reaches Python.
        Py_DECREF(out);
        return raise_block_status(st);
    }
    return out;
}

// block_raw_length(block) -> int: the length the block records.
PyObject* block_raw_length(PyObject*, PyObject* arg) {
    Buffer in;
    if (!in.get(arg, PyBUF_SIMPLE)) return nullptr;
    size_t raw = 0;
    quarvel_status st = quarvel_block_raw_length(in.data(), in.size(), &raw);
    if (st != QUARVEL_OK) return raise_block_status(st);
    // The same figure decompress_block holds against max_length, so a caller can use it to choose
    // that limit.
    return PyLong_FromSize_t(raw);
}

}  // namespace qpy

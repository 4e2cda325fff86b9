// quarvel._quarvel: the CPython extension under the quarvel package, a
// translation of the C API of quarvel.h. This file holds the module's table
// and its constants; each concern has a file of its own (binding.h).
#include "binding.h"

namespace qpy {
namespace {

// Exposes the extension to Python: the interpreter calls the init function at import, which
// readies the three stream types, builds the exception and the fault-kind enum, and fills the
// module with them and the library's constants. Calls made later go through the method table to
// functions that mostly live elsewhere; only the version and thread-count queries are answered
// here. The exception and the enum are also kept in globals that the error-raising code reads, so
// both must exist before a stream fault can be reported. A failing step in the init function
// returns null, which makes the import fail.
PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(quarvel_version_string()); }

// parse_threads sets the exception when it refuses the argument, so null is passed straight on.
// The count returned is the library's answer for the parsed value, so a 0 is resolved there and
// not here.
PyObject* thread_count(PyObject*, PyObject* arg) {
    unsigned threads;
    if (!parse_threads(arg, &threads)) return nullptr;
    return PyLong_FromUnsignedLong(quarvel_thread_count(threads));
}

// A METH_KEYWORDS function takes three arguments, but the table's field is typed for two. The
// interpreter picks the call's real shape from the flags, so an entry wrapped in this must also
// carry METH_KEYWORDS. Fn is not checked against that shape: a function with another signature
// would compile and be called wrongly.
template <class Fn>
PyCFunction with_keywords(Fn* fn) {
    // The step through void (*)(void) is the usual way to keep compilers from warning about a cast
    // between incompatible function types.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

// The docstrings start with the signature in the form inspect.signature and
// help() read.
PyMethodDef module_methods[] = {
    {"compress", with_keywords(compress), METH_VARARGS | METH_KEYWORDS,
     "compress($module, /, data, order=0, threads=1, planes=1)\n--\n\n"
     "The frame stream of data, byte for byte what `quarvel -o ORDER` (or `-a` for\n"
     "order=\"best\") writes. order is 0, 1 or \"best\" (each block at both orders,\n"
     "the smaller frame kept). threads blocks are coded at once (0: one thread per\n"
     "processor); the bytes are the same for any number. planes=N (N the element\n"
     "size of typed data, up to 255) splits data into N byte planes, each starting\n"
     "frames of its own: an ordinary stream of the planes' bytes, which\n"
     "decompress() with the same planes gives back in element order."},
    {"decompress", with_keywords(decompress), METH_VARARGS | METH_KEYWORDS,
     "decompress($module, /, data, threads=1, max_block=262144, planes=1, out=None)\n--\n\n"
     "The bytes of a frame stream. A frame whose block records more than max_block\n"
     "bytes (0: the default, 262144) is refused before anything is allocated for it. A damaged or truncated\n"
     "stream raises Error, its frame (from 1) and offset naming the first bad\n"
     "frame. planes is that of compress(): the planes' bytes are put back in\n"
     "element order. out, a writable C-contiguous buffer (bytearray, memoryview,\n"
     "numpy array), is decoded into and returned itself: its first\n"
     "decompressed_size(data) bytes are the stream's, the rest untouched; a stream\n"
     "that decodes to more than out holds raises Error (STATUS_OUTPUT_TOO_SMALL)\n"
     "before anything is written. With out or planes, max_block stays 262144."},
    {"decompressed_size", decompressed_size, METH_O,
     "decompressed_size($module, data, /)\n--\n\n"
     "The number of bytes the frame stream in data decodes to, from its frame\n"
     "headers and the length each block records (nothing is decoded): the size of\n"
     "an out for decompress(). A stream cut short, or a frame that decompress()\n"
     "refuses from its header, raises Error."},
    {"compress_block", with_keywords(compress_block), METH_VARARGS | METH_KEYWORDS,
     "compress_block($module, /, data, order=0)\n--\n\n"
     "One compressed block (no frame header) at order 0 or 1, byte for byte what\n"
     "the library's quarvel_compress gives. Blocks do not record their order."},
    {"decompress_block", with_keywords(decompress_block), METH_VARARGS | METH_KEYWORDS,
     "decompress_block($module, /, block, order=0, max_length=262144)\n--\n\n"
     "The bytes of one block compressed at order; a block recording more than\n"
     "max_length bytes raises Error (status STATUS_BLOCK_TOO_LARGE) before\n"
     "anything is allocated for it."},
    {"frame_index", frame_index, METH_VARARGS,
     "frame_index($module, source, max_block, /)\n--\n\n"
     "[(offset, payload_length, order, raw_length), ...]: the library's index of a stream in a\n"
     "buffer, a file at a path, or behind a binary file object."},
    {"block_raw_length", block_raw_length, METH_O,
     "block_raw_length($module, block, /)\n--\n\nThe length a compressed block records."},
    {"fault_error", with_keywords(fault_error), METH_VARARGS | METH_KEYWORDS,
     "fault_error($module, /, status, kind, frame, offset, size=0, expected=0, order=0)\n--\n\n"
     "The Error of a fault (not raised)."},
    {"version", version, METH_NOARGS, "version($module, /)\n--\n\nThe library's version."},
    {"thread_count", thread_count, METH_O,
     "thread_count($module, threads, /)\n--\n\nThe worker threads a thread count starts."},
    {nullptr, nullptr, 0, nullptr}};

// The -1 says that the module keeps its state in C globals (g_error, g_fault_kind and the static
// types), so it does not support separate copies in sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quarvel._quarvel",
                          "The C layer of the quarvel package.", -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

// PyModule_AddObject takes over the new integer's reference when it succeeds. If the integer could
// not be made, it gets null and fails, so one test covers both cases.
bool add_int(PyObject* m, const char* name, long long v) {
    return PyModule_AddObject(m, name, PyLong_FromLongLong(v)) == 0;
}

}  // namespace
}  // namespace qpy

// The import system looks this symbol up as PyInit_ plus the last part of the module's dotted
// name, so renaming _quarvel means changing both this and module_def.
PyMODINIT_FUNC PyInit__quarvel(void) {
    using namespace qpy;
    // ReaderType, for one, is a bare header until its ready function fills in its slots and calls
    // PyType_Ready, so this comes before the types are put in the module.
    if (!ready_writer_type() || !ready_reader_type() || !ready_unpacker_type()) return nullptr;

    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    // With ValueError as its base, an `except ValueError` catches stream faults as well as the
    // plain ValueError that raise_fault gives for an invalid argument.
    g_error = PyErr_NewExceptionWithDoc(
        "quarvel.Error",
        "A stream or block that cannot be decoded (or coded). Attributes: status and\n"
        "status_name (the library's status), kind (a FaultKind) and kind_name (its\n"
        "name in every binding, e.g. 'truncated-payload'), frame (counted from 1) and\n"
        "offset (of that frame in the stream), None for a single block; order, size\n"
        "and expected (the fault's figures).",
        PyExc_ValueError, nullptr);
    if (!g_error) {
        Py_DECREF(m);
        return nullptr;
    }
    // Creation gave one reference, which g_error keeps; this second one is for the module. Without
    // it, deleting the module's Error attribute could free the class while g_error still points to
    // it.
    Py_INCREF(g_error);
    // Imports Python's enum module and asks the library for each kind's name, so it can fail for
    // reasons outside this code. A name such as "truncated-payload" becomes the member
    // TRUNCATED_PAYLOAD.
    g_fault_kind = make_fault_kind();
    if (!g_fault_kind) {
        Py_DECREF(m);
        return nullptr;
    }
    Py_INCREF(g_fault_kind);
    // The reference is taken over only on success, so the failure path drops it itself;
    // g_fault_kind keeps its own.
    if (PyModule_AddObject(m, "FaultKind", g_fault_kind) != 0) {
        Py_DECREF(g_fault_kind);
        Py_DECREF(m);
        return nullptr;
    }
    // The types are static objects and must never be freed: the module gets references of its own
    // to drop.
    Py_INCREF(&WriterType);
    Py_INCREF(&ReaderType);
    Py_INCREF(&UnpackerType);
    // The chain stops at the first failure, whose exception is left set for the import to raise.
    // HEADER_VERSION is fixed when the extension is compiled, while version() asks the library
    // that is loaded, so the two can differ.
    if (PyModule_AddObject(m, "Error", g_error) != 0 ||
        PyModule_AddObject(m, "Writer", reinterpret_cast<PyObject*>(&WriterType)) != 0 ||
        PyModule_AddObject(m, "Reader", reinterpret_cast<PyObject*>(&ReaderType)) != 0 ||
        PyModule_AddObject(m, "Unpacker", reinterpret_cast<PyObject*>(&UnpackerType)) != 0 ||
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
        // The prefix keeps the two enumerations apart where they share a name, as in
        // STATUS_READ_ERROR and FAULT_READ_ERROR.
        const char* name;
        // Wide enough to hold values of both enumerations in one table. A kind added to the
        // library turns up in FaultKind by itself, but its FAULT_ constant needs a row here.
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
        {"STATUS_CANCELLED", QUARVEL_CANCELLED},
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
        {"FAULT_CANCELLED", QUARVEL_FAULT_CANCELLED},
        {"FAULT_OUTPUT_TOO_SMALL", QUARVEL_FAULT_OUTPUT_TOO_SMALL},
    };
    // On failure, dropping the module also drops the constants already added to it.
    for (const auto& n : names) {
        if (!add_int(m, n.name, n.value)) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

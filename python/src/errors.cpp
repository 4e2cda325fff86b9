// Errors: the library's faults and statuses as Python exceptions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "binding.h"

namespace qpy {

PyObject* g_error = nullptr;
PyObject* g_fault_kind = nullptr;

namespace {

// Consumes value whether or not the attribute is set, since PyObject_SetAttrString takes a
// reference of its own. A null value, from a constructor that failed with its exception set,
// counts as failure, so calls can be nested without checks and chained with ||.
bool set_attr(PyObject* obj, const char* name, PyObject* value) {
    if (!value) return false;
    int rc = PyObject_SetAttrString(obj, name, value);
    Py_DECREF(value);
    return rc == 0;
}

// A new reference either way, None included, as set_attr drops one.
PyObject* optional_u64(bool present, uint64_t v) {
    if (!present) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(v);
}

PyObject* optional_int(bool present, int v) {
    if (!present) Py_RETURN_NONE;
    return PyLong_FromLong(v);
}

// Raises e (a new reference, or null with an exception set) as its type.
PyObject* raise_new(PyObject* e) {
    if (e) {
        // Raised as the object's own type, not a fixed one, because calling OSError can yield a
        // subclass: errno ENOENT gives FileNotFoundError.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
        Py_DECREF(e);
    }
    return nullptr;
}

// A fault's kind as the int it holds: fault_error() stores any int there,
// and an enum object holding a value outside its enumeration is not to be
// read as one.
int kind_value(const quarvel_fault& f) {
    int kind;
    static_assert(sizeof kind == sizeof f.kind, "a kind is an int");
    std::memcpy(&kind, &f.kind, sizeof kind);
    return kind;
}

// The FaultKind member of kind; a plain int for a value it has no member
// for.
PyObject* kind_object(int kind) {
    PyObject* member = PyObject_CallFunction(g_fault_kind, "i", kind);
    if (member || !PyErr_ExceptionMatches(PyExc_ValueError)) return member;
    PyErr_Clear();
    return PyLong_FromLong(kind);
}

// The library's name of kind. In C++ an enum without a fixed type holds
// only the values its bits need (0 to 15 here), so any other int is passed
// as 15, which no kind is, for the library's name of an unknown kind.
const char* kind_name(int kind) {
    constexpr int kLargestHeld = 15;
    static_assert(QUARVEL_FAULT_OUTPUT_TOO_SMALL < kLargestHeld, "15 is no kind");
    return quarvel_fault_kind_name(static_cast<quarvel_fault_kind>(kind >= 0 && kind <= kLargestHeld ? kind : kLargestHeld));
}

PyObject* error_with_text(const quarvel_fault& f, bool has_frame, const char* text) {
    PyObject* e = PyObject_CallFunction(g_error, "s", text);
    if (!e) return nullptr;
    if (!set_attr(e, "status", PyLong_FromLong(f.status)) ||
        !set_attr(e, "status_name", PyUnicode_FromString(quarvel_status_name(f.status))) ||
        !set_attr(e, "kind", kind_object(kind_value(f))) ||
        !set_attr(e, "kind_name", PyUnicode_FromString(kind_name(kind_value(f)))) ||
        !set_attr(e, "frame", optional_u64(has_frame, f.frame)) ||
        !set_attr(e, "offset", optional_u64(has_frame, f.offset)) ||
        !set_attr(e, "order", optional_int(has_frame, f.order)) ||
        !set_attr(e, "size", PyLong_FromUnsignedLongLong(f.size)) ||
        !set_attr(e, "expected", PyLong_FromUnsignedLongLong(f.expected))) {
        Py_DECREF(e);
        return nullptr;
    }
    return e;
}

}  // namespace

// Attributes: status, status_name, kind (a FaultKind), kind_name, frame and
// offset (None for a single block), order, size and expected.
PyObject* new_error(const quarvel_fault& f, bool has_frame) {
    char text[256];
    quarvel_fault_describe(&f, text, sizeof text);
    return error_with_text(f, has_frame, text);
}

// FaultKind's members are the library's kinds, named after
// quarvel_fault_kind_name in upper case with underscores: the names are
// the library's own, not a table of this module.
PyObject* make_fault_kind() {
    PyObject* members = PyList_New(0);
    if (!members) return nullptr;
    // The kinds run from 0 up without a gap; the first value the library
    // has no name for ends them.
    for (int v = 0;; ++v) {
        std::string name = quarvel_fault_kind_name(static_cast<quarvel_fault_kind>(v));
        if (name == "unknown") break;
        for (char& c : name) c = c == '-' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        PyObject* pair = Py_BuildValue("(si)", name.c_str(), v);
        if (!pair || PyList_Append(members, pair) != 0) {
            Py_XDECREF(pair);
            Py_DECREF(members);
            return nullptr;
        }
        Py_DECREF(pair);
    }
    PyObject* enum_module = PyImport_ImportModule("enum");
    PyObject* int_enum = enum_module ? PyObject_GetAttrString(enum_module, "IntEnum") : nullptr;
    Py_XDECREF(enum_module);
    PyObject* kind = nullptr;
    if (int_enum) {
        PyObject* args = Py_BuildValue("(sO)", "FaultKind", members);
        PyObject* kwargs = Py_BuildValue("{ss}", "module", "quarvel");
        if (args && kwargs) kind = PyObject_Call(int_enum, args, kwargs);
        Py_XDECREF(args);
        Py_XDECREF(kwargs);
        Py_DECREF(int_enum);
    }
    Py_DECREF(members);
    return kind;
}

PyObject* raise_fault(const quarvel_fault& f) {
    char text[256];
    quarvel_fault_describe(&f, text, sizeof text);
    // Only the default case yields a quarvel.Error with the fault's attributes; the others become
    // the builtin exceptions a Python caller expects, carrying the text alone.
    switch (f.status) {
    case QUARVEL_OUT_OF_MEMORY:
        PyErr_SetString(PyExc_MemoryError, text);
        return nullptr;
    case QUARVEL_READ_ERROR:
    case QUARVEL_WRITE_ERROR:
        // Two arguments make OSError set errno and strerror. A fault with error 0 has no errno to
        // give, so EIO stands in.
        return raise_new(PyObject_CallFunction(PyExc_OSError, "is", f.error ? f.error : EIO, text));
    case QUARVEL_THREAD_ERROR:
        PyErr_SetString(PyExc_RuntimeError, text);
        return nullptr;
    case QUARVEL_INVALID_ARGUMENT:
        PyErr_SetString(PyExc_ValueError, text);
        return nullptr;
    default:
        // Frames count from 1, so frame 0 means that the fault belongs to none, and frame, offset
        // and order become None.
        return raise_new(error_with_text(f, f.frame != 0, text));
    }
}

PyObject* raise_status(quarvel_status status) {
    // All else stays zero, so a status that reaches the default case there has None for its frame.
    quarvel_fault f{};
    f.status = status;
    return raise_fault(f);
}

// For calls on a single block. Unlike raise_fault, every status but out of memory becomes a
// quarvel.Error, which is still a ValueError. With size 300000 and expected 262144, a block that
// is too large reads "block records 300000 bytes, above the limit of 262144".
PyObject* raise_block_status(quarvel_status status, uint64_t size, uint64_t expected) {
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
    return raise_new(error_with_text(f, false, text));
}

// Returns null so that a method can end with return closed_error().
PyObject* closed_error() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// fault_error(status, kind, frame, offset, size=0, expected=0, order=0): the
// quarvel.Error of a fault found outside the library (a Dask task's fault,
// moved to its frame in the whole stream), not raised.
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
    std::memcpy(&f.kind, &kind, sizeof kind);  // any int, as a C caller may store
    f.frame = frame;
    f.offset = offset;
    f.size = size;
    f.expected = expected;
    f.order = order;
    return new_error(f, true);
}

}  // namespace qpy

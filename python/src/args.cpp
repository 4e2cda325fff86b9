// Arguments: orders, modes, sizes and thread counts, each refused with an
// exception that says what was allowed.
#include <climits>
#include <cstdint>

#include "binding.h"

namespace qpy {
namespace {

// 0 or 1 exactly, else an exception naming what was allowed.
bool parse_zero_or_one(PyObject* obj, const char* allowed, int* value) {
    // bool is a subclass of int in Python, so True would pass PyLong_Check and count as 1; it is
    // turned away by name.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "order must be %s, not %.100s", allowed,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    long v = PyLong_AsLong(obj);
    // An int too big for long comes back as -1 with OverflowError pending. Clearing it lets -1
    // fail the range check below, so 2**80 gets the same ValueError as 2.
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (v != 0 && v != 1) {
        PyErr_Format(PyExc_ValueError, "order must be %s", allowed);
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

bool parse_block_order(PyObject* obj, int* order) { return parse_zero_or_one(obj, "0 or 1", order); }

// A string other than "best" gives ValueError here; any other type goes on to parse_zero_or_one,
// which accepts 0 and 1 and gives TypeError for non-ints.
bool parse_mode(PyObject* obj, quarvel_mode* mode) {
    if (PyUnicode_Check(obj)) {
        if (PyUnicode_CompareWithASCIIString(obj, "best") == 0) {
            *mode = QUARVEL_MODE_BEST;
            return true;
        }
        PyErr_SetString(PyExc_ValueError, "order must be 0, 1 or \"best\"");
        return false;
    }
    int order;
    if (!parse_zero_or_one(obj, "0, 1 or \"best\"", &order)) return false;
    *mode = order == 0 ? QUARVEL_MODE_ORDER0 : QUARVEL_MODE_ORDER1;
    return true;
}

bool parse_size(PyObject* obj, const char* name, size_t min_value, size_t* size) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    // Out of range sets overflow to 1 or -1 and returns -1 with no exception, so the next check
    // catches real failures only.
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // The minimum is compared only when v is real: 2**70 leaves v at -1 with overflow 1, and must
    // reach SIZE_MAX below instead of being refused.
    if (overflow < 0 || (overflow == 0 && v < static_cast<long long>(min_value))) {
        PyErr_Format(PyExc_ValueError, "%s must be %zu or more", name, min_value);
        return false;
    }
    *size = (overflow > 0 || static_cast<unsigned long long>(v) > SIZE_MAX)
                ? SIZE_MAX
                : static_cast<size_t>(v);
    return true;
}

bool parse_threads(PyObject* obj, unsigned* threads) {
    size_t n;
    // The count is capped while still a size_t, since narrowing first could turn a huge count into
    // a small one.
    if (!parse_size(obj, "threads", 0, &n)) return false;
    *threads = n > QUARVEL_MAX_THREADS ? QUARVEL_MAX_THREADS : static_cast<unsigned>(n);
    return true;
}

bool parse_max_block(PyObject* obj, size_t* max_block) {
    size_t n;
    if (!parse_size(obj, "max_block", 0, &n)) return false;
    *max_block = n == 0 ? QUARVEL_DEFAULT_MAX_BLOCK : n;
    return true;
}

}  // namespace qpy

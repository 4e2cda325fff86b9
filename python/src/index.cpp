// frame_index: the library's frame index of a stream in memory, in a file
// at a path, or behind a file object, as a list of tuples.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding.h"

namespace qpy {
namespace {

// [(offset, payload_length, order, raw_length), ...] of the index.
PyObject* index_list(const quarvel_index* index) {
    const size_t n = quarvel_index_frames(index);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        quarvel_frame_info f{};
        quarvel_index_frame(index, i, &f);
        PyObject* t = Py_BuildValue("(KkiK)", static_cast<unsigned long long>(f.offset),
                                    static_cast<unsigned long>(f.payload_length), f.order,
                                    static_cast<unsigned long long>(f.raw_length));
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

// The index of a file object: read where it stands, by seeks and 9 bytes a
// frame when it can seek, else sequentially. A seekable file is left at the
// stream's end, as reading it through would.
quarvel_status index_file(PyObject* file, size_t max_block, quarvel_index** index,
                          quarvel_fault* fault, PythonSource* s, bool* failed) {
    *failed = false;
    PyObject* r = PyObject_CallMethod(file, "seekable", nullptr);
    int seekable = r ? PyObject_IsTrue(r) : (PyErr_Clear(), 0);
    Py_XDECREF(r);
    if (seekable < 0) PyErr_Clear();
    if (seekable > 0) {
        PyObject* pos = PyObject_CallMethod(file, "tell", nullptr);
        if (!pos || (s->base = PyLong_AsLongLong(pos)) < 0) {
            Py_XDECREF(pos);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "the file object's tell() < 0");
            *failed = true;
            return QUARVEL_READ_ERROR;
        }
        Py_DECREF(pos);
    }
    quarvel_status st;
    Py_BEGIN_ALLOW_THREADS
    st = seekable > 0
             ? quarvel_index_build_random(index, quarvel_random_source{&PythonSource::read_at,
                                                                       nullptr, s},
                                          max_block, fault)
             : quarvel_index_build_source(index, quarvel_source{&PythonSource::read, nullptr, s},
                                          max_block, fault);
    Py_END_ALLOW_THREADS
    if (st == QUARVEL_OK && seekable > 0) {
        PyObject* end = PyObject_CallMethod(
            file, "seek", "L", s->base + static_cast<long long>(quarvel_index_stream_size(*index)));
        Py_XDECREF(end);
        if (!end) {
            quarvel_index_free(*index);
            *index = nullptr;
            *failed = true;
        }
    }
    return st;
}

}  // namespace

// frame_index(source, max_block) -> list of tuples; source is a buffer, a
// path (str or os.PathLike) or a binary file object.
PyObject* frame_index(PyObject*, PyObject* args) {
    PyObject *source, *max_obj;
    if (!PyArg_ParseTuple(args, "OO", &source, &max_obj)) return nullptr;
    size_t max_block;
    if (!parse_max_block(max_obj, &max_block)) return nullptr;
    quarvel_index* index = nullptr;
    quarvel_fault fault{};
    quarvel_status st;
    PythonSource* py = nullptr;
    bool failed = false;  // a Python exception is set
    if (!PyUnicode_Check(source) && !PyObject_HasAttrString(source, "__fspath__") &&
        PyObject_CheckBuffer(source)) {
        Buffer in;
        if (!in.get(source, PyBUF_SIMPLE)) return nullptr;
        Py_BEGIN_ALLOW_THREADS
        st = quarvel_index_build(&index, in.data(), in.size(), max_block, &fault);
        Py_END_ALLOW_THREADS
    } else if (PyUnicode_Check(source) || PyObject_HasAttrString(source, "__fspath__")) {
        PyObject* path = nullptr;
        if (!PyUnicode_FSConverter(source, &path)) return nullptr;
        int fd = ::open(PyBytes_AS_STRING(path), O_RDONLY | O_CLOEXEC);
        Py_DECREF(path);
        if (fd < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
        struct stat info;
        if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            ::close(fd);
            errno = EISDIR;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
        }
        quarvel_random_source rs{};
        st = quarvel_random_source_fd(fd, QUARVEL_FD_CLOSE, &rs);
        if (st != QUARVEL_OK) {
            ::close(fd);
            return raise_status(st);
        }
        Py_BEGIN_ALLOW_THREADS
        st = quarvel_index_build_random(&index, rs, max_block, &fault);
        rs.release(rs.context);
        Py_END_ALLOW_THREADS
    } else {
        if (!(py = PythonSource::make(source, nullptr))) return nullptr;
        st = index_file(source, max_block, &index, &fault, py, &failed);
    }
    PyObject* result = nullptr;
    if (failed) {
        // The exception is set already.
    } else if (st != QUARVEL_OK) {
        if (fault.status == QUARVEL_OK) fault.status = st;
        if (!(fault.status == QUARVEL_READ_ERROR && py && py->error.restore())) raise_fault(fault);
    } else {
        result = index_list(index);
    }
    quarvel_index_free(index);
    if (py) PythonSource::release(py);
    return result;
}

}  // namespace qpy

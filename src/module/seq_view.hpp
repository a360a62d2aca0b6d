// The only place that reads Python argument objects and makes result objects.
// Kernels see a SeqView and write into plain buffers; everything Python-shaped
// goes through the helpers below.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tavrin {

namespace py = pybind11;

// Borrowed bytes of the sequence argument: the UTF-8 form of a str, the
// contents of a bytes, the current buffer of a bytearray.  Valid only during
// the call that made it.
struct SeqView {
    const std::uint8_t *data;
    Py_ssize_t size;

    std::size_t length() const noexcept { return static_cast<std::size_t>(size); }
};

inline SeqView seq_view_from_object(py::handle obj) {
    PyObject *o = obj.ptr();
    if (o == nullptr) {
        // falls through to the type error
    } else if (PyUnicode_Check(o)) {
        // The UTF-8 form is cached inside the str and lives as long as it does.
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) throw py::error_already_set();
        return {reinterpret_cast<const std::uint8_t *>(data), size};
    } else if (PyBytes_Check(o)) {
        // The object is known to be a bytes: its storage and size directly.
        return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(o)), PyBytes_GET_SIZE(o)};
    } else if (PyByteArray_CheckExact(o) || PyType_IsSubtype(Py_TYPE(o), &PyByteArray_Type)) {
        return {reinterpret_cast<const std::uint8_t *>(PyByteArray_AS_STRING(o)),
                PyByteArray_GET_SIZE(o)};
    }
    throw py::type_error("expected str, bytes, or bytearray");
}

// The characters of a str made by PyUnicode_New with a largest character of
// 127: a compact ASCII str, whose characters follow its header.  They are
// found from the type, not from the str's state field: the interpreter has
// just written that field a byte at a time, and a wider read of it (clang
// reads all 32 bits) cannot be served from those stores and waits for them,
// a stall on every item of a list of strs.
inline char *new_ascii_chars(PyObject *s) noexcept {
    return reinterpret_cast<char *>(reinterpret_cast<PyASCIIObject *>(s) + 1);
}

// A new str of `len` ASCII characters written in place by fill(char *).
// The bytes are the str's own storage, so no decoding pass is needed: a
// caller that may write a byte of 0x80 or more must not hand the str out.
template <class Fill>
py::str new_ascii_str(std::size_t len, Fill &&fill) {
    auto s = py::reinterpret_steal<py::str>(PyUnicode_New(static_cast<Py_ssize_t>(len), 127));
    if (!s) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::pybind11_fail("Could not allocate string object!");
    }
    fill(new_ascii_chars(s.ptr()));
    return s;
}

// A str decoded from arbitrary bytes by strict UTF-8.
inline py::str text_from_bytes(const char *data, std::size_t len) { return py::str(data, len); }

// len bytes, sizeof(Word) <= len <= 2 * sizeof(Word), by two loads and two
// stores that overlap where len is short of twice the word.
template <class Word>
inline void copy_two_words(char *dst, const char *src, std::size_t len) noexcept {
    Word head, tail;
    std::memcpy(&head, src, sizeof head);
    std::memcpy(&tail, src + len - sizeof tail, sizeof tail);
    std::memcpy(dst, &head, sizeof head);
    std::memcpy(dst + len - sizeof tail, &tail, sizeof tail);
}

// len bytes from src to dst without a call up to 16 of them: k-mers are a
// few bytes each, and a call per item costs as much as the copy.
inline void copy_bytes(char *dst, const char *src, std::size_t len) noexcept {
    if (len > 16) {
        std::memcpy(dst, src, len);
    } else if (len >= 8) {
        copy_two_words<std::uint64_t>(dst, src, len);
    } else if (len >= 4) {
        copy_two_words<std::uint32_t>(dst, src, len);
    } else {
        for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
    }
}

// A str from bytes already known to be ASCII.  One-character strs come from
// the interpreter's cache of them.
inline py::str text_from_ascii(const char *data, std::size_t len) {
    if (len == 1) return py::str(data, len);
    return new_ascii_str(len, [&](char *out) { copy_bytes(out, data, len); });
}

// A RuntimeError with `what` for an object the interpreter could not create.
// The interpreter's own error, when it set one (a MemoryError), becomes the
// cause rather than being overwritten; raising it this way also keeps debug
// builds of the binding library from asserting on a pending error.
[[noreturn]] inline void allocation_failed(const char *what) {
    if (PyErr_Occurred()) {
        py::raise_from(PyExc_RuntimeError, what);
        throw py::error_already_set();
    }
    py::pybind11_fail(what);
}

inline py::bytes bytes_item(const char *data, std::size_t len) {
    auto b = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    if (!b) allocation_failed("Could not allocate bytes object!");
    return b;
}

// A bytes of `len` bytes written in place by fill(char *), without a copy
// through an intermediate buffer.
template <class Fill>
py::bytes new_bytes(std::size_t len, Fill &&fill) {
    auto b = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
    if (!b) allocation_failed("Could not allocate bytes object!");
    fill(PyBytes_AS_STRING(b.ptr()));
    return b;
}

// A list created at its final length before any item exists and filled by
// index.  If anything throws before finish(), the list and the items stored so
// far are released with the builder.
class ListBuilder {
public:
    explicit ListBuilder(std::size_t count)
        : list_(py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(count)))) {
        if (!list_) allocation_failed("Could not allocate list object!");
    }

    void set(std::size_t i, py::object item) {
        // A fresh list's empty slot takes the reference over; this cannot fail.
        PyList_SET_ITEM(list_.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }

    py::list finish() && { return std::move(list_); }

private:
    py::list list_;
};

}  // namespace tavrin

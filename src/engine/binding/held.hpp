// What the binding holds of Python while the engine works without the
// interpreter lock, and how the engine's results become Python objects:
// the bytes of sequence arguments (held with their objects), a batch of
// them, arrays that own the engine's memory, the engine's name tables, and
// the rule a tokenizer holds.
// Only the binding includes this.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/arrays.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/names.hpp"
#include "engine/tokens/token_rules.hpp"

namespace tavrin::engine::binding {

namespace py = pybind11;

// The bytes of a sequence argument, held until this is destroyed (with the
// interpreter lock): the UTF-8 form of a str, or the contiguous buffer of any
// bytes-like object (a bytearray cannot be resized while its buffer is held).
// The object is held too, so the bytes stay valid without the lock.
class HeldBytes {
  public:
    // text: whether a str is taken (a stream of file bytes takes none).
    explicit HeldBytes(py::handle obj, bool text = true) {
        if (text && PyUnicode_Check(obj.ptr())) {
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
            if (p == nullptr) throw py::error_already_set();
            text_ = py::reinterpret_borrow<py::object>(obj);
            bytes_ = {reinterpret_cast<const std::uint8_t *>(p), static_cast<std::size_t>(n)};
            return;
        }
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        held_view_ = true;
        bytes_ = {static_cast<const std::uint8_t *>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    HeldBytes(HeldBytes &&other) noexcept
        : text_(std::move(other.text_)), view_(other.view_), held_view_(std::exchange(other.held_view_, false)),
          bytes_(other.bytes_) {}
    HeldBytes &operator=(HeldBytes &&) = delete;
    HeldBytes(const HeldBytes &) = delete;
    ~HeldBytes() {
        if (held_view_) PyBuffer_Release(&view_);
    }

    Bytes bytes() const noexcept { return bytes_; }
    const std::uint8_t *data() const noexcept { return bytes_.data; }
    std::size_t size() const noexcept { return bytes_.size; }

  private:
    py::object text_;
    Py_buffer view_{};
    bool held_view_ = false;
    Bytes bytes_{nullptr, 0};
};

// The sequences of a batch, held (with their objects) while the lock is released.
struct HeldBatch {
    std::vector<HeldBytes> held;
    std::vector<Bytes> seqs;

    // One sequence, or (batch) a sequence of them.
    HeldBatch(py::handle items, bool batch) {
        if (!batch) {
            held.emplace_back(items);
            seqs.push_back(held.back().bytes());
            return;
        }
        const py::sequence list = py::reinterpret_borrow<py::sequence>(items);
        const std::size_t n = list.size();
        held.reserve(n);
        seqs.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            held.emplace_back(list[j]);
            seqs.push_back(held.back().bytes());
        }
    }
};

// A numpy array that owns `values` (made without the interpreter lock).
template <class T>
py::array_t<T> owned_array(std::unique_ptr<T[]> values, std::vector<py::ssize_t> shape) {
    T *data = values.get();
    py::capsule owner(values.release(), [](void *p) { delete[] static_cast<T *>(p); });
    return py::array_t<T>(std::move(shape), data, owner);
}
// The same for a batch's array, its memory kept for the next batch once numpy lets go.
template <class T>
py::array_t<T> owned_array(Array<T> values, std::vector<py::ssize_t> shape) {
    T *data = values.get();
    py::capsule owner(values.release(), [](void *p) { free_array_memory(p); });
    return py::array_t<T>(std::move(shape), data, owner);
}

// A numpy array (or any sequence numpy takes) as a vector, in one copy:
// pybind11's own vector caster would convert each element as an object.
template <class T>
using NumberArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
template <class T>
std::vector<T> numbers(const NumberArray<T> &a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// The names of an engine table, for Python to check against.
template <class T, std::size_t N>
py::tuple names_tuple(const NameTable<T> (&table)[N]) {
    return py::tuple(py::cast(names_of(table)));
}

// A rule and the vocabulary it reads, as Python holds them.
struct TokenRule {
    Rule rule;
    std::shared_ptr<const Vocabulary> vocabulary;  // null for the bytes and bpe schemes
    RowTokenizer tokenizer;  // its tables, worked out once: each call takes a copy
};

// The binding of each concern, called in turn by the module.
void bind_jobs(py::module_ &m);
void bind_tokens(py::module_ &m);
void bind_batch(py::module_ &m);
void bind_parquet(py::module_ &m);
void bind_megatron(py::module_ &m);
void bind_genome(py::module_ &m);
void bind_tracks(py::module_ &m);

}  // namespace tavrin::engine::binding

// tavrin_files._engine: the record engine as Python sees it.  The only file of
// the engine that touches Python objects.  Blocks and outputs live in memory of
// the engine's own, so a block is worked on with the interpreter lock released
// and no Python object is looked at until the lock is back.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "engine/byte_sink.hpp"
#include "engine/protein_fasta.hpp"
#include "engine/records.hpp"

namespace py = pybind11;

namespace tavrin::engine {
namespace {

// Whole records of the input, taken from a Cutter.
struct Block {
    std::string bytes;

    Bytes view() const noexcept { return {reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()}; }
};

// What a job wrote for a block; a read-only bytes-like object, so that it
// goes to a file without a copy.
struct Output {
    ByteSink sink;
};

// A contiguous buffer of any bytes-like object, held for the call.
class BufferView {
  public:
    explicit BufferView(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    const std::uint8_t *data() const noexcept { return static_cast<const std::uint8_t *>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
};

py::object block_or_none(std::string bytes) {
    if (bytes.empty()) return py::none();
    return py::cast(Block{std::move(bytes)});
}

Format format_of(bool fastq) { return fastq ? Format::fastq : Format::fasta; }

}  // namespace
}  // namespace tavrin::engine

using namespace tavrin::engine;

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The record engine of tavrin_files: FASTA and FASTQ blocks through the tavrin kernels";

    py::class_<Block>(m, "Block", "Whole records of the input, held by the engine")
        .def("__len__", [](const Block &b) { return b.bytes.size(); });

    py::class_<Output>(m, "Output", py::buffer_protocol(), "What a job wrote for a block (bytes-like, read-only)")
        .def_buffer([](Output &o) {
            return py::buffer_info(const_cast<char *>(o.sink.data()), 1, py::format_descriptor<std::uint8_t>::format(),
                                   1, {static_cast<py::ssize_t>(o.sink.size())}, {1}, true);
        })
        .def("__len__", [](const Output &o) { return o.sink.size(); })
        .def("__bytes__", [](const Output &o) { return py::bytes(o.sink.data(), o.sink.size()); });

    py::class_<BlockCutter>(m, "Cutter",
                            "Bytes of a FASTA or FASTQ stream, cut into blocks that end where a record ends")
        .def(py::init([](bool fastq) { return BlockCutter(format_of(fastq)); }), py::arg("fastq"))
        .def(
            "push",
            [](BlockCutter &cutter, py::handle data) {
                {
                    const BufferView view(data);
                    cutter.append(view.data(), view.size());
                }
                return cutter.whole() > 0 ? block_or_none(cutter.take_whole()) : py::object(py::none());
            },
            py::arg("data"), "Hold more bytes; the whole records held so far as a Block, or None")
        .def(
            "finish", [](BlockCutter &cutter) { return block_or_none(cutter.take_all()); },
            "Everything held, at the end of the input, as a Block (None when nothing is)")
        .def_property_readonly("held", &BlockCutter::held, "Bytes held, not yet in a block");

    py::class_<ProteinOptions>(m, "Translation", "The file job on a block: each record as a protein FASTA record")
        .def(py::init([](bool fastq, bool bidi, bool reduce, bool as_is) {
                 return ProteinOptions{format_of(fastq), bidi, reduce, as_is};
             }),
             py::kw_only(), py::arg("fastq") = false, py::arg("bidi") = false, py::arg("reduce") = false,
             py::arg("as_is") = false)
        .def(
            "run",
            [](const ProteinOptions &options, const Block &block) {
                auto out = std::make_unique<Output>();
                ProteinBlock done;
                {
                    py::gil_scoped_release released;
                    done = translate_records(options, block.view(), out->sink);
                }
                return py::make_tuple(std::move(out), done.counts.records, done.counts.bases, done.counts.residues,
                                      static_cast<int>(done.fault));
            },
            py::arg("block"),
            "(output, records, bases, residues, fault): fault 0 for none, else the record after the last one "
            "written is FASTQ that is malformed (1) or cut short (2)");
}

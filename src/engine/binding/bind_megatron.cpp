// Megatron's indexed dataset: the index of the sequences written, and a
// block's sequences on their way to the .bin and to that index.
#include "engine/binding/held.hpp"
#include "engine/jobs/file_jobs.hpp"

namespace tavrin::engine::binding {

// Registers two Python classes that meet in `add`: a MegatronSequences exposes a block's IDs
// through the buffer protocol and carries its sequences' sizes, which MegatronIndex takes in to
// build the .idx.
void bind_megatron(py::module_ &m) {
    py::class_<megatron::Index>(m, "MegatronIndex", "The .idx of one Megatron file's sequences, added in order")
        .def(py::init([](const DatasetRows &rows) {
                 // `rows.megatron` is dereferenced just below, so rows of another kind must stop
                 // here; pybind11 raises this as ValueError.
                 if (!rows.megatron) throw std::invalid_argument("the job's rows are not Megatron's");
                 return megatron::Index(*rows.megatron);
             }),
             py::kw_only(), py::arg("rows"))
        .def(
            "add",
            [](megatron::Index &index, const Sequences &s, std::int64_t records_before) {
                index.add(s.sequences, records_before);
            },
            py::arg("sequences"), py::arg("records_before"),
            "The sequences of a block, after `records_before` records began in the input before it")
        .def("__len__", &megatron::Index::sequences)
        .def_property_readonly(
            "item_size", [](const megatron::Index &index) { return megatron::item_size(index.dtype()); },
            "Bytes an ID takes in the .bin")
        .def(
            "bytes",
            [](const megatron::Index &index) {
                ByteSink out;
                {
                    // Only the engine's work runs without the lock: the block ends before
                    // py::bytes, which creates a Python object and so needs the lock back.
                    py::gil_scoped_release released;
                    out = index.bytes();
                }
                return py::bytes(out.data(), out.size());
            },
            "The whole .idx");

    py::class_<Sequences>(m, "MegatronSequences", py::buffer_protocol(),
                          "A block's sequences: bytes-like, the IDs as the .bin holds them")
        .def_buffer([](Sequences &s) {
            static char nothing = 0;
            // An empty block may have a null data pointer; the static byte gives its zero-length
            // view a valid address instead.
            char *data = s.buffer.data() != nullptr ? s.buffer.data() : &nothing;
            // A read-only, one-dimensional run of single bytes, so len(memoryview(s)) counts bytes
            // while len(s) counts sequences.
            return py::buffer_info(data, 1, py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(s.buffer.size())}, {1}, true);
        })
        .def("__len__", [](const Sequences &s) { return s.sequences.sizes.size(); }, "The sequences");
}

}  // namespace tavrin::engine::binding

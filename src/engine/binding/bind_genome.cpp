// An indexed genome: opened, indexed (or its indexes' bytes taken), its
// records, and bases read at random, one region or many at a time.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/binding/held.hpp"
#include "engine/genome/genome.hpp"

namespace tavrin::engine::binding {

void bind_genome(py::module_ &m) {
    using genome::GenomeFile;
    py::class_<GenomeFile, std::shared_ptr<GenomeFile>>(m, "GenomeFile", "A FASTA genome, plain or BGZF, read at random")
        .def(py::init<const std::string &, std::size_t>(), py::arg("path"), py::arg("cache_bytes"))
        .def_property_readonly("bgzf", &GenomeFile::bgzf)
        .def(
            "build_index",
            [](GenomeFile &g) {
                GenomeFile::Index index;
                {
                    py::gil_scoped_release released;
                    index = g.build_index();
                }
                return py::make_tuple(py::bytes(genome::fai_text(index.records)),
                                      g.bgzf() ? py::object(py::bytes(bgzf::gzi_bytes(index.blocks)))
                                               : py::object(py::none()));
            },
            "(fai, gzi or None): the file indexed in one pass, as samtools writes its indexes; kept for reading")
        .def(
            "use_index",
            [](GenomeFile &g, const std::string &fai, const std::string &fai_path, std::optional<std::string> gzi,
               const std::string &gzi_path) {
                auto records = genome::parse_fai(fai, fai_path);
                std::vector<genome::BlockStart> blocks;
                if (gzi) blocks = bgzf::parse_gzi(*gzi, gzi_path);
                py::gil_scoped_release released;
                g.use_index(std::move(records), std::move(blocks));
            },
            py::arg("fai"), py::arg("fai_path"), py::arg("gzi"), py::arg("gzi_path"),
            "Reads through the indexes given (their bytes), once checked against the file")
        .def(
            "records",
            [](const GenomeFile &g) {
                py::list out;
                for (const auto &r : g.records()) out.append(py::make_tuple(py::str(r.name), r.length));
                return out;
            },
            "[(name, length)] in file order")
        .def(
            "fetch",
            [](GenomeFile &g, std::size_t record, std::uint64_t start, std::uint64_t end, bool minus) {
                const std::size_t n = g.bases(record, start, end);
                auto out =
                    py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
                if (!out) throw py::error_already_set();
                auto *into = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(out.ptr()));
                py::gil_scoped_release released;
                g.fetch(record, start, end, minus, into);
                return out;
            },
            py::arg("record"), py::arg("start"), py::arg("end"), py::arg("minus"),
            "Bases [start, end) of a record (clipped to it), reverse-complemented when minus");
}

}  // namespace tavrin::engine::binding

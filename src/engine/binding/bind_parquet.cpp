// The dataset's Parquet file: its layout (columns, pages gathered, row
// groups written) and the pages of a block on their way to it.
#include <memory>
#include <optional>

#include "engine/binding/held.hpp"
#include "engine/jobs/file_jobs.hpp"

namespace tavrin::engine::binding {

// Binds the steps of laying out a Parquet file: pages pass from a ParquetPages into the layout
// with `add`, `row_group` turns what has gathered into runs of bytes for a given file position,
// and `footer` describes the row groups recorded. The bytes are handed back to the caller to
// write, so after a failed write the caller must use `forget_row_groups_from` before asking for
// the footer.
void bind_parquet(py::module_ &m) {
    py::class_<ParquetLayout, std::shared_ptr<ParquetLayout>>(
        m, "ParquetLayout", "The dataset's Parquet file: its columns, the pages gathered, the row groups written")
        .def(py::init([](const DatasetRows &rows, std::optional<std::size_t> row_group_ids,
                         std::optional<std::size_t> row_group_bytes) {
                 // Starts from the engine's defaults, and None leaves each as it is. The test is
                 // for presence, not value, so an explicit 0 is passed on and does not mean the
                 // default.
                 parquet::Options options;
                 if (row_group_ids) options.row_group_ids = *row_group_ids;
                 if (row_group_bytes) options.row_group_bytes = *row_group_bytes;
                 return std::make_shared<ParquetLayout>(rows, options);
             }),
             py::kw_only(), py::arg("rows"), py::arg("row_group_ids") = py::none(),
             py::arg("row_group_bytes") = py::none(),
             "One Parquet file of the job's rows; row_group_ids, row_group_bytes: when a row group is due "
             "(default: the engine's)")
        .def_property_readonly_static(
            "magic", [](const py::object &) { return py::bytes(parquet::MAGIC, sizeof parquet::MAGIC); },
            "The bytes a Parquet file starts with")
        .def(
            "add", [](ParquetLayout &l, Pages &pages) { l.file.add(std::move(pages.pages)); }, py::arg("pages"),
            "Gather a block's pages (each block once, in input order)")
        .def_property_readonly(
            "row_group_due", [](const ParquetLayout &l) { return l.file.row_group_due(); },
            "Whether the pages gathered make a row group now")
        .def_property_readonly(
            "bit_width", [](const ParquetLayout &l) { return l.columns().bit_width; },
            "The bits an ID takes in the pages (0: written as they are)")
        .def(
            "row_group",
            [](ParquetLayout &l, std::int64_t position) {
                py::list runs;
                // Each run is moved into an Output that Python then owns, rather than copied; the
                // Output is also given the layout's `sinks`.
                for (ByteSink &run : l.file.row_group(position))
                    runs.append(py::cast(std::make_unique<Output>(std::move(run), l.sinks)));
                return runs;
            },
            py::arg("position"),
            "The gathered pages as a row group written from `position` in the file on: the runs of bytes to "
            "write, in order (none when nothing is gathered)")
        .def(
            "forget_row_groups_from",
            [](ParquetLayout &l, std::int64_t position) { l.file.forget_row_groups_from(position); },
            py::arg("position"),
            "The row groups from `position` on were not written after all (the file is cut back to it)")
        .def(
            "footer",
            [](const ParquetLayout &l) {
                // Taken through a const layout. The bytes object makes its own copy, since `out`
                // ends with the call.
                const ByteSink out = l.file.footer();
                return py::bytes(out.data(), out.size());
            },
            "The footer of the row groups written: metadata, its length, PAR1");

    // No constructor is bound, so Python cannot make one itself. `add` moves the pages out, so an
    // object serves for one `add`, and its length has to be read before that.
    py::class_<Pages>(m, "ParquetPages", "A block's rows as Parquet pages, for ParquetLayout.add")
        .def("__len__", [](const Pages &p) { return p.pages.bytes(); }, "The pages' bytes");
}

}  // namespace tavrin::engine::binding

// An indexed genome: opened, indexed (or its indexes' bytes taken), its
// records, and bases read at random, one region or many at a time.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/draws.hpp"
#include "engine/binding/held.hpp"
#include "engine/genome/genome.hpp"

namespace tavrin::engine::binding {

// The drawing functions keep no state between calls: each value comes only from the arguments, so
// an index gets the same draw whether it is asked for alone or among others.
void bind_genome(py::module_ &m) {
    // Draws for many indices: one epoch or one an index, and for drawn_below
    // one bound or one an index.
    // Epochs and indices come as int64, each taken mod 2**64.
    auto each = [](const NumberArray<std::int64_t> &epochs, const NumberArray<std::int64_t> &indices, auto &&f) {
        // The number of indices sets the length of the result. A single epoch is used for all of
        // them; otherwise epochs are paired with indices by position, and any other count throws
        // before f is first called.
        const std::size_t n = static_cast<std::size_t>(indices.size());
        if (epochs.size() != 1 && static_cast<std::size_t>(epochs.size()) != n)
            throw std::invalid_argument("drawn: one epoch, or one an index");
        const std::int64_t *e = epochs.data(), *i = indices.data();
        const bool one = epochs.size() == 1;
        // The casts to unsigned wrap negative values: an index of -1 becomes 18446744073709551615.
        for (std::size_t j = 0; j < n; ++j)
            f(j, static_cast<std::uint64_t>(one ? e[0] : e[j]), static_cast<std::uint64_t>(i[j]));
    };
    // Each binding captures the helper by value, because the functions stay callable after
    // bind_genome has returned and a reference to a local would dangle.
    m.def(
        "drawn",
        [each](std::uint64_t seed, const NumberArray<std::int64_t> &epochs, const NumberArray<std::int64_t> &indices,
               std::uint64_t draw) {
            // One slot an index. The raw pointer is written without bounds checks, which holds
            // because the helper passes only positions j below the number of indices.
            py::array_t<std::uint64_t> out(indices.size());
            std::uint64_t *o = out.mutable_data();
            each(epochs, indices, [&](std::size_t j, std::uint64_t e, std::uint64_t i) { o[j] = drawn(seed, e, i, draw); });
            return out;
        },
        py::arg("seed"), py::arg("epochs"), py::arg("indices"), py::arg("draw"),
        "A uint64 an index: the hash of (seed, epoch, index, draw), each taken mod 2**64");
    m.def(
        "drawn_below",
        [each](std::uint64_t seed, const NumberArray<std::int64_t> &epochs, const NumberArray<std::int64_t> &indices,
               std::uint64_t draw, const NumberArray<std::int64_t> &bounds) {
            if (bounds.size() != 1 && bounds.size() != indices.size())
                throw std::invalid_argument("drawn_below: one bound, or one an index");
            const std::int64_t *b = bounds.data();
            // All bounds are checked before the first draw, so a bad one never leaves a
            // half-filled result. A bound of 0 would leave [0, bound) with no value to draw.
            for (py::ssize_t j = 0; j < bounds.size(); ++j)
                if (b[j] < 1) throw std::invalid_argument("drawn_below: a bound below 1");
            const bool one = bounds.size() == 1;
            py::array_t<std::int64_t> out(indices.size());
            std::int64_t *o = out.mutable_data();
            each(epochs, indices, [&](std::size_t j, std::uint64_t e, std::uint64_t i) {
                o[j] = below(drawn(seed, e, i, draw), one ? b[0] : b[j]);
            });
            return out;
        },
        py::arg("seed"), py::arg("epochs"), py::arg("indices"), py::arg("draw"), py::arg("bounds"),
        "drawn(...) as an int64 in [0, bound)");
    m.def(
        "sampled_places",
        [each](std::uint64_t seed, const NumberArray<std::int64_t> &epochs, const NumberArray<std::int64_t> &windows,
               std::uint64_t draw, const NumberArray<std::int64_t> &cumulative, const NumberArray<std::int64_t> &lengths,
               std::int64_t window) {
            const std::int64_t *cum = cumulative.data(), *len = lengths.data();
            const py::ssize_t records = cumulative.size();
            // The record count is tested first, because the last test reads cum[records - 1]. That
            // entry is the total number of starts and becomes the bound of the draw below, so it
            // must be at least 1.
            if (records < 1 || lengths.size() != records || cum[records - 1] < 1)
                throw std::invalid_argument("sampled_places: no starts to draw from");
            py::array_t<std::int64_t> record(windows.size()), start(windows.size()), end(windows.size());
            std::int64_t *r = record.mutable_data(), *s = start.mutable_data(), *e = end.mutable_data();
            each(epochs, windows, [&](std::size_t j, std::uint64_t epoch, std::uint64_t w) {
                const std::int64_t at = below(drawn(seed, epoch, w, draw), cum[records - 1]);
                // Finds the first record whose cumulative count is above at. With counts 5, 5, 12,
                // a draw of 4 gives record 0 and a draw of 5 gives record 2, passing over record
                // 1, which has no starts. As at is below the last count, k is always a valid
                // record.
                const std::int64_t k = std::upper_bound(cum, cum + records, at) - cum;
                r[j] = k;
                // Taking off the starts of the records before leaves the place within the record:
                // with counts 5, 5, 12, a draw of 7 falls in record 2 and starts at 7 - 5 = 2.
                s[j] = len[k] < window ? 0 : at - (k > 0 ? cum[k - 1] : 0);  // a short record: all of it
                // The minimum matters for short records: one of 6 bases with a window of 10 gives
                // [0, 6). A start of 2 in a record of 16 gives [2, 12).
                e[j] = std::min(s[j] + window, len[k]);
            });
            return py::make_tuple(record, start, end);
        },
        py::arg("seed"), py::arg("epochs"), py::arg("windows"), py::arg("draw"), py::arg("cumulative"),
        py::arg("lengths"), py::arg("window"),
        "(records, starts, ends) of windows drawn uniformly over the starts: draw number `draw` of each window "
        "picks one of cumulative[-1] starts, record k holding cumulative[k] - cumulative[k - 1] of them (a record "
        "shorter than the window starts at 0 whichever it is)");
    using genome::GenomeFile;
    // Held by shared_ptr because Regions takes a shared pointer to the genome; Python and any
    // number of Regions then own the file together.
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
                // Only a BGZF file has blocks to index, so a plain one gives None. Both branches
                // are wrapped as py::object since the conditional needs a single type.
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
                // Without a gzi the list of blocks stays empty. Both texts are parsed before
                // use_index is called, so one that fails to parse leaves the genome as it was.
                if (gzi) blocks = bgzf::parse_gzi(*gzi, gzi_path);
                // Lasts to the end of the function, so nothing after it may touch Python; the
                // parsed indexes are plain C++ values.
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
                // The clipped length is asked for first, so that the bytes object can be made at
                // its final size and filled in place, without a second copy.
                const std::size_t n = g.bases(record, start, end);
                // A null source leaves the new bytes unset. Writing into them is allowed only
                // because no other code has seen the object yet.
                auto out =
                    py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
                if (!out) throw py::error_already_set();
                auto *into = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(out.ptr()));
                // Declared after out, so it is undone first: if fetch throws, the lock is back
                // before out is destroyed. The pointer into out was taken while the lock was still
                // held.
                py::gil_scoped_release released;
                g.fetch(record, start, end, minus, into);
                return out;
            },
            py::arg("record"), py::arg("start"), py::arg("end"), py::arg("minus"),
            "Bases [start, end) of a record (clipped to it), reverse-complemented when minus");
}

}  // namespace tavrin::engine::binding

// Signal tracks: bigWig files read at random, their values and statistics
// as numpy arrays, and a batch of windows' binned targets over many tracks
// in one call, each without the interpreter lock.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/parallel.hpp"
#include "engine/binding/held.hpp"
#include "engine/tracks/bigwig.hpp"
#include "engine/tracks/vcf.hpp"

namespace tavrin::engine::binding {
namespace {

using tracks::BigWigFile;

// Runs `fill` without the interpreter lock on fresh memory, then gives that memory to numpy
// without a copy. The floats start uninitialised, so `fill` must write all n of them, and it must
// not touch Python objects. If it throws, the lock is taken back and the memory freed on the way
// out.
template <class Fill>
py::array_t<float> floats(std::size_t n, Fill &&fill) {
    // At least one float is allocated, so an empty result also has room behind its pointer.
    std::unique_ptr<float[]> out(new float[std::max<std::size_t>(n, 1)]);
    {
        py::gil_scoped_release released;
        fill(out.get());
    }
    return owned_array(std::move(out), {static_cast<py::ssize_t>(n)});
}

// Text of a file as str, each bad stretch of UTF-8 as U+FFFD.
py::object text(const char *p, std::size_t n) {
    PyObject *str = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "replace");
    if (str == nullptr) throw py::error_already_set();
    // The decoder returned a new reference, so it is taken over here; borrowing it would leak the
    // string.
    return py::reinterpret_steal<py::object>(str);
}

// The strings lie end to end in one text, with one more offset than there are strings. Offsets 0,
// 1, 4 over ACGT give A and CGT.
py::list strings(const tracks::Strings &s) {
    py::list out(s.size());
    for (std::size_t j = 0; j < s.size(); ++j)
        out[j] = text(s.text.data() + s.offsets[j], static_cast<std::size_t>(s.offsets[j + 1] - s.offsets[j]));
    return out;
}

// Copies into an array numpy owns, so the result does not depend on the vector staying alive or
// unchanged.
template <class T>
py::array_t<T> array_of(const std::vector<T> &values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

void bind_tracks(py::module_ &m) {
    py::class_<tracks::VcfParser>(m, "VcfParser", "A VCF's data lines parsed a chunk of text at a time")
        .def(py::init<std::string>(), py::arg("path"))
        .def(
            "feed",
            [](tracks::VcfParser &p, py::handle chunk) {
                // A str is refused here, as it has no buffer: the text must come as bytes.
                const HeldBytes held(chunk, false);
                // Declared after `held`, so it is destroyed first: the lock is back before `held`
                // releases the Python buffer.
                py::gil_scoped_release released;
                p.feed(held.bytes());
            },
            py::arg("chunk"), "The next bytes of the text")
        .def("finish", &tracks::VcfParser::finish, "The end of the text")
        .def(
            "variants",
            [](tracks::VcfParser &p) {
                // A reference into the parser, read with the lock held; everything returned below
                // is a copy.
                const tracks::Variants &v = p.variants();
                py::list names;
                for (const std::string &name : v.names) names.append(text(name.data(), name.size()));
                return py::make_tuple(names, array_of(v.chroms), array_of(v.positions), strings(v.refs),
                                      strings(v.alts), strings(v.ids), v.skipped);
            },
            "(names, chroms, positions, refs, alts, ids, skipped): one entry an allele; chroms are places in names");

    m.attr("STATS") = names_tuple(tracks::STATS);
    m.def("drop_track_blocks", &tracks::drop_cached_blocks,
          "Forget every bigWig's cached blocks (a block checked once stays checked)");
    py::class_<BigWigFile, std::shared_ptr<BigWigFile>>(m, "BigWigFile", "A bigWig file read at random")
        .def(py::init([](const std::string &path) {
                 // The path is already a std::string, so opening the file needs no Python object
                 // and other threads can run meanwhile.
                 py::gil_scoped_release released;
                 return std::make_shared<BigWigFile>(path);
             }),
             py::arg("path"))
        .def(
            "chroms",
            [](const BigWigFile &f) {
                py::list out;
                for (const auto &c : f.chroms()) out.append(py::make_tuple(text(c.name.data(), c.name.size()), c.length));
                return out;
            },
            "[(name, length)] in the file's order")
        .def(
            "values",
            [](const BigWigFile &f, std::size_t chrom, std::uint32_t start, std::uint32_t end) {
                return floats(end - start, [&](float *out) { f.values(chrom, start, end, out); });
            },
            py::arg("chrom"), py::arg("start"), py::arg("end"),
            "end - start values (float32) of chroms()[chrom], NaN where there is no data (start < end)")
        .def(
            "stats",
            [](const BigWigFile &f, std::size_t chrom, std::uint32_t start, std::uint32_t end, std::size_t bins,
               const std::string &stat) {
                // The name is resolved before the array is allocated and the lock released, so the
                // fill works with a plain value.
                const tracks::Stat s = tracks::stat_named(stat);
                return floats(bins, [&](float *out) { f.stats(chrom, start, end, bins, s, out); });
            },
            py::arg("chrom"), py::arg("start"), py::arg("end"), py::arg("bins"), py::arg("stat"),
            "A statistic (STATS) of each of `bins` bins of [start, end), NaN where a bin has no data")
        .def_property_readonly("is_open", [](const BigWigFile &f) { return f.is_open(); },
                               "Whether the file's descriptor is open now (it is opened when a read needs it)");

    // Works in two passes: the first checks the arguments and finds where each window's targets
    // start, the second fills one shared array in parallel. Since the places are fixed beforehand,
    // the parts write to separate stretches and need no lock among themselves.
    m.def(
        "track_bins",
        [](const std::vector<std::shared_ptr<BigWigFile>> &files, const std::vector<std::vector<std::int64_t>> &chroms,
           const NumberArray<std::int64_t> &starts_, const NumberArray<std::int64_t> &ends_,
           const NumberArray<std::uint8_t> &minus_, std::uint32_t bin_size, const std::string &stat, float missing,
           unsigned threads) {
            // Copied out of numpy while the lock is held, so the parallel part reads plain vectors
            // that Python code cannot change under it.
            const std::vector<std::int64_t> starts = numbers(starts_), ends = numbers(ends_);
            const std::vector<std::uint8_t> minus = numbers(minus_);
            const tracks::Stat s = tracks::stat_named(stat);
            const std::size_t windows = starts.size(), n = files.size();
            // A bin_size of 0 is turned away here because the loop below divides by it.
            if (chroms.size() != n || ends.size() != windows || minus.size() != windows || bin_size == 0)
                throw std::invalid_argument("track_bins: its arguments differ in length");
            for (const auto &c : chroms)
                if (c.size() != windows) throw std::invalid_argument("track_bins: its arguments differ in length");
            // Window j's targets, tracks x its bins, from at[j] on.
            std::vector<std::size_t> at(windows + 1, 0);
            for (std::size_t j = 0; j < windows; ++j) {
                // Negative starts are refused before the later casts to unsigned. A window with
                // end equal to start passes and simply has no bins.
                if (starts[j] < 0 || ends[j] < starts[j] || (ends[j] - starts[j]) % bin_size != 0)
                    throw std::invalid_argument("track_bins: a window that is not whole bins");
                // With 2 files and bins of 10, windows [0, 30) and [50, 70) take 2 x 3 and 2 x 2
                // floats, so `at` is 0, 6, 10 and its last entry is the size of the whole result.
                at[j + 1] = at[j] + n * static_cast<std::size_t>((ends[j] - starts[j]) / bin_size);
            }
            return floats(at[windows], [&](float *out) {
                const RowSplit runs(windows, threads, 4);
                each_part(runs.size(), [&](std::size_t run) {
                    for (std::size_t j = runs.first(run); j < runs.end(run); ++j) {
                        // The bin count is recovered from the offsets. With no files they are all
                        // 0, and the max keeps the division from being by zero.
                        const std::size_t bins = (at[j + 1] - at[j]) / std::max<std::size_t>(n, 1);
                        for (std::size_t t = 0; t < n; ++t) {
                            // Tracks follow one another within a window: in the example above,
                            // window 1's second track starts at 6 + 1 x 2 = 8.
                            float *row = out + at[j] + t * bins;
                            files[t]->binned(static_cast<std::size_t>(chroms[t][j]), static_cast<std::uint32_t>(starts[j]),
                                             static_cast<std::uint32_t>(ends[j]), bin_size, s, minus[j] != 0, row);
                            // Bins without data come back as NaN, which equals nothing, itself
                            // included, hence isnan. Passing NaN as `missing` leaves them as they
                            // are.
                            for (std::size_t b = 0; b < bins; ++b)
                                if (std::isnan(row[b])) row[b] = missing;
                        }
                    }
                });
            });
        },
        py::arg("files"), py::arg("chroms"), py::arg("starts"), py::arg("ends"), py::arg("minus"), py::arg("bin_size"),
        py::arg("stat"), py::arg("missing"), py::arg("threads"),
        "Each window's targets, tracks x bins of bin_size (backwards on the minus strand; NaN as missing), the "
        "windows' end to end: chroms[t][j] is window j's chromosome in files[t]");
}

}  // namespace tavrin::engine::binding

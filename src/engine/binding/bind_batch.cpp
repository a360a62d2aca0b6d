// Batches: one sequence, a batch padded or end to end, rows made elsewhere
// padded by the same rule, and a genome's regions as a batch.  Each call
// holds its sequences, releases the lock around one call of the engine and
// hands its arrays to numpy.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch/batch.hpp"
#include "engine/batch/regions.hpp"
#include "engine/binding/held.hpp"

namespace tavrin::engine::binding {
namespace {

void raise_fault(const BatchFault &fault, bool batch) {
    if (fault.row == NO_WINDOW) return;
    throw std::invalid_argument((batch ? "sequence " + std::to_string(fault.row) + ": " : std::string()) +
                                missing_id_message(fault.at));
}

Padding padding_of(bool specials, std::int64_t pad, std::int64_t max_length, bool truncation, bool left) {
    return Padding{specials, max_length, truncation, pad, left ? PaddingSide::left : PaddingSide::right};
}

template <class Id>
py::object padded_arrays(PaddedBatch<Id> batch) {
    raise_fault(batch.fault, true);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(batch.rows), static_cast<py::ssize_t>(batch.width)};
    return py::make_tuple(owned_array(std::move(batch.ids), shape), owned_array(std::move(batch.mask), shape));
}

template <class Id>
py::object flat_arrays(FlatBatch<Id> batch, bool single) {
    raise_fault(batch.fault, !single);
    const auto count = static_cast<py::ssize_t>(batch.offsets[batch.rows]);
    py::object ids = owned_array(std::move(batch.ids), {count});
    if (single) return ids;
    return py::make_tuple(std::move(ids),
                          owned_array(std::move(batch.offsets), {static_cast<py::ssize_t>(batch.rows + 1)}));
}

// A batch's sequences, and the runs of rows the rule works on.
struct Batch {
    HeldBatch held;
    RowRuns runs;
    Batch(const TokenRule &rule, py::handle seqs, bool batch, unsigned threads)
        : held(seqs, batch), runs(rule.tokenizer, held.seqs.size(), threads) {}
};

py::object flat(const TokenRule &rule, py::handle seqs, const std::string &dtype, bool specials, bool single,
                unsigned threads) {
    Batch batch(rule, seqs, !single, threads);
    return with_id_type(id_type_named(dtype), [&](auto tag) {
        using Id = typename decltype(tag)::type;
        FlatBatch<Id> out;
        {
            py::gil_scoped_release released;
            out = encode_flat<Id>(batch.runs, batch.held.seqs, specials);
        }
        return flat_arrays(std::move(out), single);
    });
}

}  // namespace

void bind_batch(py::module_ &m) {
    m.attr("ID_TYPES") = names_tuple(ID_TYPES);
    py::class_<Regions>(m, "Regions", "Regions of a genome by record number, start, end and strand")
        .def(py::init([](std::shared_ptr<genome::GenomeFile> genome, std::vector<std::int64_t> records,
                         std::vector<std::int64_t> starts, std::vector<std::int64_t> ends,
                         std::vector<std::uint8_t> minus) {
                 Regions regions{std::move(genome), std::move(records), std::move(starts), std::move(ends),
                                 std::move(minus)};
                 check_regions(regions);
                 return regions;
             }),
             py::arg("genome"), py::arg("records"), py::arg("starts"), py::arg("ends"), py::arg("minus"))
        .def("__len__", &Regions::size)
        .def(
            "fetch",
            [](const Regions &regions, unsigned threads) {
                RegionBases bases;
                {
                    py::gil_scoped_release released;
                    bases = read_regions(regions, RowSplit(regions.size(), threads));
                }
                py::list out(bases.seqs.size());
                for (std::size_t j = 0; j < bases.seqs.size(); ++j)
                    out[j] = py::bytes(reinterpret_cast<const char *>(bases.seqs[j].data), bases.seqs[j].size);
                return out;
            },
            py::arg("threads"), "Each region's bases as bytes, read on up to `threads` threads");
    m.def(
        "encode",
        [](const TokenRule &rule, py::handle seq, const std::string &dtype, bool specials) {
            return flat(rule, seq, dtype, specials, true, 1);
        },
        py::arg("rule"), py::arg("seq"), py::arg("dtype"), py::arg("specials"), "The IDs of one sequence");
    m.def(
        "encode_flat",
        [](const TokenRule &rule, py::handle seqs, const std::string &dtype, bool specials, unsigned threads) {
            return flat(rule, seqs, dtype, specials, false, threads);
        },
        py::arg("rule"), py::arg("seqs"), py::arg("dtype"), py::arg("specials"), py::arg("threads"),
        "(ids, offsets): the rows of a batch end to end");
    m.def(
        "encode_padded",
        [](const TokenRule &rule, py::handle seqs, const std::string &dtype, bool specials, std::int64_t pad,
           std::int64_t max_length, bool truncation, bool left, unsigned threads) {
            Batch batch(rule, seqs, true, threads);
            const Padding padding = padding_of(specials, pad, max_length, truncation, left);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                PaddedBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    out = encode_padded<Id>(batch.runs, batch.held.seqs, padding);
                }
                return padded_arrays(std::move(out));
            });
        },
        py::arg("rule"), py::arg("seqs"), py::arg("dtype"), py::arg("specials"), py::arg("pad"),
        py::arg("max_length"), py::arg("truncation"), py::arg("left"), py::arg("threads"),
        "(ids, attention mask): the rows of a batch padded to one length");
    m.def(
        "pad_rows",
        [](const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> &ids,
           const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> &offsets,
           const std::string &dtype, std::int64_t pad, std::int64_t max_length, bool truncation, bool left,
           std::int64_t limit, std::size_t specials) {
            if (offsets.size() < 1 || offsets.data()[0] != 0 || offsets.data()[offsets.size() - 1] != ids.size())
                throw std::invalid_argument("offsets must run from 0 to the number of IDs");
            const auto rows = static_cast<std::size_t>(offsets.size() - 1);
            const Padding padding = padding_of(false, pad, max_length, truncation, left);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                PaddedBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    out = tavrin::engine::pad_rows<Id>(ids.data(), offsets.data(), rows, padding, limit, specials);
                }
                return padded_arrays(std::move(out));
            });
        },
        py::arg("ids"), py::arg("offsets"), py::arg("dtype"), py::arg("pad"), py::arg("max_length"),
        py::arg("truncation"), py::arg("left"), py::arg("limit"), py::arg("specials") = 0,
        "(ids, attention mask): rows made before (row j is ids[offsets[j]:offsets[j + 1]]) padded as a batch, "
        "a longer row cut from its end; every ID kept below limit; specials: the special tokens each row holds, "
        "for which max_length must leave room");

    m.def(
        "encode_regions",
        [](const TokenRule &rule, const Regions &regions, const std::string &dtype, bool specials, std::int64_t pad, std::int64_t max_length, bool truncation, bool left, unsigned threads) {
            RowRuns runs(rule.tokenizer, regions.size(), threads);
            const Padding padding = padding_of(specials, pad, max_length, truncation, left);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                PaddedBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    out = encode_regions<Id>(runs, regions, padding);
                }
                return padded_arrays(std::move(out));
            });
        },
        py::arg("rule"), py::arg("regions"), py::arg("dtype"), py::arg("specials"),
        py::arg("pad"), py::arg("max_length"), py::arg("truncation"), py::arg("left"), py::arg("threads"),
        "(ids, attention mask): regions of a genome as the padded rows of a batch, on up to `threads` threads");
    m.def(
        "encode_regions_flat",
        [](const TokenRule &rule, const Regions &regions, const std::string &dtype, bool specials,
           unsigned threads) {
            RowRuns runs(rule.tokenizer, regions.size(), threads);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                FlatBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    out = encode_regions_flat<Id>(runs, regions, specials);
                }
                return flat_arrays(std::move(out), false);
            });
        },
        py::arg("rule"), py::arg("regions"), py::arg("dtype"), py::arg("specials"),
        py::arg("threads"), "(ids, offsets): regions of a genome as the rows of a batch end to end");
}

}  // namespace tavrin::engine::binding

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

// The engine reports a missing ID as data in the batch, and this turns it into an exception once
// the lock is held again. A row of NO_WINDOW means no fault. With batch set, the message starts
// with the row, so a fault in row 3 begins "sequence 3: "; a single sequence gets the bare
// message.
void raise_fault(const BatchFault &fault, bool batch) {
    if (fault.row == NO_WINDOW) return;
    throw std::invalid_argument((batch ? "sequence " + std::to_string(fault.row) + ": " : std::string()) +
                                missing_id_message(fault.at));
}

// Padding's fields stand in another order than these arguments: max_length and truncation come
// before pad. Both numbers are int64, so swapping them would compile and quietly pad with the
// wrong value.
Padding padding_of(bool specials, std::int64_t pad, std::int64_t max_length, bool truncation, bool left) {
    return Padding{specials, max_length, truncation, pad, left ? PaddingSide::left : PaddingSide::right};
}

// Copies each region into a bytes object of its own, so the list does not depend on the buffers in
// bases. It makes Python objects, so the lock must be held.
py::list bytes_list(const RegionBases &bases) {
    py::list out(bases.seqs.size());
    for (std::size_t j = 0; j < bases.seqs.size(); ++j)
        out[j] = py::bytes(reinterpret_cast<const char *>(bases.seqs[j].data), bases.seqs[j].size);
    return out;
}

// Checks the fault before any array is made, so a batch with a missing ID never reaches Python.
// The arrays are then moved out of the batch, ids and mask both as (rows, width), and lengths adds
// a third array with one entry a row.
template <class Id>
py::object padded_arrays(PaddedBatch<Id> batch, bool lengths = false) {
    raise_fault(batch.fault, true);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(batch.rows), static_cast<py::ssize_t>(batch.width)};
    py::object ids = owned_array(std::move(batch.ids), shape), mask = owned_array(std::move(batch.mask), shape);
    if (!lengths) return py::make_tuple(std::move(ids), std::move(mask));
    return py::make_tuple(std::move(ids), std::move(mask),
                          owned_array(std::move(batch.lengths), {static_cast<py::ssize_t>(batch.rows)}));
}

// Gives one of three shapes: the bare IDs for a single sequence, (ids, offsets, weights) when the
// batch carries weights, else (ids, offsets).
template <class Id>
py::object flat_arrays(FlatBatch<Id> batch, bool single) {
    raise_fault(batch.fault, !single);
    // The last of the rows + 1 offsets is the number of IDs: rows of 3 and 2 IDs have offsets 0,
    // 3, 5 and a count of 5. It is read first because offsets is moved away below.
    const auto count = static_cast<py::ssize_t>(batch.offsets[batch.rows]);
    py::object ids = owned_array(std::move(batch.ids), {count});
    if (single) return ids;
    py::object offsets = owned_array(std::move(batch.offsets), {static_cast<py::ssize_t>(batch.rows + 1)});
    if (batch.weights) return py::make_tuple(std::move(ids), std::move(offsets), owned_array(std::move(batch.weights), {count}));
    return py::make_tuple(std::move(ids), std::move(offsets));
}

// Rows made before as a padded batch of the named ID type, the lock released.
template <class In>
py::object padded_rows(const std::vector<Row<In>> &rows, const std::string &dtype, const Padding &padding,
                       std::int64_t limit, std::size_t specials, unsigned threads, bool lengths = false) {
    // The dtype's name becomes a type at this point: with_id_type calls the lambda with a tag, and
    // the tag's type picks which pad_rows is run.
    return with_id_type(id_type_named(dtype), [&](auto tag) {
        using Id = typename decltype(tag)::type;
        // Declared outside the inner block so that it outlives the release: the engine fills it
        // without the lock, and padded_arrays makes Python objects from it with the lock back.
        PaddedBatch<Id> out;
        {
            // Takes the lock back at the end of the block, also when the engine throws. Nothing
            // inside the block may touch a Python object; rows holds plain pointers and counts
            // only.
            py::gil_scoped_release released;
            out = tavrin::engine::pad_rows<Id>(rows.data(), rows.size(), padding, limit, specials, threads);
        }
        return padded_arrays(std::move(out), lengths);
    });
}

// Alleles to put into regions, as the engine reads them (alts: bytes each).
Edits edits_of(const NumberArray<std::int64_t> &positions, const NumberArray<std::int64_t> &ref_lengths,
               const py::list &alts) {
    // The offsets start with a 0 so that allele j is alts[alt_offsets[j]:alt_offsets[j + 1]].
    // Alleles of 1, 0 and 2 bytes give 0, 1, 1, 3, an empty allele being two equal neighbours.
    Edits edits{numbers(positions), numbers(ref_lengths), {}, {0}};
    for (const py::handle alt : alts) {
        // The hold on an allele ends with each pass, so its bytes are copied into edits.alts,
        // which the engine can then read without the lock.
        const HeldBytes held(alt);
        edits.alts.insert(edits.alts.end(), held.data(), held.data() + held.size());
        edits.alt_offsets.push_back(edits.alts.size());
    }
    return edits;
}

// A batch's sequences, and the runs of rows the rule works on.
struct Batch {
    // Must stay declared before runs: members are built in the order of declaration, and runs is
    // built from the sequences in held.
    HeldBatch held;
    RowRuns runs;
    Batch(const TokenRule &rule, py::handle seqs, bool batch, unsigned threads)
        : held(seqs, batch), runs(rule.tokenizer, held.seqs.size(), threads, bytes_of(held.seqs)) {}

  private:
    // Static, since it is called while the Batch is still being built. Sequences of 10 and 30
    // bytes give 40, which RowRuns gets along with the number of rows and threads.
    static std::size_t bytes_of(const std::vector<Bytes> &seqs) noexcept {
        std::size_t bytes = 0;
        for (const Bytes &seq : seqs) bytes += seq.size;
        return bytes;
    }
};

// The common body of encode and encode_flat. The flag single decides how seqs is taken, whether a
// fault names its row, and whether offsets are returned.
py::object flat(const TokenRule &rule, py::handle seqs, const std::string &dtype, bool specials, bool single,
                unsigned threads) {
    // Built while the lock is held, as it reads Python objects, and kept to the end of the call,
    // because the engine reads batch.held.seqs after the lock is released.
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

// The functions below share one order: Python arguments are read and checked with the lock held,
// the engine runs without it, and the result becomes Python objects once it is back.
void bind_batch(py::module_ &m) {
    m.attr("ID_TYPES") = names_tuple(ID_TYPES);
    py::class_<Regions>(m, "Regions", "Regions of a genome by record number, start, end and strand")
        .def(py::init([](std::shared_ptr<genome::GenomeFile> genome, const NumberArray<std::int64_t> &records,
                         const NumberArray<std::int64_t> &starts, const NumberArray<std::int64_t> &ends,
                         const NumberArray<std::uint8_t> &minus) {
                 // Records, starts and ends have one type, so their order here must follow the
                 // fields of Regions. The shared pointer keeps the genome alive as long as the
                 // Regions that reads from it.
                 Regions regions{std::move(genome), numbers(records), numbers(starts), numbers(ends), numbers(minus)};
                 // Runs before the object is handed to Python. The functions below that take a
                 // Regions do not call it again, so another way of making one would need this
                 // check too.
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
                    // Only bases are wanted, so the work is divided by read_split; the encoding
                    // functions use region_runs, which also takes the tokenizer.
                    bases = read_regions(regions, read_split(regions, threads));
                }
                return bytes_list(bases);
            },
            py::arg("threads"), "Each region's bases as bytes, read on up to `threads` threads")
        .def(
            "fetch_edited",
            [](const Regions &regions, const NumberArray<std::int64_t> &positions,
               const NumberArray<std::int64_t> &ref_lengths, const py::list &alts, unsigned threads) {
                // Walks a Python list, so it has to come before the lock is released.
                const Edits edits = edits_of(positions, ref_lengths, alts);
                RegionBases bases;
                {
                    py::gil_scoped_release released;
                    bases = read_edited(regions, edits, read_split(regions, threads));
                }
                return bytes_list(bases);
            },
            py::arg("positions"), py::arg("ref_lengths"), py::arg("alts"), py::arg("threads"),
            "Each region's bases with an allele put in (alts[j] in place of ref_lengths[j] bases from "
            "positions[j]), cut to the region's length, as bytes");
    m.def(
        "encode",
        [](const TokenRule &rule, py::handle seq, const std::string &dtype, bool specials) {
            // Runs on one thread and passes single as true, so the result is the ID array itself
            // and not a tuple.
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
            // Always taken as a batch, so a batch of one sequence still gives arrays of two
            // dimensions, with one row.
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
        [](const py::array &ids, const NumberArray<std::int64_t> &offsets, const std::string &dtype, std::int64_t pad,
           std::int64_t max_length, bool truncation, bool left, std::int64_t limit, std::size_t specials,
           unsigned threads, bool lengths) {
            // int32 rows (as the encoders give them) are read as they are; others as int64.
            const bool narrow = py::isinstance<NumberArray<std::int32_t>>(ids);
            // ensure returns an empty handle instead of throwing when ids cannot be converted,
            // which the next line tests. The converted array may be a new one, so wide must live
            // until the rows pointing into it have been padded.
            const auto wide = narrow ? NumberArray<std::int64_t>() : NumberArray<std::int64_t>::ensure(ids);
            if (!narrow && !wide) throw py::type_error("ids must be an array of integers");
            const auto size = narrow ? ids.size() : wide.size();
            const std::int64_t *at = offsets.data();
            // The size is tested first, since the other two tests read the first and last entries.
            // No rows at all still needs the single offset 0. For 5 IDs, offsets 0, 3, 5 pass and
            // 0, 3, 4 do not.
            if (offsets.size() < 1 || at[0] != 0 || at[offsets.size() - 1] != size)
                throw std::invalid_argument("offsets must run from 0 to the number of IDs");
            const auto n = static_cast<std::size_t>(offsets.size() - 1);
            // With the two ends already checked, offsets that never decrease keep each row inside
            // ids. Equal neighbours make an empty row. A decrease would give a negative length,
            // which the cast to std::size_t below would turn into a huge one.
            for (std::size_t j = 0; j < n; ++j)
                if (at[j + 1] < at[j]) throw std::invalid_argument("offsets must not decrease");
            // Generic because the rows take the type of the array read: In is what data points to
            // without its const, so int32 for narrow IDs and int64 otherwise.
            auto rows_of = [&](const auto *data) {
                using In = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
                std::vector<Row<In>> rows(n);
                // A row is a pointer into the array and a count, so no IDs are copied: offsets 0,
                // 3, 5 give 3 IDs from data and 2 from data + 3.
                for (std::size_t j = 0; j < n; ++j) rows[j] = {data + at[j], static_cast<std::size_t>(at[j + 1] - at[j])};
                return rows;
            };
            // Passes false for specials, as these rows are finished already; the number of special
            // tokens each holds goes to padded_rows as a separate argument.
            const Padding padding = padding_of(false, pad, max_length, truncation, left);
            // ids is an untyped array whose data() is a void pointer. The cast to int32 holds only
            // because narrow was tested, so the two must change together.
            return narrow ? padded_rows(rows_of(static_cast<const std::int32_t *>(ids.data())), dtype, padding, limit,
                                        specials, threads, lengths)
                          : padded_rows(rows_of(wide.data()), dtype, padding, limit, specials, threads, lengths);
        },
        py::arg("ids"), py::arg("offsets"), py::arg("dtype"), py::arg("pad"), py::arg("max_length"),
        py::arg("truncation"), py::arg("left"), py::arg("limit"), py::arg("specials") = 0, py::arg("threads") = 1,
        py::arg("lengths") = false,
        "(ids, attention mask[, lengths]): rows made before (row j is ids[offsets[j]:offsets[j + 1]]) padded as a batch, "
        "a longer row cut from its end; every ID kept below limit; specials: the special tokens each row holds, "
        "for which max_length must leave room");
    m.def(
        "pad_row_list",
        [](const py::list &list, const std::string &dtype, std::int64_t pad, std::int64_t max_length, bool truncation,
           bool left, std::int64_t limit, unsigned threads) {
            // Rows as the items of a batch hold them: each a 1-D array of
            // int32 (or each of int64), read where it is.  TypeError for
            // anything else, which the caller makes into one array.
            const std::size_t n = list.size();
            // The first item settles the type for the whole list. An empty list counts as int64
            // and simply yields no rows.
            const bool narrow = n > 0 && py::isinstance<NumberArray<std::int32_t>>(list[0]);
            // The argument is only there for its type, which a lambda can't be given directly:
            // std::int32_t{} makes In int32.
            auto rows_of = [&](auto tag) {
                using In = decltype(tag);
                std::vector<Row<In>> rows(n);
                for (std::size_t j = 0; j < n; ++j) {
                    const py::handle item = list[j];
                    // Tests the item without converting it. Converting would make a temporary
                    // array, and the row's pointer would outlast it. An int64 array after an int32
                    // one therefore raises TypeError.
                    if (!py::isinstance<NumberArray<In>>(item)) throw py::type_error("rows of one integer type");
                    const auto row = py::reinterpret_borrow<py::array>(item);
                    // size() counts the entries over all dimensions, so without this test an array
                    // of shape (2, 3) would pass as one row of 6 IDs.
                    if (row.ndim() != 1) throw py::type_error("rows of one dimension");
                    rows[j] = {static_cast<const In *>(row.data()), static_cast<std::size_t>(row.size())};
                }
                return rows;
            };
            const Padding padding = padding_of(false, pad, max_length, truncation, left);
            // The 0 is the count of special tokens, which this function does not take from its
            // caller; lengths keeps its default, so a pair comes back.
            return narrow ? padded_rows(rows_of(std::int32_t{}), dtype, padding, limit, 0, threads)
                          : padded_rows(rows_of(std::int64_t{}), dtype, padding, limit, 0, threads);
        },
        py::arg("rows"), py::arg("dtype"), py::arg("pad"), py::arg("max_length"), py::arg("truncation"),
        py::arg("left"), py::arg("limit"), py::arg("threads") = 1,
        "(ids, attention mask): rows made before, a list of 1-D int32 (or int64) arrays, padded as pad_rows pads "
        "them; TypeError for rows of another kind");

    m.def(
        "encode_regions",
        [](const TokenRule &rule, const Regions &regions, const std::string &dtype, bool specials, std::int64_t pad,
           std::int64_t max_length, bool truncation, bool left, unsigned threads, bool lengths) {
            // No Batch is needed, since there are no Python sequences to hold: the engine is given
            // the regions themselves, and the bases never pass through Python.
            RowRuns runs = region_runs(rule.tokenizer, regions, threads);
            const Padding padding = padding_of(specials, pad, max_length, truncation, left);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                PaddedBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    out = encode_regions<Id>(runs, regions, padding);
                }
                return padded_arrays(std::move(out), lengths);
            });
        },
        py::arg("rule"), py::arg("regions"), py::arg("dtype"), py::arg("specials"),
        py::arg("pad"), py::arg("max_length"), py::arg("truncation"), py::arg("left"), py::arg("threads"),
        py::arg("lengths") = false,
        "(ids, attention mask): regions of a genome as the padded rows of a batch, on up to `threads` threads; with "
        "lengths, (ids, attention mask, each row's tokens as int64)");
    m.def(
        "encode_regions_flat",
        [](const TokenRule &rule, const Regions &regions, const std::string &dtype, bool specials,
           unsigned threads, std::optional<float> soft_mask_weight) {
            RowRuns runs = region_runs(rule.tokenizer, regions, threads);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                FlatBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    // None arrives as an empty optional. Whether the caller gets two arrays or
                    // three is decided later by flat_arrays, from the weights in the batch and not
                    // from this argument.
                    out = encode_regions_flat<Id>(runs, regions, specials, soft_mask_weight);
                }
                // Passes false for single, so even one region comes back with its offsets, and a
                // fault names the region's row.
                return flat_arrays(std::move(out), false);
            });
        },
        py::arg("rule"), py::arg("regions"), py::arg("dtype"), py::arg("specials"), py::arg("threads"),
        py::arg("soft_mask_weight") = py::none(),
        "(ids, offsets): regions of a genome as the rows of a batch end to end; with soft_mask_weight, (ids, "
        "offsets, weights): each token's weight (float32), soft_mask_weight where its bases include a lower-case "
        "letter, else 1 (the specials 1)");
    m.def(
        "encode_edited_flat",
        [](const TokenRule &rule, const Regions &regions, const NumberArray<std::int64_t> &positions,
           const NumberArray<std::int64_t> &ref_lengths, const py::list &alts, const std::string &dtype, bool specials,
           unsigned threads) {
            const Edits edits = edits_of(positions, ref_lengths, alts);
            RowRuns runs = region_runs(rule.tokenizer, regions, threads);
            return with_id_type(id_type_named(dtype), [&](auto tag) {
                using Id = typename decltype(tag)::type;
                FlatBatch<Id> out;
                {
                    py::gil_scoped_release released;
                    // Reading and encoding share one release of the lock and the same runs. The
                    // bases stay in a named variable because encode_flat works from bases.seqs and
                    // they must last until it returns.
                    const RegionBases bases = read_edited(regions, edits, runs);
                    out = encode_flat<Id>(runs, bases.seqs, specials);
                }
                return flat_arrays(std::move(out), false);
            });
        },
        py::arg("rule"), py::arg("regions"), py::arg("positions"), py::arg("ref_lengths"), py::arg("alts"),
        py::arg("dtype"), py::arg("specials"), py::arg("threads"),
        "(ids, offsets): regions of a genome with an allele put into each (as Regions.fetch_edited puts it) as "
        "the rows of a batch end to end");
}

}  // namespace tavrin::engine::binding

// The file jobs: a stream's blocks (the feed), the job run on each, and what
// it hands back (an output, or Parquet pages), with the fault that stopped a
// block named on both sides.
#include <pybind11/native_enum.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/binding/held.hpp"
#include "engine/genome/bgzf.hpp"
#include "engine/jobs/block_feed.hpp"
#include "engine/jobs/file_jobs.hpp"

namespace tavrin::engine::binding {
namespace {

Format format_of(bool fastq) { return fastq ? Format::fastq : Format::fasta; }

// The block Take gives, taken without the interpreter lock, or None.
template <std::optional<Block> (BlockFeed::*Take)()>
py::object taken(BlockFeed &feed) {
    // The lambda gives the release a scope of its own, so the lock is back before the cast below.
    // The method is a template argument, which lets take and finish share this code.
    std::optional<Block> block = [&] {
        py::gil_scoped_release released;
        return (feed.*Take)();
    }();
    // The block is moved into its Python object, so its buffer is not copied.
    return block ? py::cast(std::move(*block)) : py::object(py::none());
}

// A block's rows for each shard in turn: ParquetPages or MegatronSequences,
// None for a shard with none of them.
py::list parts(EncodedRows rows) {
    py::list out;
    // Generic because pages and sequences hold different types. An empty part still adds None, so
    // a part's place in the list is its shard's number.
    const auto add = [&out](auto &each) {
        for (auto &part : each) out.append(part ? py::cast(std::move(part)) : py::object(py::none()));
    };
    // An empty pages is what marks rows as Megatron sequences. When both are empty the list is
    // empty too.
    if (rows.pages.empty()) add(rows.sequences);
    else add(rows.pages);
    return out;
}

// What both jobs tell the frame that feeds them.
template <class Job, class Class>
void bind_job_shape(Class &cls) {
    // Job has to be named by the caller, while Class is deduced. A job type bound this way needs
    // carry(), as_is() and a static pieces_per_chunk.
    cls.def_property_readonly("carry", [](const Job &job) { return job.carry(); },
                              "Bases a block needs from before it when a record is cut across blocks (None: whole "
                              "records only)")
        .def_property_readonly("as_is", [](const Job &job) { return job.as_is(); },
                               "Whether the letters are taken as they are")
        .def_property_readonly(
            "pieces_per_chunk", [](const Job &) { return Job::pieces_per_chunk; },
            "How many blocks a chunk of a long record is cut into");
}

void bind_records(py::module_ &m) {
    // A native enum becomes a real IntEnum, so its members compare equal to plain integers. The
    // registration is not complete until finalize() is called.
    py::native_enum<Fault>(m, "Fault", "enum.IntEnum", "Why a block stopped before its end")
        .value("none", Fault::none, "it did not")
        .value("malformed", Fault::malformed, "a FASTQ record without '@', '+' or a quality of its sequence's length")
        .value("cut_short", Fault::cut_short, "a FASTQ record with fewer than four lines at the end of the input")
        .finalize();

    // No constructor is bound, so Python gets blocks only from a Cutter's take and finish and can
    // merely measure them or pass them to a job.
    py::class_<Block>(m, "Block", "Whole records of the input, held by the engine")
        .def("__len__", [](const Block &b) { return b.buffer.size(); });

    py::class_<BlockFeed>(m, "Cutter", "Bytes of a FASTA or FASTQ stream, cut into blocks that end where a record ends")
        .def(py::init([](bool fastq, std::optional<std::size_t> carry, bool as_is, std::size_t piece_bytes) {
                 return std::make_unique<BlockFeed>(format_of(fastq), carry, as_is, piece_bytes);
             }),
             py::arg("fastq"), py::kw_only(), py::arg("carry") = py::none(), py::arg("as_is") = false,
             py::arg("piece_bytes") = std::size_t{1} << 20,
             "carry: None, blocks of whole records only; or a FASTA record longer than piece_bytes may be cut "
             "across blocks, each holding the last `carry` bases before it (counted with spaces and tabs when "
             "as_is)")
        .def(
            "push",
            [](BlockFeed &feed, py::handle data) {
                // Declared before the release, so it is destroyed after the lock has been taken
                // back; letting go of a Python object needs the lock.
                const HeldBytes view(data, false);
                // The copy and the count of line breaks need no Python, and a
                // thread inflating the next chunk wants the lock meanwhile.
                py::gil_scoped_release released;
                feed.push(view.data(), view.size());
            },
            py::arg("data"), "Hold more bytes of the stream")
        .def(
            "read_from",
            [](BlockFeed &feed, int fd, std::size_t max) {
                // The wait for input happens without the lock, so other Python threads run on
                // while a slow pipe is read.
                py::gil_scoped_release released;
                // A signal (Ctrl-C) that interrupts the read is handled by
                // Python first: its exception stops the read.
                return feed.read_from(fd, max, [] {
                    // The callback is called from inside the release, and PyErr_CheckSignals may
                    // run Python handlers, so the lock is taken for just this check.
                    const py::gil_scoped_acquire held;
                    // A nonzero result means a handler raised. The throw carries that exception
                    // out through read_from, and the outer release takes the lock back before it
                    // reaches Python.
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                });
            },
            py::arg("fd"), py::arg("max"),
            "Hold up to max more bytes read from a file descriptor straight into the engine's memory; "
            "how many were read (0 at the end)")
        .def("take", &taken<&BlockFeed::take>,
             "The whole records held so far (or the lines of a record cut short) as a Block, or None")
        .def("finish", &taken<&BlockFeed::finish>,
             "Everything held, at the end of the input, as a Block (None when nothing is)")
        .def_property_readonly(
            "held",
            [](BlockFeed &feed) {
                py::gil_scoped_release released;
                return feed.held();
            },
            "Bytes held, not yet in a block");
}

}  // namespace

void bind_jobs(py::module_ &m) {
    // Comes first so that Block and Fault are registered when the jobs that take and return them
    // are bound; pybind11 then writes their Python names into the signatures.
    bind_records(m);

    py::class_<Output>(m, "Output", py::buffer_protocol(), "What a job wrote for a block (bytes-like, read-only)")
        .def_buffer([](Output &o) {
            // Never a null pointer, which some consumers (Arrow) refuse even for no bytes.
            static char nothing = 0;
            char *data = o.buffer.data() != nullptr ? const_cast<char *>(o.buffer.data()) : &nothing;
            // One dimension of unsigned bytes with a stride of 1. The consumer reads the engine's
            // memory directly, whereas __bytes__ below makes a copy.
            return py::buffer_info(data, 1, py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(o.buffer.size())}, {1}, true);
        })
        .def("__len__", [](const Output &o) { return o.buffer.size(); })
        .def("__bytes__", [](const Output &o) { return py::bytes(o.buffer.data(), o.buffer.size()); });

    m.def(
        "kept_memory", [] { return py::make_tuple(kept_bytes(), kept_bounds()); },
        "((arrays, maps), (their bounds)): the bytes of freed batch arrays and byte buffers kept for reuse now");
    m.def(
        "is_bgzf",
        [](py::handle head) {
            const HeldBytes held(head, false);
            // True for BGZF only: any other kind that kind_of tells apart gives False.
            return bgzf::kind_of(held.data(), held.size()) == bgzf::Kind::bgzf;
        },
        py::arg("head"), "Whether a stream starting with these bytes (18 or more) is BGZF, as bgzip writes it");
    m.def(
        "inflate_bgzf",
        [](py::handle data, unsigned threads) {
            // Each stretch's data in a buffer of its own, back here once the cutter has taken it.
            static const auto sinks = std::make_shared<Recycler<ByteSink>>(2, std::size_t{16} << 20);
            const HeldBytes held(data, false);
            // The Output gets the pool together with the buffer, so that it can give the buffer
            // back.
            auto out = std::make_unique<Output>(sinks->get(), sinks);
            bgzf::Members done;
            {
                py::gil_scoped_release released;
                // The members are inflated straight into the Output's buffer, so the data is not
                // copied again on its way to Python.
                done = bgzf::inflate_members(held.data(), held.size(), threads, out->buffer);
            }
            // An empty text stands for no fault. A fault is returned and not thrown, because
            // throwing would lose the members inflated before it. fault_at has a meaning only when
            // the fault is not None.
            const py::object fault = done.fault.empty() ? py::object(py::none()) : py::object(py::str(done.fault));
            // The caller uses consumed to carry on: if 70 of 100 bytes were whole members, the
            // last 30 must be given again with the bytes that follow them.
            return py::make_tuple(std::move(out), done.consumed, done.other, fault, done.fault_at);
        },
        py::arg("data"), py::arg("threads"),
        "(data, consumed, other, fault, fault_at): the whole BGZF members at the start of data inflated on up to "
        "`threads` threads (CRC and sizes checked), the bytes of them consumed; other: a gzip member that is not "
        "BGZF comes next; fault: why the member fault_at bytes in does not inflate (the members before it are in "
        "data), else None");

    py::class_<TranslationJob> translation(m, "Translation",
                                           "The file job on a block: each record as a protein FASTA record");
    translation
        .def(py::init([](bool fastq, bool bidi, bool reduce, bool as_is) {
                 // Three of the four fields are bools, so their order here must match
                 // ProteinOptions. The Python side takes them by keyword only and cannot mix them
                 // up.
                 return TranslationJob(ProteinOptions{format_of(fastq), bidi, reduce, as_is});
             }),
             py::kw_only(), py::arg("fastq") = false, py::arg("bidi") = false, py::arg("reduce") = false,
             py::arg("as_is") = false)
        .def(
            "run",
            [](const TranslationJob &job, const Block &block) {
                TranslationJob::Done done;
                {
                    py::gil_scoped_release released;
                    done = job.run(block);
                }
                // A reference into done.block, which stays valid below because only done.out is
                // moved.
                const ProteinCounts &counts = done.block.counts;
                return py::make_tuple(std::move(done.out), counts.records, counts.bases, counts.residues,
                                      done.block.fault);
            },
            py::arg("block"),
            "(output, records, bases, residues, fault): a fault (a Fault) is at the record after the last one "
            "written");
    bind_job_shape<TranslationJob>(translation);

    py::class_<TextRows>(m, "TextRows", "A block's rows with their bases as text, to be encoded elsewhere")
        .def(
            "texts",
            [](const TextRows &r) {
                // Made at its full length with empty slots, so each slot has to be filled before
                // the list is returned.
                py::list out(r.rows());
                for (std::size_t j = 0; j < r.rows(); ++j) {
                    const Bytes text = r.text(j);
                    // Bytes that are not valid UTF-8 become U+FFFD and do not raise. The call
                    // returns a new reference, or null with a Python error set, which is then
                    // passed on.
                    PyObject *str = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(text.data),
                                                         static_cast<Py_ssize_t>(text.size), "replace");
                    if (str == nullptr) throw py::error_already_set();
                    // Takes over the reference to str, so it must not be released again here. It
                    // does not release what the slot held before, which suits only a slot that is
                    // still empty.
                    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(j), str);
                }
                return out;
            },
            "Each row's bases, as read, as str")
        .def(
            "encoded",
            [](TextRows &r, const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> &ids,
               const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> &offsets) {
                EncodedRows rows;
                {
                    py::gil_scoped_release released;
                    // The engine reads both arrays through raw pointers without the lock; the
                    // arguments keep them alive. Arrays of another type were converted to int32 on
                    // the way in.
                    rows = r.encoded(ids.data(), static_cast<std::size_t>(ids.size()), offsets.data(),
                                     static_cast<std::size_t>(offsets.size()));
                }
                // Read before rows is moved into parts: the order in which a call's arguments are
                // evaluated is not fixed, so reading it inside the call could come after the move.
                const std::size_t starts = rows.record_starts;
                return py::make_tuple(parts(std::move(rows)), starts);
            },
            py::arg("ids"), py::arg("offsets"),
            "(parts, record_starts): the rows with these IDs, row j's ids[offsets[j]:offsets[j + 1]] (int32), as "
            "the job's parts");

    // Held by shared_ptr because each Tokenization takes a share of it, so Python may drop its own
    // reference while a job still uses the object.
    py::class_<DatasetRows, std::shared_ptr<DatasetRows>>(
        m, "DatasetRows", "What the dataset job's rows become: Parquet pages, or Megatron's sequences, in shards")
        .def(py::init([](std::int64_t max_id, bool starts, bool strands, bool megatron, std::size_t shards) {
                 parquet::Columns c;
                 c.starts = starts;
                 c.strands = strands;
                 c.max_id = max_id;
                 // Left empty for Parquet pages. When set, it holds the type of the Megatron IDs,
                 // chosen from the largest ID: 4,095 gives uint16 and 70,000 gives int32.
                 std::optional<megatron::DType> type;
                 if (megatron) type = megatron::dtype_for(max_id);
                 return std::make_shared<DatasetRows>(c, type, shards);
             }),
             py::kw_only(), py::arg("max_id"), py::arg("starts") = false, py::arg("strands") = false,
             py::arg("megatron") = false, py::arg("shards") = 1,
             "max_id: the largest ID there may be; starts, strands: the Parquet columns; megatron: Megatron's "
             "sequences instead (uint16 IDs when max_id is below 65,500, else int32); shards: the files the rows "
             "are dealt to in turn")
        .def_property_readonly("shards", [](const DatasetRows &r) { return r.shards; });

    py::class_<TokenJob> tokenization(m, "Tokenization", "The dataset job on a block: its rows as Parquet pages");
    tokenization
        .def(py::init([](bool fastq, const TokenRule &rule, bool specials, bool texts, std::size_t window,
                         std::size_t overlap, bool both_strands, std::size_t min_length,
                         std::shared_ptr<const DatasetRows> rows) {
                 // Set field by field, since several fields share a type (four bools, three sizes)
                 // and a list of bare values could be put in the wrong order unnoticed.
                 TokenOptions options;
                 options.format = format_of(fastq);
                 options.rule = rule.rule;
                 options.specials = specials;
                 options.texts = texts;
                 options.window = window;
                 options.overlap = overlap;
                 options.both_strands = both_strands;
                 options.min_length = min_length;
                 // The vocabulary is passed beside the options, which hold only the inner rule.
                 return TokenJob(options, rule.vocabulary, std::move(rows));
             }),
             py::kw_only(), py::arg("fastq"), py::arg("rule"), py::arg("specials") = false, py::arg("texts") = false,
             py::arg("window") = 0, py::arg("overlap") = 0, py::arg("both_strands") = false,
             py::arg("min_length") = 0, py::arg("rows"))
        .def(
            "run",
            [](const TokenJob &job, const Block &block) {
                TokenJob::Done done;
                {
                    py::gil_scoped_release released;
                    done = job.run(block);
                }
                const TokenBlock &b = done.block;
                // A window without an ID comes back as text and is not raised, so the rows written
                // before it still reach the caller. NO_WINDOW stands for none missing.
                const py::object missing = b.missing_window == NO_WINDOW
                                               ? py::object(py::none())
                                               : py::object(py::str(missing_id_message(b.missing_window)));
                // Both counts are taken before done.rows is moved away on the next line.
                const std::size_t ids = done.rows.ids, starts = done.rows.record_starts;
                // When the job made text rows, they are handed over as one TextRows object, and
                // the caller gets the parts later from its encoded(). Otherwise the parts are made
                // now, one a shard.
                py::object rows = done.texts ? py::cast(std::move(done.texts)) : py::object(parts(std::move(done.rows)));
                return py::make_tuple(std::move(rows), b.records, b.rows, ids, b.fault, missing, starts);
            },
            py::arg("block"),
            "(parts, records, rows, ids, fault, missing, record_starts): the block's rows as the job's parts "
            "(TextRows, for texts, whose encoded() gives them); fault as for Translation; missing, what is said "
            "of a window without an ID in the record after the last one written, when the vocabulary has no "
            "unknown token; record_starts, the records whose first row is in the block (counted for Megatron's "
            "documents and for shards)");
    // Gives this job the same three properties as Translation, so the code that feeds blocks can
    // treat both alike.
    bind_job_shape<TokenJob>(tokenization);
}

}  // namespace tavrin::engine::binding

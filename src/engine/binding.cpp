// tavrin_bulk._engine: the record engine as Python sees it.  The only file of
// the engine that touches Python objects.  Blocks and outputs live in memory of
// the engine's own, so a block is worked on with the interpreter lock released
// and no Python object is looked at until the lock is back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <mutex>
#include <optional>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/batch.hpp"
#include "engine/bpe.hpp"
#include "engine/byte_sink.hpp"
#include "engine/file_jobs.hpp"
#include "engine/genome.hpp"
#include "engine/regions.hpp"
#include "engine/kmer_ids.hpp"
#include "engine/records.hpp"
#include "engine/recycler.hpp"
#include "engine/token_records.hpp"
#include "engine/token_rules.hpp"

namespace py = pybind11;

namespace tavrin::engine {
namespace {

// A BlockCutter as Python threads may share it: block_of and the bindings below release the
// interpreter lock first and take `busy` second, in that order throughout. Waiting for `busy` with
// the interpreter lock held could deadlock, because read_fd takes the interpreter lock back while
// its caller holds `busy`.
struct Cutter {
    BlockCutter cutter;
    // Held by every call: a push runs without the interpreter lock.
    std::mutex busy;
    // Shared, not owned outright, because it is handed to the blocks made here, and Python may
    // keep those longer than the cutter.
    std::shared_ptr<Recycler<ByteSink>> buffers = std::make_shared<Recycler<ByteSink>>();

    explicit Cutter(Format format) : cutter(format) {}

    // The bytes that take() gives, taken without the interpreter lock, as a
    // Block (None when there are none).
    template <class Take>
    py::object block_of(Take &&take) {
        // Declared outside the inner scope so that they outlive it: the bytes are taken without
        // the interpreter lock, but the Python object is made from them once it is back.
        ByteSink bytes;
        Piece piece;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(busy);
            bytes = take(piece);
        }
        // A record's end may come with no bytes of its own (the input ended
        // right after the block before): the block still says so.
        if (bytes.size() == 0 && !piece.continued) return py::none();
        Block block(std::move(bytes), buffers);
        block.piece = std::move(piece);
        return py::cast(std::move(block));
    }
};

// The bytes of a sequence argument, held until this is destroyed (with the
// interpreter lock): the UTF-8 form of a str, or the contiguous buffer of any
// bytes-like object (a bytearray cannot be resized while its buffer is held).
// The object is held too, so the bytes stay valid without the lock.
class HeldBytes {
  public:
    // text: whether a str is taken (a stream of file bytes takes none).
    explicit HeldBytes(py::handle obj, bool text = true) {
        // The UTF-8 form is kept by the str object itself, so a reference to the str is enough to
        // keep the pointer valid. With `text` false, a str falls through to the buffer request,
        // which fails with Python's own TypeError.
        if (text && PyUnicode_Check(obj.ptr())) {
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
            // A str holding a lone surrogate has no UTF-8 form; Python has set the error already,
            // and it is passed on as it is.
            if (p == nullptr) throw py::error_already_set();
            text_ = py::reinterpret_borrow<py::object>(obj);
            bytes_ = {reinterpret_cast<const std::uint8_t *>(p), static_cast<std::size_t>(n)};
            return;
        }
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        held_view_ = true;
        bytes_ = {static_cast<const std::uint8_t *>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    // Moving leaves the source with no view to release, so the buffer is released once, by the
    // last holder. `bytes_` can be copied as it stands, since it points into the Python object and
    // not into this one.
    HeldBytes(HeldBytes &&other) noexcept
        : text_(std::move(other.text_)), view_(other.view_), held_view_(std::exchange(other.held_view_, false)),
          bytes_(other.bytes_) {}
    HeldBytes &operator=(HeldBytes &&) = delete;
    HeldBytes(const HeldBytes &) = delete;
    // Releasing the view and dropping `text_` both touch Python objects, so a HeldBytes must be
    // declared before any scope that releases the interpreter lock, to be destroyed after that
    // scope ends.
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

Format format_of(bool fastq) { return fastq ? Format::fastq : Format::fasta; }

// read(2) into `room`, without the interpreter lock.  A signal (Ctrl-C) that
// interrupts it is handled by Python first: its exception stops the read.
std::size_t read_fd(int fd, char *room, std::size_t max) {
    while (true) {
        const ssize_t n = ::read(fd, room, max);
        if (n >= 0) return static_cast<std::size_t>(n);
        // Saved at once, because taking the interpreter lock back may itself change errno.
        const int error = errno;
        const py::gil_scoped_acquire held;
        if (error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        // No exception from the handlers means the read is tried again. `held` ends with this turn
        // of the loop, so the next read runs without the interpreter lock once more.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// fn(tag) with tag's ::type the ID type named by `dtype`.
template <class T>
struct Tag {
    using type = T;
};
// Each branch instantiates `fn` for its type, and all must return the same type, which is why the
// lambdas passed here declare py::object. An unknown name throws before `fn` runs, so nothing has
// been allocated for it.
template <class Fn>
decltype(auto) with_id_type(const std::string &dtype, Fn &&fn) {
    if (dtype == "int32") return fn(Tag<std::int32_t>{});
    if (dtype == "int64") return fn(Tag<std::int64_t>{});
    if (dtype == "uint16") return fn(Tag<std::uint16_t>{});
    throw std::invalid_argument("dtype must be int32, int64 or uint16, not " + dtype);
}

// `where` is a ready-made prefix, empty for a single sequence. For row 2 the message starts
// "sequence 2: the window at 17 is not in the vocabulary". pybind11 turns std::invalid_argument
// into ValueError.
[[noreturn]] void no_id_for(std::size_t start, const std::string &where) {
    throw std::invalid_argument(where + "the window at " + std::to_string(start) +
                                " is not in the vocabulary, which has no unknown token");
}

// The special tokens of a rule, when asked for, as IDs of the output's type
// (std::invalid_argument otherwise).
template <class Id>
void check_specials(const Rule &rule, bool specials) {
    // Without specials the rule's IDs are not examined, so a rule whose specials are missing still
    // serves batches that leave them out.
    if (!specials) return;
    // Called only for its exception; the converted value is dropped. With uint16 output, an ID of
    // 70000 is refused here instead of being narrowed to 4464 in the array.
    for (const auto *ids : {&rule.prefix, &rule.suffix})
        for (const TokenId id : *ids) special_id<Id>(id, "special");
}

// A rule and the vocabulary it reads, as Python holds them.
struct TokenRule {
    Rule rule;
    // The constructor binding accepts null for the bpe scheme too. Holding it here keeps the
    // vocabulary alive for `tokenizer`, which was built from a raw pointer to it.
    std::shared_ptr<const Vocabulary> vocabulary;  // null for the bytes scheme
    RowTokenizer tokenizer;  // its tables, worked out once: each call takes a copy
};

// The value named `name` in a table of (name, value), or std::invalid_argument.
template <class T, std::size_t N>
T named(const std::pair<const char *, T> (&table)[N], const std::string &name, const char *what) {
    // Compares text, not pointers, since one side is a std::string. A linear search is enough for
    // tables of a few entries, and the first match wins.
    for (const auto &[n, value] : table)
        if (name == n) return value;
    throw std::invalid_argument(std::string("no ") + what + " is called " + name);
}

Scheme scheme_named(const std::string &name) {
    static const std::pair<const char *, Scheme> schemes[] = {
        {"overlapping", Scheme::overlapping}, {"nonoverlapping", Scheme::nonoverlapping}, {"chars", Scheme::chars},
        {"bytes", Scheme::bytes}, {"bpe", Scheme::bpe}};
    return named(schemes, name, "tokenization rule");
}

// The sequences of a batch, held (with their objects) while the lock is released.
struct HeldBatch {
    // seqs[j] views the memory that held[j] keeps alive, so the two vectors run in step and must
    // be kept together. The whole must be destroyed with the interpreter lock held, as each
    // HeldBytes requires.
    std::vector<HeldBytes> held;
    std::vector<Bytes> seqs;

    // One sequence, or (batch) a sequence of them.
    HeldBatch(py::handle items, bool batch) {
        // A single sequence is taken as the argument itself: treating a str as a sequence would
        // give a batch of its characters.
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
            // The item may be a temporary that the sequence made on request; the new HeldBytes
            // holds a reference or buffer of its own, so the item survives this statement.
            held.emplace_back(list[j]);
            seqs.push_back(held.back().bytes());
        }
    }
};

// Needs the interpreter lock released by no one: callers run it after their unlocked scope has
// closed, and before any array is returned, so Python does not receive IDs from a batch with a
// fault.
void raise_fault(const BatchFault &fault, bool batch) {
    if (fault.row == NO_WINDOW) return;
    no_id_for(fault.at, batch ? "sequence " + std::to_string(fault.row) + ": " : "");
}

// The IDs of a batch packed end to end: (ids, offsets), or ids alone for one sequence.
py::object encode_flat(const TokenRule &r, py::handle seqs, const std::string &dtype, bool specials, bool single,
                       unsigned threads) {
    // Two passes over the sequences: the first counts each row's tokens without the interpreter
    // lock, the second writes the IDs. The numpy array is made between them, with the lock held,
    // at exactly the size the counts give.
    const HeldBatch batch(seqs, !single);
    RowRuns runs(r.tokenizer, batch.seqs.size(), threads);
    BatchShape shape;
    {
        py::gil_scoped_release released;
        // A max_length of -1 asks for no cut, so the truncation flag has nothing to act on and
        // each row keeps its full length.
        shape = shape_batch(runs, batch.seqs, specials, -1, true);
    }
    const std::size_t rows = batch.seqs.size();
    // Running sums with a leading 0: rows of 3, 0 and 2 tokens give 0, 3, 3, 5. An empty row shows
    // as two equal offsets, and an empty batch still has the one offset 0.
    std::vector<std::int64_t> offset(rows + 1, 0);
    for (std::size_t j = 0; j < rows; ++j) offset[j + 1] = offset[j] + static_cast<std::int64_t>(shape.tokens(j));
    return with_id_type(dtype, [&](auto tag) -> py::object {
        using Id = typename decltype(tag)::type;
        check_specials<Id>(r.rule, specials);
        py::array_t<Id> ids(static_cast<py::ssize_t>(offset[rows]));
        // The raw pointer is fetched while the interpreter lock is held; the unlocked scope below
        // then works on plain memory only.
        Id *data = ids.mutable_data();
        BatchFault fault;
        {
            py::gil_scoped_release released;
            fault = fill_flat(runs, batch.seqs, shape, offset.data(), data);
        }
        raise_fault(fault, !single);
        // For one sequence the offsets would be just 0 and the array's length, so they are left
        // out.
        if (single) return std::move(ids);
        py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(rows + 1));
        std::copy(offset.begin(), offset.end(), offsets.mutable_data());
        return py::make_tuple(std::move(ids), std::move(offsets));
    });
}


// A numpy array that owns `values` (made without the interpreter lock).
template <class T>
py::array_t<T> owned_array(std::unique_ptr<T[]> values, std::vector<py::ssize_t> shape) {
    // Read before release() empties `values` on the next line. The capsule then owns the memory
    // and frees it with delete[], matching the array form of the unique_ptr; given an owner, numpy
    // uses the memory in place without copying. The shape must multiply out to the number of
    // values.
    T *data = values.get();
    py::capsule owner(values.release(), [](void *p) { delete[] static_cast<T *>(p); });
    return py::array_t<T>(std::move(shape), data, owner);
}

// A genome call: a file's errno as OSError (naming the file), not RuntimeError.
template <class Fn>
decltype(auto) on_file(const std::string &path, Fn &&fn) {
    // `fn` may release the interpreter lock in a scope of its own. Unwinding closes that scope
    // before the handler runs, so the handler can set a Python error.
    try {
        return fn();
    } catch (const std::system_error &e) {
        // PyErr_SetFromErrnoWithFilename reads the global errno, so the code carried by the
        // exception is put back there first. Python picks the subclass from it, such as
        // FileNotFoundError for ENOENT.
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

// Regions of a genome as the padded rows of a batch: the lock is released
// from the first read to the filled arrays.
py::object regions_batch(const TokenRule &r, genome::GenomeFile &g, std::vector<std::int64_t> records,
                          std::vector<std::int64_t> starts, std::vector<std::int64_t> ends,
                          std::vector<std::uint8_t> minus, const std::string &dtype, bool specials, std::int64_t pad,
                          std::int64_t max_length, bool truncation, bool left, unsigned threads) {
    // Taken before the vectors are moved into `regions`, because the shape of the returned arrays
    // needs it afterwards.
    const std::size_t rows = records.size();
    if (starts.size() != rows || ends.size() != rows || minus.size() != rows)
        throw std::invalid_argument("names, starts, ends and strands differ in length");
    const Regions regions{std::move(records), std::move(starts), std::move(ends), std::move(minus)};
    return with_id_type(dtype, [&](auto tag) -> py::object {
        using Id = typename decltype(tag)::type;
        // Before any base is read, so an unusable special ID costs no file access.
        check_specials<Id>(r.rule, specials);
        PaddedBatch<Id> batch;
        // Around the unlocked scope, not inside it: a failed read must have the interpreter lock
        // back before it becomes an OSError.
        on_file(g.path(), [&] {
            py::gil_scoped_release released;
            batch = engine::encode_regions<Id>(g, r.tokenizer, regions, specials, max_length, truncation, pad,
                                               left ? PaddingSide::left : PaddingSide::right, std::max(1u, threads));
        });
        raise_fault(batch.fault, true);
        // Both arrays take a copy of this shape. The memory they wrap was allocated by the
        // encoder, so there is no copying of IDs or mask here.
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(batch.width)};
        return py::make_tuple(owned_array(std::move(batch.ids), shape), owned_array(std::move(batch.mask), shape));
    });
}
}  // namespace
}  // namespace tavrin::engine

using namespace tavrin::engine;

// Registers the engine's types and functions. Argument checks throw std::invalid_argument, which
// pybind11 already maps to ValueError, so only genome faults and file errors get handling of their
// own. Classes held by std::shared_ptr are the ones that other objects go on using after the
// Python name is gone.
PYBIND11_MODULE(_engine, m) {
    m.doc() = "The record engine of tavrin_bulk: FASTA and FASTQ blocks through the tavrin kernels";

    // No constructor is bound: Python gets a Block only from a Cutter, and passes it to a job's
    // run.
    py::class_<Block>(m, "Block", "Whole records of the input, held by the engine")
        .def("__len__", [](const Block &b) { return b.buffer.size(); });

    py::class_<Output>(m, "Output", py::buffer_protocol(), "What a job wrote for a block (bytes-like, read-only)")
        .def_buffer([](Output &o) {
            // Never a null pointer, which some consumers (Arrow) refuse even for no bytes.
            static char nothing = 0;
            // The const_cast only satisfies buffer_info, which takes a mutable pointer; the last
            // argument below marks the buffer read-only.
            char *data = o.buffer.data() != nullptr ? const_cast<char *>(o.buffer.data()) : &nothing;
            // One dimension of unsigned bytes with a stride of 1. A view made from it holds a
            // reference to the Output, so the memory outlasts the Python name it came from.
            return py::buffer_info(data, 1,
                                   py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(o.buffer.size())}, {1}, true);
        })
        .def("__len__", [](const Output &o) { return o.buffer.size(); })
        .def("__bytes__", [](const Output &o) { return py::bytes(o.buffer.data(), o.buffer.size()); });

    py::class_<Cutter>(m, "Cutter", "Bytes of a FASTA or FASTQ stream, cut into blocks that end where a record ends")
        .def(py::init([](bool fastq, std::optional<std::size_t> carry, bool as_is, std::size_t piece_bytes) {
                 // Built on the heap because the mutex inside makes a Cutter impossible to copy or
                 // move.
                 auto cutter = std::make_unique<Cutter>(format_of(fastq));
                 // A carry of 0 is not the same as None: it allows a long record to be cut, with
                 // no bases repeated from before the cut.
                 if (carry) cutter->cutter.allow_pieces(*carry, as_is, piece_bytes);
                 return cutter;
             }),
             py::arg("fastq"), py::kw_only(), py::arg("carry") = py::none(), py::arg("as_is") = false,
             py::arg("piece_bytes") = std::size_t{1} << 20,
             "carry: None, blocks of whole records only; or a FASTA record longer than piece_bytes may be cut "
             "across blocks, each holding the last `carry` bases before it (counted with spaces and tabs when "
             "as_is)")
        .def(
            "push",
            [](Cutter &c, py::handle data) {
                // Declared before the two scope guards, so it is destroyed last, when the
                // interpreter lock is back for releasing the buffer. File bytes only: a str is
                // refused.
                const HeldBytes view(data, false);
                // The copy and the count of line breaks need no Python, and a
                // thread inflating the next chunk wants the lock meanwhile.
                py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(c.busy);
                c.cutter.append(view.data(), view.size());
            },
            py::arg("data"), "Hold more bytes of the stream")
        .def(
            "read_from",
            [](Cutter &c, int fd, std::size_t max) {
                // A read from a pipe can block for long. Other Python threads go on meanwhile,
                // while calls on this same cutter wait for `busy` until it returns.
                py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(c.busy);
                return c.cutter.append_with(max, [&](char *room, std::size_t n) { return read_fd(fd, room, n); });
            },
            py::arg("fd"), py::arg("max"),
            "Hold up to max more bytes read from a file descriptor straight into the engine's memory; "
            "how many were read (0 at the end)")
        .def(
            "take",
            [](Cutter &c) {
                // The recycled buffer is asked for inside the lambda, which block_of runs with
                // `busy` held and the interpreter lock released.
                return c.block_of([&](Piece &piece) { return c.cutter.take(c.buffers->get(), piece); });
            },
            "The whole records held so far (or the lines of a record cut short) as a Block, or None")
        .def(
            "finish", [](Cutter &c) { return c.block_of([&](Piece &piece) { return c.cutter.take_rest(piece); }); },
            "Everything held, at the end of the input, as a Block (None when nothing is)")
        .def_property_readonly(
            "held",
            [](Cutter &c) {
                // Even this short query gives up the interpreter lock before waiting, since a
                // read_from in another thread may hold `busy` for as long as its read blocks.
                py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(c.busy);
                return c.cutter.held();
            },
            "Bytes held, not yet in a block");

    py::class_<TranslationJob>(m, "Translation", "The file job on a block: each record as a protein FASTA record")
        .def(py::init([](bool fastq, bool bidi, bool reduce, bool as_is) {
                 return TranslationJob(ProteinOptions{format_of(fastq), bidi, reduce, as_is});
             }),
             py::kw_only(), py::arg("fastq") = false, py::arg("bidi") = false, py::arg("reduce") = false,
             py::arg("as_is") = false)
        .def_property_readonly("carry", [](const TranslationJob &job) { return job.carry(); },
                               "Bases a block needs from before it when a record is cut across blocks (None: whole "
                               "records only)")
        .def_property_readonly("as_is", [](const TranslationJob &job) { return job.options().as_is; })
        .def_property_readonly(
            "pieces_per_chunk", [](const TranslationJob &) { return TranslationJob::pieces_per_chunk; },
            "How many blocks a chunk of a long record is cut into")
        .def(
            "run",
            [](const TranslationJob &job, const Block &block) {
                // Outside the unlocked scope so that the result outlives it; the tuple below is
                // made from it with the interpreter lock held.
                TranslationJob::Done done;
                {
                    py::gil_scoped_release released;
                    done = job.run(block);
                }
                // A reference into done.block, which moving done.out into the tuple leaves
                // untouched.
                const ProteinCounts &counts = done.block.counts;
                return py::make_tuple(std::move(done.out), counts.records, counts.bases, counts.residues,
                                      static_cast<int>(done.block.fault));
            },
            py::arg("block"),
            "(output, records, bases, residues, fault): fault 0 for none, else the record after the last one "
            "written is FASTQ that is malformed (1) or cut short (2)");
    // Held by shared_ptr because a TokenRule made from it, and a dataset job made from that rule,
    // keep using it after Python has dropped its own reference.
    py::class_<Vocabulary, std::shared_ptr<Vocabulary>>(m, "Vocabulary", "Tokens and their IDs, as the engine looks windows up")
        .def(py::init<>())
        .def(
            "add", [](Vocabulary &v, const py::bytes &token, TokenId id) { return v.add(std::string(token), id); },
            py::arg("token"), py::arg("id"), "Add a token; False when it is there already")
        .def("add_kmer_set", &Vocabulary::add_kmer_set, py::arg("k"), py::arg("first"),
             "Add every k-mer over ACGT, IDs first + its rank; False when a token added before is one of them")
        .def_property("unknown", &Vocabulary::unknown, &Vocabulary::set_unknown,
                      "The unknown token's ID, -1 for none; set before the first lookup")
        .def(
            "find",
            [](const Vocabulary &v, const py::bytes &token) {
                // Copied out of the bytes object with its length, so a token with a zero byte
                // inside is looked up whole.
                const std::string t(token);
                return v.find(reinterpret_cast<const std::uint8_t *>(t.data()), t.size());
            },
            py::arg("token"), "The ID of a token, -1 when it has none")
        .def("__len__", &Vocabulary::size)
        .def_property_readonly("max_id", &Vocabulary::max_id)
        .def_property_readonly("kmer_set",
                               [](const Vocabulary &v) -> py::object {
                                   // A k of 0 stands for no k-mer set and becomes None; otherwise
                                   // the pair repeats what add_kmer_set was given.
                                   if (v.kmer_set_k() == 0) return py::none();
                                   return py::make_tuple(v.kmer_set_k(), v.kmer_set_first());
                               })
        .def(
            "tokens",
            [](const Vocabulary &v) {
                py::dict d;
                // Keys are bytes, not str, because a token need not be valid UTF-8. The dict is
                // built afresh on each call, so changing it does not change the vocabulary.
                for (const auto &[token, id] : v.tokens()) d[py::bytes(token)] = id;
                return d;
            },
            "The tokens added one by one, as {bytes: id}");

    m.attr("PEER_LETTERS") =
        py::bytes(reinterpret_cast<const char *>(PEER_LETTERS.data()), PEER_LETTERS.size());
    m.attr("COMPLEMENT") = py::bytes(reinterpret_cast<const char *>(COMPLEMENT.data()), COMPLEMENT.size());
    // The same check that the TokenRule constructor runs, offered alone so that Python can refuse
    // a bad k or stride before building anything.
    m.def("check_windows", &check_windows, py::arg("k"), py::arg("stride"),
          "ValueError unless k and stride are ones kmer_ids takes");

    py::class_<TokenRule, std::shared_ptr<TokenRule>>(m, "TokenRule",
                                                      "How a sequence becomes IDs: a scheme, its k, its vocabulary")
        .def(py::init([](const std::string &scheme, int k, std::int64_t stride, bool as_is,
                         std::shared_ptr<Vocabulary> vocabulary, std::vector<TokenId> prefix,
                         std::vector<TokenId> suffix, std::shared_ptr<const Bpe> bpe) {
                 // A stride of -1 would otherwise turn into the largest std::size_t in the cast
                 // just below.
                 check_windows(k, stride);  // before the stride is taken as unsigned
                 Rule rule{scheme_named(scheme), k, static_cast<std::size_t>(stride), as_is, std::move(prefix),
                           std::move(suffix), std::move(bpe)};
                 // The bytes and bpe schemes can do without a vocabulary, so null is passed on for
                 // them. The message uses `scheme`, which is still intact because only the vectors
                 // and the Bpe were moved.
                 if (vocabulary == nullptr && rule.scheme != Scheme::bytes && rule.scheme != Scheme::bpe)
                     throw std::invalid_argument("the " + scheme + " rule needs a vocabulary");
                 // Built while `rule` still has its contents, since the next statement moves them
                 // away. It gets a raw pointer to the vocabulary; moving the shared_ptr into the
                 // TokenRule changes neither that address nor the object's lifetime.
                 RowTokenizer tokenizer(rule, vocabulary.get());
                 return std::make_shared<TokenRule>(TokenRule{std::move(rule), std::move(vocabulary),
                                                              std::move(tokenizer)});
             }),
             py::kw_only(), py::arg("scheme"), py::arg("k"), py::arg("stride"), py::arg("as_is"),
             py::arg("vocabulary"), py::arg("prefix"), py::arg("suffix"), py::arg("bpe") = nullptr);

    using Normalizer = BpeParts::Normalizer;
    using PreTokenizer = BpeParts::PreTokenizer;
    // Built in one step from plain tuples and then shared: a TokenRule takes it as a pointer to
    // const, so several rules can use one Bpe without copying its tables.
    py::class_<Bpe, std::shared_ptr<Bpe>>(m, "Bpe", "A tokenizer.json's byte-pair encoding, as the engine applies it")
        .def(py::init([](std::vector<std::pair<std::string, TokenId>> vocab,
                         std::vector<std::tuple<TokenId, TokenId, TokenId>> merges, TokenId unknown,
                         std::string prefix, std::string suffix, bool fuse_unknown, bool byte_fallback,
                         bool ignore_merges,
                         std::vector<std::tuple<std::string, bool, bool, std::string, std::string, std::size_t>>
                             normalizers,
                         std::vector<std::tuple<std::string, std::string, std::string, bool>> pre_tokenizers,
                         std::vector<std::tuple<std::string, TokenId, bool>> added) {
                 BpeParts parts;
                 parts.vocab = std::move(vocab);
                 // The order is kept because it carries meaning: a merge's rank is its place in
                 // this list, not a field of the tuple.
                 for (const auto &[left, right, merged] : merges) parts.merges.push_back({left, right, merged});
                 parts.unknown = unknown;
                 parts.prefix = std::move(prefix);
                 parts.suffix = std::move(suffix);
                 parts.fuse_unknown = fuse_unknown;
                 parts.byte_fallback = byte_fallback;
                 parts.ignore_merges = ignore_merges;
                 static const std::pair<const char *, Normalizer::Kind> normalizer_kinds[] = {
                     {"strip", Normalizer::Kind::strip}, {"replace", Normalizer::Kind::replace},
                     {"replace_run", Normalizer::Kind::replace_run}, {"lowercase", Normalizer::Kind::lowercase}};
                 // The loop takes non-const references so that the pattern and content strings can
                 // be moved out of the argument, which this lambda owns. Order is kept, as each
                 // normalizer works on what the one before it left. An unknown kind throws, and no
                 // Bpe is made.
                 for (auto &[kind, left, right, pattern, content, min_run] : normalizers)
                     parts.normalizers.push_back({named(normalizer_kinds, kind, "normalizer"), left, right,
                                                  std::move(pattern), std::move(content), min_run});
                 static const std::pair<const char *, PreTokenizer::Kind> pre_kinds[] = {
                     {"whitespace", PreTokenizer::Kind::whitespace},
                     {"whitespace_split", PreTokenizer::Kind::whitespace_split},
                     {"split", PreTokenizer::Kind::split}};
                 using Behavior = BpeParts::Behavior;
                 // The names Python may use for what a split does with the text it matched; any
                 // other raises ValueError through named().
                 static const std::pair<const char *, Behavior> behaviors[] = {
                     {"removed", Behavior::removed}, {"isolated", Behavior::isolated},
                     {"merged_with_previous", Behavior::merged_with_previous},
                     {"merged_with_next", Behavior::merged_with_next}, {"contiguous", Behavior::contiguous}};
                 for (auto &[kind, pattern, behavior, invert] : pre_tokenizers)
                     parts.pre_tokenizers.push_back({named(pre_kinds, kind, "pre-tokenizer"), std::move(pattern),
                                                     named(behaviors, behavior, "split behaviour"), invert});
                 for (auto &[content, id, normalized] : added)
                     parts.added.push_back({std::move(content), id, normalized});
                 return std::make_shared<Bpe>(std::move(parts));
             }),
             py::kw_only(), py::arg("vocab"), py::arg("merges"), py::arg("unknown"), py::arg("prefix"),
             py::arg("suffix"), py::arg("fuse_unknown"), py::arg("byte_fallback"), py::arg("ignore_merges"),
             py::arg("normalizers"), py::arg("pre_tokenizers"), py::arg("added"),
             "vocab: (token, id) pairs; merges: (left, right, merged) IDs, by rank; unknown: the unknown token's "
             "ID (-1: none); normalizers: (kind, left, right, pattern, content, min_run), pre_tokenizers: (kind, "
             "pattern, behaviour, invert), in order; added: (content, id, normalized)");

    m.def(
        "encode",
        [](const TokenRule &rule, py::handle seq, const std::string &dtype, bool specials) {
            // One sequence runs on one thread, and `single` makes the shared function return the
            // IDs without offsets.
            return encode_flat(rule, seq, dtype, specials, true, 1);
        },
        py::arg("rule"), py::arg("seq"), py::arg("dtype"), py::arg("specials"), "The IDs of one sequence");
    m.def(
        "encode_flat",
        [](const TokenRule &rule, py::handle seqs, const std::string &dtype, bool specials, unsigned threads) {
            return encode_flat(rule, seqs, dtype, specials, false, threads);
        },
        py::arg("rule"), py::arg("seqs"), py::arg("dtype"), py::arg("specials"), py::arg("threads"),
        "(ids, offsets): the rows of a batch end to end");
    m.def(
        "encode_padded",
        [](const TokenRule &r, py::handle seqs, const std::string &dtype, bool specials, std::int64_t pad,
           std::int64_t max_length, bool truncation, bool left, unsigned threads) -> py::object {
            // The sequences stay held through both unlocked passes, counting and writing, and are
            // let go when the lambda returns with the interpreter lock back.
            const HeldBatch batch(seqs, true);
            RowRuns runs(r.tokenizer, batch.seqs.size(), threads);
            BatchShape shape;
            {
                py::gil_scoped_release released;
                // Settles every row's length before any array exists, so a row too long with
                // truncation off fails here without allocating the batch.
                shape = shape_batch(runs, batch.seqs, specials, max_length, truncation);
            }
            const std::size_t rows = batch.seqs.size(), width = shape.width;
            return with_id_type(dtype, [&](auto tag) -> py::object {
                using Id = typename decltype(tag)::type;
                check_specials<Id>(r.rule, specials);
                // A padding ID is demanded only if some row is short. Rows of 5 and 5 tokens with
                // width 5 pass with a `pad` of -1; rows of 5 and 3 do not. When nothing is padded,
                // the zero in `pad_id` is just a filler value.
                bool padded = false;
                for (std::size_t j = 0; j < rows; ++j) padded = padded || shape.tokens(j) < width;
                const Id pad_id = padded ? special_id<Id>(pad, "padding") : Id{};
                py::array_t<Id> ids({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
                py::array_t<Id> mask({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
                // Pointers into both arrays are fetched before the interpreter lock is released,
                // as mutable_data may raise a Python error.
                Id *id_data = ids.mutable_data();
                Id *mask_data = mask.mutable_data();
                BatchFault fault;
                {
                    py::gil_scoped_release released;
                    fault = fill_padded(runs, batch.seqs, shape, pad_id,
                                        left ? PaddingSide::left : PaddingSide::right, id_data, mask_data);
                }
                // Raised once the lock is back; the partly useful arrays are dropped as the
                // exception leaves.
                raise_fault(fault, true);
                return py::make_tuple(std::move(ids), std::move(mask));
            });
        },
        py::arg("rule"), py::arg("seqs"), py::arg("dtype"), py::arg("specials"), py::arg("pad"),
        py::arg("max_length"), py::arg("truncation"), py::arg("left"), py::arg("threads"),
        "(ids, attention mask): the rows of a batch padded to one length");

    py::class_<ParquetLayout, std::shared_ptr<ParquetLayout>>(
        m, "ParquetLayout", "The dataset's Parquet file: its columns, the pages gathered, the row groups written")
        .def(py::init([](std::int64_t max_id, bool starts, bool strands, std::optional<std::size_t> row_group_ids,
                         std::optional<std::size_t> row_group_bytes) {
                 // Starts from the engine's defaults and overwrites only what was given, so None
                 // and a number stay distinct for each limit.
                 parquet::Options options;
                 if (row_group_ids) options.row_group_ids = *row_group_ids;
                 if (row_group_bytes) options.row_group_bytes = *row_group_bytes;
                 parquet::Columns c;
                 c.starts = starts;
                 c.strands = strands;
                 c.max_id = max_id;
                 // Shared with each Tokenization job made for it, so the jobs' pages and the file
                 // gathering them follow the same columns.
                 return std::make_shared<ParquetLayout>(c, options);
             }),
             py::kw_only(), py::arg("max_id"), py::arg("starts"), py::arg("strands"),
             py::arg("row_group_ids") = py::none(), py::arg("row_group_bytes") = py::none(),
             "row_group_ids, row_group_bytes: when a row group is due (default: the engine's)")
        .def_property_readonly_static(
            "magic", [](const py::object &) { return py::bytes(parquet::MAGIC, sizeof parquet::MAGIC); },
            "The bytes a Parquet file starts with")
        .def(
            "add", [](ParquetLayout &l, Pages &pages) { l.file.add(std::move(pages.pages)); }, py::arg("pages"),
            "Gather a block's pages (each block once, in input order)")
        .def_property_readonly("row_group_due", [](const ParquetLayout &l) { return l.file.row_group_due(); },
                               "Whether the pages gathered make a row group now")
        .def_property_readonly("bit_width", [](const ParquetLayout &l) { return l.columns().bit_width; },
                               "The bits an ID takes in the pages (0: written as they are)")
        .def(
            "row_group",
            [](ParquetLayout &l, std::int64_t position) {
                py::list runs;
                // Each run is moved, not copied, into an Output that also gets the layout's
                // `sinks`. Python must write the runs in list order, as they are consecutive parts
                // of one row group.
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
                // Copied into a bytes object, so the result does not depend on this local buffer.
                const ByteSink out = l.file.footer();
                return py::bytes(out.data(), out.size());
            },
            "The footer of the row groups written: metadata, its length, PAR1");

    py::class_<Pages>(m, "ParquetPages", "A block's rows as Parquet pages, for ParquetLayout.add");

    py::class_<TextRows>(m, "TextRows", "A block's rows with their bases as text, to be encoded elsewhere")
        .def(
            "texts",
            [](const TextRows &r) {
                // Created at its final length with empty slots, each filled exactly once below. If
                // a decode fails midway, Python can still free the list with the remaining slots
                // unset.
                py::list out(r.rows());
                for (std::size_t j = 0; j < r.rows(); ++j) {
                    const Bytes text = r.text(j);
                    // "replace" puts U+FFFD where the bytes are not valid UTF-8, so odd input
                    // yields a str instead of stopping the block.
                    PyObject *str = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(text.data),
                                                         static_cast<Py_ssize_t>(text.size), "replace");
                    if (str == nullptr) throw py::error_already_set();
                    // Hands over the new reference without raising its count, so `str` must not be
                    // released here as well.
                    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(j), str);
                }
                return out;
            },
            "Each row's bases, as read, as str")
        .def(
            "pages",
            [](TextRows &r, const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> &ids,
               const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> &offsets) {
                // The arguments are already C-ordered int32 arrays, converted by pybind11 if need
                // be, and the call holds them. Reading their pointers and sizes therefore needs no
                // interpreter lock.
                py::gil_scoped_release released;
                return r.pages(ids.data(), static_cast<std::size_t>(ids.size()), offsets.data(),
                               static_cast<std::size_t>(offsets.size()));
            },
            py::arg("ids"), py::arg("offsets"),
            "The rows as Parquet pages, with these IDs: row j's are ids[offsets[j]:offsets[j + 1]] (int32)");

    py::class_<TokenJob>(m, "Tokenization", "The dataset job on a block: its rows as Parquet pages")
        .def(py::init([](bool fastq, const TokenRule &rule, bool specials, bool texts, std::size_t window,
                         std::size_t overlap, bool both_strands, std::size_t min_length,
                         std::shared_ptr<ParquetLayout> layout) {
                 TokenOptions options;
                 options.format = format_of(fastq);
                 // A copy, so the job does not depend on the TokenRule object. The vocabulary is
                 // not part of Rule and is passed to the job separately, as a shared_ptr.
                 options.rule = rule.rule;
                 options.specials = specials;
                 options.texts = texts;
                 options.window = window;
                 options.overlap = overlap;
                 options.both_strands = both_strands;
                 options.min_length = min_length;
                 return TokenJob(options, rule.vocabulary, std::move(layout));
             }),
             py::kw_only(), py::arg("fastq"), py::arg("rule"), py::arg("specials") = false, py::arg("texts") = false,
             py::arg("window") = 0, py::arg("overlap") = 0, py::arg("both_strands") = false,
             py::arg("min_length") = 0, py::arg("layout"))
        .def_property_readonly("carry", [](const TokenJob &job) { return job.carry(); },
                               "Bases a block needs from before it when a record is cut across blocks (None: whole "
                               "records only)")
        .def_property_readonly("as_is", [](const TokenJob &job) { return job.options().rule.as_is; })
        .def_property_readonly(
            "pieces_per_chunk", [](const TokenJob &) { return TokenJob::pieces_per_chunk; },
            "How many blocks a chunk of a long record is cut into")
        .def(
            "run",
            [](const TokenJob &job, const Block &block) {
                TokenJob::Done done;
                {
                    py::gil_scoped_release released;
                    done = job.run(block);
                }
                // A job gives either text rows or finished pages, told apart by whether `texts` is
                // set. Only the one chosen is moved out; the counts are read from `done`
                // afterwards.
                py::object pages = done.texts ? py::cast(std::move(done.texts)) : py::cast(std::move(done.pages));
                const TokenBlock &b = done.block;
                // Both branches are spelled as py::object because None and int have no common type
                // for the conditional. None is used since 0 is a valid window start.
                const py::object missing = b.missing_window == NO_WINDOW ? py::object(py::none())
                                                                         : py::object(py::int_(b.missing_window));
                return py::make_tuple(std::move(pages), b.records, b.rows, done.ids, static_cast<int>(b.fault),
                                      missing);
            },
            py::arg("block"),
            "(pages, records, rows, ids, fault, missing_window): the block's rows as Parquet pages for the job's "
            "layout (TextRows, for texts); fault as for Translation; missing_window, the start of a window without "
            "an ID in the record after the last one written, when the vocabulary has no unknown token");

    // -- an indexed genome ----------------------------------------------------------

    using genome::GenomeFile;
    // Static because the translator below is a lambda without captures, which can reach it only
    // that way. It derives from ValueError, so callers that catch ValueError see these faults too.
    static py::exception<genome::InputFault> genome_fault(m, "GenomeFault", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of another type leaves this function again, and pybind11 then offers it
            // to the translators registered earlier.
            if (p) std::rethrow_exception(p);
        } catch (const genome::InputFault &e) {
            py::set_error(genome_fault, e.what());
        }
    });
    py::class_<GenomeFile>(m, "GenomeFile", "A FASTA genome, plain or BGZF, read at random")
        .def(py::init([](const std::string &path, std::size_t cache_bytes) {
                 // The path comes from the argument, since there is no GenomeFile to ask while the
                 // constructor is still running.
                 return on_file(path, [&] { return std::make_unique<GenomeFile>(path, cache_bytes); });
             }),
             py::arg("path"), py::arg("cache_bytes"))
        .def_property_readonly("bgzf", &GenomeFile::bgzf)
        .def(
            "build_index",
            [](GenomeFile &g) {
                GenomeFile::Index index;
                on_file(g.path(), [&] {
                    // Indexing passes over the whole file, so other Python threads run meanwhile.
                    // `index` is declared outside and turned into bytes once the lock is back.
                    py::gil_scoped_release released;
                    index = g.build_index();
                });
                return py::make_tuple(py::bytes(genome::fai_text(index.records)),
                                      g.bgzf() ? py::object(py::bytes(genome::gzi_bytes(index.blocks)))
                                               : py::object(py::none()));
            },
            "(fai, gzi or None): the file indexed in one pass, as samtools writes its indexes; kept for reading")
        .def(
            "use_index",
            [](GenomeFile &g, const std::string &fai, const std::string &fai_path, std::optional<std::string> gzi,
               const std::string &gzi_path) {
                // Parsed before on_file, as this works on the bytes given and not on the genome
                // file; the index's own path goes in separately.
                auto records = genome::parse_fai(fai, fai_path);
                std::vector<genome::BlockStart> blocks;
                // Without a gzi, `blocks` stays empty and is passed on like that.
                if (gzi) blocks = genome::parse_gzi(*gzi, gzi_path);
                on_file(g.path(), [&] {
                    py::gil_scoped_release released;
                    g.use_index(std::move(records), std::move(blocks));
                });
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
                // The clipped length, so the bytes object is made at its final size and fetch can
                // write straight into it. The same three arguments must go to both calls for the
                // sizes to agree.
                const std::size_t n = g.bases(record, start, end);
                // Contents start out unset. Writing into a bytes object is allowed here because no
                // other code has a reference to it until it is returned.
                auto out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
                if (!out) throw py::error_already_set();
                auto *into = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(out.ptr()));
                on_file(g.path(), [&] {
                    py::gil_scoped_release released;
                    g.fetch(record, start, end, minus, into);
                });
                return out;
            },
            py::arg("record"), py::arg("start"), py::arg("end"), py::arg("minus"),
            "Bases [start, end) of a record (clipped to it), reverse-complemented when minus");
    // No argument has a default, so Python must pass each one, including a negative `pad` or
    // `max_length` to mean none.
    m.def("encode_regions", &regions_batch, py::arg("rule"), py::arg("genome"), py::arg("records"),
          py::arg("starts"), py::arg("ends"), py::arg("minus"), py::arg("dtype"), py::arg("specials"),
          py::arg("pad"), py::arg("max_length"), py::arg("truncation"), py::arg("left"), py::arg("threads"),
          "(ids, attention mask): regions of a genome as the padded rows of a batch, on up to `threads` threads");
}

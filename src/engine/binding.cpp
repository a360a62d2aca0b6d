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
#include <mutex>
#include <optional>
#include <cerrno>
#include <utility>
#include <vector>

#include "engine/byte_sink.hpp"
#include "engine/kmer_ids.hpp"
#include "engine/parquet.hpp"
#include "engine/protein_fasta.hpp"
#include "engine/records.hpp"
#include "engine/token_records.hpp"

namespace py = pybind11;

namespace tavrin::engine {
namespace {

// Buffers handed back when Python lets go of a block or an output, for the
// next one: memory that is reused is not faulted in and zeroed again, which
// otherwise costs as much as the work on the block.
template <class Buffer>
class Recycler {
  public:
    // kept: how many spare buffers to keep, about as many as are in flight.
    explicit Recycler(std::size_t kept = 6) : kept_(kept) {}

    Buffer get() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffer{};
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    // The spare with the most memory, or the least: where a job's buffers
    // differ much in size (IDs and names), each kind takes its own, and the
    // large ones are not spent on small work while fresh ones are faulted in.
    Buffer get_sized(bool largest) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffer{};
        auto best = spare_.begin();
        for (auto it = spare_.begin(); it != spare_.end(); ++it)
            if (largest ? it->capacity() > best->capacity() : it->capacity() < best->capacity()) best = it;
        std::iter_swap(best, spare_.end() - 1);
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    void put(Buffer &&b) noexcept {
        b.clear();
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (spare_.size() < kept_) spare_.push_back(std::move(b));
        } catch (...) {  // a buffer not kept is only freed
        }
    }

  private:
    std::size_t kept_;
    std::mutex mutex_;
    std::vector<Buffer> spare_;
};

// A buffer that goes back to its recycler when Python lets go of its holder.
template <class Buffer>
struct Recycled {
    Buffer buffer;
    std::shared_ptr<Recycler<Buffer>> home;

    Recycled(Buffer b, std::shared_ptr<Recycler<Buffer>> h) : buffer(std::move(b)), home(std::move(h)) {}
    Recycled(Recycled &&) noexcept = default;
    Recycled &operator=(Recycled &&) = delete;
    ~Recycled() {
        if (home) home->put(std::move(buffer));
    }
};

// Whole records of the input, taken from a Cutter.
struct Block : Recycled<ByteSink> {
    using Recycled::Recycled;
    Bytes view() const noexcept { return {reinterpret_cast<const std::uint8_t *>(buffer.data()), buffer.size()}; }
    Piece piece;  // where the block stands in a record cut across blocks
};

// What a job wrote for a block; a read-only bytes-like object, so that it
// goes to a file without a copy.
struct Output : Recycled<ByteSink> {
    using Recycled::Recycled;
};

struct Cutter {
    BlockCutter cutter;
    // Held by every call: a push runs without the interpreter lock.
    std::mutex busy;
    std::shared_ptr<Recycler<ByteSink>> buffers = std::make_shared<Recycler<ByteSink>>();

    explicit Cutter(Format format) : cutter(format) {}

    // The bytes that take() gives, taken without the interpreter lock, as a
    // Block (None when there are none).
    template <class Take>
    py::object block_of(Take &&take) {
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

struct ProteinJob {
    ProteinOptions options;
    std::shared_ptr<Recycler<ByteSink>> sinks = std::make_shared<Recycler<ByteSink>>();
};

// The bytes of a sequence argument, held until this is destroyed (with the
// interpreter lock): the UTF-8 form of a str, or the contiguous buffer of any
// bytes-like object (a bytearray cannot be resized while its buffer is held).
// The object is held too, so the bytes stay valid without the lock.
class HeldBytes {
  public:
    // text: whether a str is taken (a stream of file bytes takes none).
    explicit HeldBytes(py::handle obj, bool text = true) {
        if (text && PyUnicode_Check(obj.ptr())) {
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
            if (p == nullptr) throw py::error_already_set();
            text_ = py::reinterpret_borrow<py::object>(obj);
            bytes_ = {reinterpret_cast<const std::uint8_t *>(p), static_cast<std::size_t>(n)};
            return;
        }
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        held_view_ = true;
        bytes_ = {static_cast<const std::uint8_t *>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    HeldBytes(HeldBytes &&other) noexcept
        : text_(std::move(other.text_)), view_(other.view_), held_view_(std::exchange(other.held_view_, false)),
          bytes_(other.bytes_) {}
    HeldBytes &operator=(HeldBytes &&) = delete;
    HeldBytes(const HeldBytes &) = delete;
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
        const int error = errno;
        const py::gil_scoped_acquire held;
        if (error != EINTR) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}


// The window arguments, checked once for every call that takes them.
void check_windows(std::int64_t k, std::int64_t stride) {
    if (k < 1 || k > MAX_K) throw std::invalid_argument("k must be between 1 and " + std::to_string(MAX_K));
    if (stride < 1) throw std::invalid_argument("stride must be at least 1");
}

// fn(tag) with tag's ::type the ID type named by `dtype`.
template <class T>
struct Tag {
    using type = T;
};
template <class Fn>
decltype(auto) with_id_type(const std::string &dtype, Fn &&fn) {
    if (dtype == "int32") return fn(Tag<std::int32_t>{});
    if (dtype == "int64") return fn(Tag<std::int64_t>{});
    if (dtype == "uint16") return fn(Tag<std::uint16_t>{});
    throw std::invalid_argument("dtype must be int32, int64 or uint16, not " + dtype);
}

[[noreturn]] void no_id_for(std::size_t start, const std::string &where) {
    throw std::invalid_argument(where + "the window at " + std::to_string(start) +
                                " is not in the vocabulary, which has no unknown token");
}

struct Windows {
    const Vocabulary &vocabulary;
    const KmerLookup &lookup;  // taken once a call: it is behind a lock
    int k;
    std::size_t stride;
    bool as_is;

    // The first `count` windows of `seq` (count <= its window count).
    template <class Id>
    std::size_t ids(Bytes seq, std::size_t count, Id *out) const {
        if (count == 0) return NO_WINDOW;
        seq.size = std::min(seq.size, (count - 1) * stride + static_cast<std::size_t>(k));
        return kmer_ids(vocabulary, lookup, k, stride, as_is, seq, out);
    }
};

// Sequences of a batch and their rows: specials around the windows, cut to
// `room` tokens.
struct Batch {
    std::vector<HeldBytes> seqs;
    std::vector<std::size_t> windows;  // of each sequence, after any cut
    std::size_t specials = 0;

    Batch(py::handle items, const Windows &w, bool cls_sep) : specials(cls_sep ? 2 : 0) {
        const py::sequence list = py::reinterpret_borrow<py::sequence>(items);
        const std::size_t n = list.size();
        seqs.reserve(n);
        windows.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            seqs.emplace_back(list[j]);
            windows.push_back(window_count(seqs.back().size(), w.k, w.stride));
        }
    }
    std::size_t tokens(std::size_t j) const noexcept { return windows[j] + specials; }

    // Row j into out[0 .. tokens(j)); the start of a window without an ID, or NO_WINDOW.
    template <class Id>
    std::size_t row(const Windows &w, std::size_t j, Id cls, Id sep, Id *out) const {
        if (specials) *out++ = cls;
        const std::size_t missing = w.ids(seqs[j].bytes(), windows[j], out);
        if (specials) out[windows[j]] = sep;
        return missing;
    }
};

template <class Id>
Id checked_special(std::int64_t id, const char *what) {
    if (id < 0 || static_cast<std::uint64_t>(id) > std::numeric_limits<Id>::max())
        throw std::invalid_argument(std::string("the vocabulary has no ") + what + " token");
    return static_cast<Id>(id);
}

// The dataset's file: which columns it has, and its row groups.  Only the
// writing thread touches it; the jobs read its columns and share its buffers.
struct ParquetLayout {
    parquet::Columns columns;
    parquet::FileLayout file;
    // Some ten buffers a block: its columns, its pages and the IDs' page
    // head, back here once the row group they are in is written.
    std::shared_ptr<Recycler<ByteSink>> sinks = std::make_shared<Recycler<ByteSink>>(64);

    explicit ParquetLayout(const parquet::Columns &c) : columns(c), file(c) {}
};

// A block's pages, on their way from a job to the layout.
struct Pages {
    parquet::BlockPages pages;
};

struct TokenJob {
    TokenOptions options;
    std::shared_ptr<const Vocabulary> vocabulary;
    std::shared_ptr<ParquetLayout> layout;
};

}  // namespace
}  // namespace tavrin::engine

using namespace tavrin::engine;

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The record engine of tavrin_bulk: FASTA and FASTQ blocks through the tavrin kernels";

    py::class_<Block>(m, "Block", "Whole records of the input, held by the engine")
        .def("__len__", [](const Block &b) { return b.buffer.size(); });

    py::class_<Output>(m, "Output", py::buffer_protocol(), "What a job wrote for a block (bytes-like, read-only)")
        .def_buffer([](Output &o) {
            // Never a null pointer, which some consumers (Arrow) refuse even for no bytes.
            static char nothing = 0;
            char *data = o.buffer.data() != nullptr ? const_cast<char *>(o.buffer.data()) : &nothing;
            return py::buffer_info(data, 1,
                                   py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(o.buffer.size())}, {1}, true);
        })
        .def("__len__", [](const Output &o) { return o.buffer.size(); })
        .def("__bytes__", [](const Output &o) { return py::bytes(o.buffer.data(), o.buffer.size()); });

    py::class_<Cutter>(m, "Cutter", "Bytes of a FASTA or FASTQ stream, cut into blocks that end where a record ends")
        .def(py::init([](bool fastq, std::optional<std::size_t> carry, bool as_is, std::size_t piece_bytes) {
                 auto cutter = std::make_unique<Cutter>(format_of(fastq));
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
                return c.block_of([&](Piece &piece) { return c.cutter.take(c.buffers->get(), piece); });
            },
            "The whole records held so far (or the lines of a record cut short) as a Block, or None")
        .def(
            "finish", [](Cutter &c) { return c.block_of([&](Piece &piece) { return c.cutter.take_rest(piece); }); },
            "Everything held, at the end of the input, as a Block (None when nothing is)")
        .def_property_readonly(
            "held",
            [](Cutter &c) {
                py::gil_scoped_release released;
                const std::lock_guard<std::mutex> lock(c.busy);
                return c.cutter.held();
            },
            "Bytes held, not yet in a block");

    py::class_<ProteinJob>(m, "Translation", "The file job on a block: each record as a protein FASTA record")
        .def(py::init([](bool fastq, bool bidi, bool reduce, bool as_is) {
                 return ProteinJob{ProteinOptions{format_of(fastq), bidi, reduce, as_is}};
             }),
             py::kw_only(), py::arg("fastq") = false, py::arg("bidi") = false, py::arg("reduce") = false,
             py::arg("as_is") = false)
        .def_property_readonly(
            "carry",
            [](const ProteinJob &job) -> py::object {
                // Codons carry over from one part of a record to the next;
                // the other frames of translate_bidi need the record's end.
                if (job.options.bidi || job.options.format != Format::fasta) return py::none();
                return py::int_(2);
            },
            "Bases a block needs from before it when a record is cut across blocks (None: whole records only)")
        .def_property_readonly("as_is", [](const ProteinJob &job) { return job.options.as_is; })
        .def_property_readonly(
            "pieces_per_chunk", [](const ProteinJob &) { return 1; },
            "How many blocks a chunk of a long record is cut into: its proteins are a third of its size")
        .def(
            "run",
            [](const ProteinJob &job, const Block &block) {
                ProteinBlock done;
                std::unique_ptr<Output> out;
                {
                    py::gil_scoped_release released;
                    out = std::make_unique<Output>(job.sinks->get(), job.sinks);
                    done = translate_records(job.options, block.view(), block.piece, out->buffer);
                }
                return py::make_tuple(std::move(out), done.counts.records, done.counts.bases, done.counts.residues,
                                      static_cast<int>(done.fault));
            },
            py::arg("block"),
            "(output, records, bases, residues, fault): fault 0 for none, else the record after the last one "
            "written is FASTQ that is malformed (1) or cut short (2)");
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
                const std::string t(token);
                return v.find(reinterpret_cast<const std::uint8_t *>(t.data()), t.size());
            },
            py::arg("token"), "The ID of a token, -1 when it has none")
        .def("__len__", &Vocabulary::size)
        .def_property_readonly("max_id", &Vocabulary::max_id)
        .def_property_readonly("kmer_set",
                               [](const Vocabulary &v) -> py::object {
                                   if (v.kmer_set_k() == 0) return py::none();
                                   return py::make_tuple(v.kmer_set_k(), v.kmer_set_first());
                               })
        .def(
            "tokens",
            [](const Vocabulary &v) {
                py::dict d;
                for (const auto &[token, id] : v.tokens()) d[py::bytes(token)] = id;
                return d;
            },
            "The tokens added one by one, as {bytes: id}");

    m.attr("COMPLEMENT") = py::bytes(reinterpret_cast<const char *>(COMPLEMENT.data()), COMPLEMENT.size());
    m.def("check_windows", &check_windows, py::arg("k"), py::arg("stride"),
          "ValueError unless k and stride are ones kmer_ids takes");

    m.def(
        "kmer_ids",
        [](const Vocabulary &vocabulary, py::handle seq, int k, std::int64_t stride, bool as_is,
           const std::string &dtype) -> py::object {
            const HeldBytes held(seq);
            check_windows(k, stride);
            const Windows w{vocabulary, vocabulary.lookup(k), k, static_cast<std::size_t>(stride), as_is};
            return with_id_type(dtype, [&](auto tag) -> py::object {
                using Id = typename decltype(tag)::type;
                const std::size_t count = window_count(held.size(), k, w.stride);
                py::array_t<Id> out(static_cast<py::ssize_t>(count));
                Id *data = out.mutable_data();
                std::size_t missing;
                {
                    py::gil_scoped_release released;
                    missing = w.ids(held.bytes(), count, data);
                }
                if (missing != NO_WINDOW) no_id_for(missing, "");
                return std::move(out);
            });
        },
        py::arg("vocabulary"), py::arg("seq"), py::arg("k"), py::arg("stride"), py::arg("as_is"), py::arg("dtype"));

    m.def(
        "kmer_ids_padded",
        [](const Vocabulary &vocabulary, py::handle seqs, int k, std::int64_t stride, bool as_is,
           const std::string &dtype, bool cls_sep, std::int64_t cls, std::int64_t sep, std::int64_t pad,
           std::int64_t max_length, bool truncation) -> py::object {
            check_windows(k, stride);
            const Windows w{vocabulary, vocabulary.lookup(k), k, static_cast<std::size_t>(stride), as_is};
            Batch batch(seqs, w, cls_sep);
            const std::size_t rows = batch.seqs.size();
            std::size_t width = 0;
            if (max_length >= 0) {
                width = static_cast<std::size_t>(max_length);
                if (width < batch.specials)
                    throw std::invalid_argument("max_length must leave room for the CLS and SEP tokens");
                for (std::size_t j = 0; j < rows; ++j) {
                    if (batch.tokens(j) <= width) continue;
                    if (!truncation)
                        throw std::invalid_argument("sequence " + std::to_string(j) + " makes " +
                                                    std::to_string(batch.tokens(j)) + " tokens, more than max_length " +
                                                    std::to_string(width) + ", and truncation is off");
                    batch.windows[j] = width - batch.specials;
                }
            } else {
                for (std::size_t j = 0; j < rows; ++j) width = std::max(width, batch.tokens(j));
            }
            return with_id_type(dtype, [&](auto tag) -> py::object {
                using Id = typename decltype(tag)::type;
                const Id cls_id = cls_sep ? checked_special<Id>(cls, "CLS") : Id{};
                const Id sep_id = cls_sep ? checked_special<Id>(sep, "SEP") : Id{};
                bool padded = false;
                for (std::size_t j = 0; j < rows; ++j) padded = padded || batch.tokens(j) < width;
                const Id pad_id = padded ? checked_special<Id>(pad, "padding") : Id{};
                py::array_t<Id> ids({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
                py::array_t<Id> mask({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
                Id *id_data = ids.mutable_data();
                Id *mask_data = mask.mutable_data();
                std::size_t bad_row = 0, missing = NO_WINDOW;
                {
                    py::gil_scoped_release released;
                    for (std::size_t j = 0; j < rows && missing == NO_WINDOW; ++j) {
                        Id *row = id_data + j * width, *row_mask = mask_data + j * width;
                        const std::size_t used = batch.tokens(j);
                        missing = batch.row(w, j, cls_id, sep_id, row);
                        bad_row = j;
                        std::fill(row + used, row + width, pad_id);
                        std::fill(row_mask, row_mask + used, Id{1});
                        std::fill(row_mask + used, row_mask + width, Id{0});
                    }
                }
                if (missing != NO_WINDOW) no_id_for(missing, "sequence " + std::to_string(bad_row) + ": ");
                return py::make_tuple(std::move(ids), std::move(mask));
            });
        },
        py::arg("vocabulary"), py::arg("seqs"), py::arg("k"), py::arg("stride"), py::arg("as_is"), py::arg("dtype"),
        py::arg("cls_sep"), py::arg("cls"), py::arg("sep"), py::arg("pad"), py::arg("max_length"),
        py::arg("truncation"));

    m.def(
        "kmer_ids_flat",
        [](const Vocabulary &vocabulary, py::handle seqs, int k, std::int64_t stride, bool as_is,
           const std::string &dtype, bool cls_sep, std::int64_t cls, std::int64_t sep) -> py::object {
            check_windows(k, stride);
            const Windows w{vocabulary, vocabulary.lookup(k), k, static_cast<std::size_t>(stride), as_is};
            const Batch batch(seqs, w, cls_sep);
            const std::size_t rows = batch.seqs.size();
            py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(rows + 1));
            std::int64_t *offset = offsets.mutable_data();
            offset[0] = 0;
            for (std::size_t j = 0; j < rows; ++j) offset[j + 1] = offset[j] + static_cast<std::int64_t>(batch.tokens(j));
            return with_id_type(dtype, [&](auto tag) -> py::object {
                using Id = typename decltype(tag)::type;
                const Id cls_id = cls_sep ? checked_special<Id>(cls, "CLS") : Id{};
                const Id sep_id = cls_sep ? checked_special<Id>(sep, "SEP") : Id{};
                py::array_t<Id> ids(static_cast<py::ssize_t>(offset[rows]));
                Id *data = ids.mutable_data();
                std::size_t bad_row = 0, missing = NO_WINDOW;
                {
                    py::gil_scoped_release released;
                    for (std::size_t j = 0; j < rows && missing == NO_WINDOW; ++j) {
                        missing = batch.row(w, j, cls_id, sep_id, data + offset[j]);
                        bad_row = j;
                    }
                }
                if (missing != NO_WINDOW) no_id_for(missing, "sequence " + std::to_string(bad_row) + ": ");
                return py::make_tuple(std::move(ids), std::move(offsets));
            });
        },
        py::arg("vocabulary"), py::arg("seqs"), py::arg("k"), py::arg("stride"), py::arg("as_is"), py::arg("dtype"),
        py::arg("cls_sep"), py::arg("cls"), py::arg("sep"));

    py::class_<ParquetLayout, std::shared_ptr<ParquetLayout>>(
        m, "ParquetLayout", "The dataset's Parquet file: its columns, the pages gathered, the row groups written")
        .def(py::init([](const Vocabulary &vocabulary, bool starts, bool strands) {
                 parquet::Columns c;
                 c.starts = starts;
                 c.strands = strands;
                 c.max_id = vocabulary.max_id();
                 c.bit_width = parquet::id_bit_width(c.max_id);
                 return std::make_shared<ParquetLayout>(c);
             }),
             py::kw_only(), py::arg("vocabulary"), py::arg("starts"), py::arg("strands"))
        .def(
            "add", [](ParquetLayout &l, Pages &pages) { l.file.add(std::move(pages.pages)); }, py::arg("pages"),
            "Gather a block's pages (each block once, in input order)")
        .def_property_readonly("pending_ids", [](const ParquetLayout &l) { return l.file.pending_ids(); })
        .def_property_readonly("pending_bytes", [](const ParquetLayout &l) { return l.file.pending_bytes(); })
        .def(
            "row_group",
            [](ParquetLayout &l, std::int64_t position) {
                py::list runs;
                for (ByteSink &run : l.file.row_group(position))
                    runs.append(py::cast(std::make_unique<Output>(std::move(run), l.sinks)));
                return runs;
            },
            py::arg("position"),
            "The gathered pages as a row group written from `position` in the file on: the runs of bytes to "
            "write, in order (none when nothing is gathered)")
        .def("forget_last_row_group", [](ParquetLayout &l) { l.file.forget_last_row_group(); },
             "The last row group was not written after all (the file is cut back to before it)")
        .def(
            "footer",
            [](const ParquetLayout &l) {
                const ByteSink out = l.file.footer();
                return py::bytes(out.data(), out.size());
            },
            "The footer of the row groups written: metadata, its length, PAR1");

    py::class_<Pages>(m, "ParquetPages", "A block's rows as Parquet pages, for ParquetLayout.add");

    py::class_<TokenJob>(m, "Tokenization", "The dataset job on a block: its rows as Parquet pages")
        .def(py::init([](bool fastq, int k, std::int64_t stride, bool as_is, std::shared_ptr<Vocabulary> vocabulary,
                         std::size_t window, std::size_t overlap, bool both_strands, std::size_t min_length,
                         std::shared_ptr<ParquetLayout> layout) {
                 check_windows(k, stride);
                 if (window > 0 && overlap >= window)
                     throw std::invalid_argument("the overlap must be smaller than the window");
                 TokenOptions options{format_of(fastq), k, static_cast<std::size_t>(stride), as_is};
                 options.window = window;
                 options.overlap = overlap;
                 options.both_strands = both_strands;
                 options.min_length = min_length;
                 return TokenJob{options, std::move(vocabulary), std::move(layout)};
             }),
             py::kw_only(), py::arg("fastq"), py::arg("k"), py::arg("stride"), py::arg("as_is"), py::arg("vocabulary"),
             py::arg("window") = 0, py::arg("overlap") = 0, py::arg("both_strands") = false,
             py::arg("min_length") = 0, py::arg("layout"))
        .def_property_readonly(
            "carry",
            [](const TokenJob &job) -> py::object {
                // A window needs the bases before it; a record tokenized whole
                // is one row, which cannot come in parts.
                if (job.options.window == 0 || job.options.format != Format::fasta) return py::none();
                return py::int_(job.options.window - 1);
            },
            "Bases a block needs from before it when a record is cut across blocks (None: whole records only)")
        .def_property_readonly("as_is", [](const TokenJob &job) { return job.options.as_is; })
        .def_property_readonly(
            "pieces_per_chunk", [](const TokenJob &) { return 4; },
            "How many blocks a chunk of a long record is cut into: the IDs of its windows on both strands are "
            "some eight times its size, and a few blocks are in flight")
        .def(
            "run",
            [](const TokenJob &job, const Block &block) {
                auto pages = std::make_unique<Pages>();
                TokenBlock done;
                {
                    py::gil_scoped_release released;
                    Recycler<ByteSink> &sinks = *job.layout->sinks;
                    ByteSink ids = sinks.get_sized(true);
                    TokenColumns columns{sinks.get_sized(false), sinks.get_sized(false), sinks.get_sized(false),
                                         sinks.get_sized(false), std::move(ids),        sinks.get_sized(false)};
                    done = tokenize_records(job.options, *job.vocabulary, block.view(), block.piece, columns);
                    const parquet::BlockRows rows{
                        columns.names.data(),
                        reinterpret_cast<const std::int32_t *>(columns.name_offsets.data()),
                        reinterpret_cast<const std::int64_t *>(columns.starts.data()),
                        columns.strands.data(),
                        reinterpret_cast<const std::int32_t *>(columns.id_offsets.data()),
                        done.rows};
                    pages->pages = parquet::encode_block(job.layout->columns, rows, std::move(columns.ids));
                    for (ByteSink *spare : {&columns.names, &columns.name_offsets, &columns.starts, &columns.strands,
                                            &columns.id_offsets})
                        sinks.put(std::move(*spare));
                }
                const py::object missing = done.missing_window == NO_WINDOW ? py::object(py::none())
                                                                            : py::object(py::int_(done.missing_window));
                const std::size_t ids = pages->pages.id_count;
                return py::make_tuple(std::move(pages), done.records, done.rows, ids, static_cast<int>(done.fault),
                                      missing);
            },
            py::arg("block"),
            "(pages, records, rows, ids, fault, missing_window): the block's rows as Parquet pages for the job's "
            "layout; fault as for Translation; missing_window, the start of a window without an ID in the record "
            "after the last one written, when the vocabulary has no unknown token");
}
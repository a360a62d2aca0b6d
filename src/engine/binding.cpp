// tavrin_files._engine: the record engine as Python sees it.  The only file of
// the engine that touches Python objects.  Blocks and outputs live in memory of
// the engine's own, so a block is worked on with the interpreter lock released
// and no Python object is looked at until the lock is back.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <cerrno>
#include <utility>
#include <vector>

#include "engine/byte_sink.hpp"
#include "engine/protein_fasta.hpp"
#include "engine/records.hpp"

namespace py = pybind11;

namespace tavrin::engine {
namespace {

// Buffers handed back when Python lets go of a block or an output, for the
// next one: memory that is reused is not faulted in and zeroed again, which
// otherwise costs as much as the work on the block.  A few are kept, about
// as many as are in flight.
template <class Buffer>
class Recycler {
  public:
    Buffer get() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffer{};
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    void put(Buffer &&b) noexcept {
        b.clear();
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (spare_.size() < KEPT) spare_.push_back(std::move(b));
        } catch (...) {  // a buffer not kept is only freed
        }
    }

  private:
    static constexpr std::size_t KEPT = 6;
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
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(busy);
            bytes = take();
        }
        if (bytes.size() == 0) return py::none();
        return py::cast(Block(std::move(bytes), buffers));
    }
};

struct ProteinJob {
    ProteinOptions options;
    std::shared_ptr<Recycler<ByteSink>> sinks = std::make_shared<Recycler<ByteSink>>();
};

// A contiguous buffer of any bytes-like object, held for the call.
class BufferView {
  public:
    explicit BufferView(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    const std::uint8_t *data() const noexcept { return static_cast<const std::uint8_t *>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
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

}  // namespace
}  // namespace tavrin::engine

using namespace tavrin::engine;

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The record engine of tavrin_files: FASTA and FASTQ blocks through the tavrin kernels";

    py::class_<Block>(m, "Block", "Whole records of the input, held by the engine")
        .def("__len__", [](const Block &b) { return b.buffer.size(); });

    py::class_<Output>(m, "Output", py::buffer_protocol(), "What a job wrote for a block (bytes-like, read-only)")
        .def_buffer([](Output &o) {
            return py::buffer_info(const_cast<char *>(o.buffer.data()), 1,
                                   py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(o.buffer.size())}, {1}, true);
        })
        .def("__len__", [](const Output &o) { return o.buffer.size(); })
        .def("__bytes__", [](const Output &o) { return py::bytes(o.buffer.data(), o.buffer.size()); });

    py::class_<Cutter>(m, "Cutter", "Bytes of a FASTA or FASTQ stream, cut into blocks that end where a record ends")
        .def(py::init([](bool fastq) { return std::make_unique<Cutter>(format_of(fastq)); }), py::arg("fastq"))
        .def(
            "push",
            [](Cutter &c, py::handle data) {
                const BufferView view(data);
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
                return c.block_of([&] { return c.cutter.whole() > 0 ? c.cutter.take_whole(c.buffers->get()) : ByteSink(); });
            },
            "The whole records held so far as a Block, or None")
        .def(
            "finish", [](Cutter &c) { return c.block_of([&] { return c.cutter.take_all(); }); },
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
        .def(
            "run",
            [](const ProteinJob &job, const Block &block) {
                ProteinBlock done;
                std::unique_ptr<Output> out;
                {
                    py::gil_scoped_release released;
                    out = std::make_unique<Output>(job.sinks->get(), job.sinks);
                    done = translate_records(job.options, block.view(), out->buffer);
                }
                return py::make_tuple(std::move(out), done.counts.records, done.counts.bases, done.counts.residues,
                                      static_cast<int>(done.fault));
            },
            py::arg("block"),
            "(output, records, bases, residues, fault): fault 0 for none, else the record after the last one "
            "written is FASTQ that is malformed (1) or cut short (2)");
}

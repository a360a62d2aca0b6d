// tavrin_bulk._engine: the engine as Python sees it.  The binding is the
// only part of the engine that touches Python objects: each bind_*.cpp binds
// one concern, takes its arguments, releases the interpreter lock around
// one call of the engine and converts what comes back.  Blocks and outputs
// live in the engine's own memory, so no Python object is looked at until
// the lock is back.
#include <cerrno>
#include <system_error>

#include "engine/base/file.hpp"
#include "engine/binding/held.hpp"

namespace py = pybind11;
using namespace tavrin::engine;

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The record engine of tavrin_bulk: FASTA and FASTQ blocks through the tavrin kernels";

    // Bad input met in a file: ValueError (tavrin_bulk makes it an InputError).
    static py::exception<InputFault> input_fault(m, "InputFault", PyExc_ValueError);
    // A failing open or read: OSError with its errno (and the file, where known).
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const InputFault &e) {
            py::set_error(input_fault, e.what());
        } catch (const FileError &e) {
            errno = e.code().value();
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
        } catch (const std::system_error &e) {
            errno = e.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
        }
    });

    binding::bind_jobs(m);
    binding::bind_tokens(m);
    binding::bind_batch(m);
    binding::bind_parquet(m);
    binding::bind_megatron(m);
    binding::bind_genome(m);
    binding::bind_tracks(m);
}

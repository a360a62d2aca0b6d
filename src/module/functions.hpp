// The seven Python-facing functions: each takes the argument objects, reads the
// sequence through a SeqView, runs the byte kernel and builds the result.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrin {

namespace py = pybind11;

py::str translate_linear(const py::object &seq);
py::str translate_bidi(const py::object &seq);
py::str aa_to_reduced(const py::object &seq);
py::list tokenize_bytes(const py::object &seq, int k);
py::list tokenize_str(const py::object &seq, int k);
py::list tokenize_gapped_bytes(const py::object &seq, int k, int mask_byte);
py::list tokenize_gapped_str(const py::object &seq, int k, int mask_byte);

}  // namespace tavrin

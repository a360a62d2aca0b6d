// Module entry: the docstring and the registrations, nothing else.  The
// default PYBIND11_MODULE options are deliberate: the module holds the GIL for
// every call and does not claim support for multiple interpreters.
#include <pybind11/pybind11.h>

#include "module/functions.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tavrin, m) {
    m.doc() = "C-native sequence translation and tokenization";

    m.def("translate_linear", &tavrin::translate_linear, py::arg("seq"),
          "Translate nucleotide sequence to amino acids (linear, incomplete codon \u2192 '_')");
    m.def("translate_bidi", &tavrin::translate_bidi, py::arg("seq"),
          "Translate nucleotide sequence to amino acids (bidirectional, gap '_' inserted)");
    m.def("aa_to_reduced", &tavrin::aa_to_reduced, py::arg("seq"),
          "Convert amino acid sequence to reduced alphabet");
    m.def("tokenize_bytes", &tavrin::tokenize_bytes, py::arg("seq"), py::arg("k"),
          "Sliding window k-mers as list[bytes]");
    m.def("tokenize_str", &tavrin::tokenize_str, py::arg("seq"), py::arg("k"),
          "Sliding window k-mers as list[str]");
    m.def("tokenize_gapped_bytes", &tavrin::tokenize_gapped_bytes, py::arg("seq"), py::arg("k"),
          py::arg("mask_byte"), "Gapped k-mers (each position masked) as list[bytes]");
    m.def("tokenize_gapped_str", &tavrin::tokenize_gapped_str, py::arg("seq"), py::arg("k"),
          py::arg("mask_byte"), "Gapped k-mers (each position masked) as list[str]");
}

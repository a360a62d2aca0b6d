"""What Python sees of the module: names, order, docstrings, argument matching."""

import array
import decimal

import pytest
import tavrin

FUNCTIONS = [
    ("translate_linear", ("seq",), "Translate nucleotide sequence to amino acids (linear, incomplete codon \u2192 '_')"),
    ("translate_bidi", ("seq",), "Translate nucleotide sequence to amino acids (bidirectional, gap '_' inserted)"),
    ("aa_to_reduced", ("seq",), "Convert amino acid sequence to reduced alphabet"),
    ("tokenize_bytes", ("seq", "k"), "Sliding window k-mers as list[bytes]"),
    ("tokenize_str", ("seq", "k"), "Sliding window k-mers as list[str]"),
    ("tokenize_gapped_bytes", ("seq", "k", "mask_byte"), "Gapped k-mers (each position masked) as list[bytes]"),
    ("tokenize_gapped_str", ("seq", "k", "mask_byte"), "Gapped k-mers (each position masked) as list[str]"),
]


def test_module_docstring():
    assert tavrin.__doc__ == "C-native sequence translation and tokenization"
    assert len(tavrin.__doc__) == 46


def test_namespace_holds_the_seven_functions_in_registration_order():
    public = [name for name in vars(tavrin) if not name.startswith("__")]
    assert public == [name for name, _, _ in FUNCTIONS]


@pytest.mark.parametrize("name, args, doc", FUNCTIONS)
def test_docstring_follows_generated_signature(name, args, doc):
    text = getattr(tavrin, name).__doc__
    first, blank, rest = text.split("\n", 2)
    assert first.startswith(f"{name}(seq: object")
    for arg in args:
        assert f"{arg}: " in first
    assert blank == ""
    assert rest == doc + "\n"


def test_arrow_in_docstring_is_one_character():
    assert "incomplete codon \u2192 '_'" in tavrin.translate_linear.__doc__
    assert "\u2192".encode() == b"\xe2\x86\x92"


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: tavrin.translate_linear(seq=b"ATG"), "M"),
        (lambda: tavrin.translate_bidi(seq="ATGAA"), "_E"),
        (lambda: tavrin.aa_to_reduced(seq=bytearray(b"MKV")), "sbl"),
        (lambda: tavrin.tokenize_bytes(k=2, seq=b"ACG"), [b"AC", b"CG"]),
        (lambda: tavrin.tokenize_str(seq="ACG", k=2), ["AC", "CG"]),
        (lambda: tavrin.tokenize_gapped_bytes(mask_byte=78, k=2, seq=b"ATG"), [b"NT", b"AN", b"NG", b"TN"]),
        (lambda: tavrin.tokenize_gapped_str(seq="ATG", k=2, mask_byte=78), tavrin.tokenize_gapped_str("ATG", 2, 78)),
    ],
)
def test_arguments_by_keyword(call, expected):
    assert call() == expected


BINDING_TYPE_ERROR = "incompatible function arguments"


@pytest.mark.parametrize(
    "call",
    [
        lambda: tavrin.translate_linear(),
        lambda: tavrin.translate_linear(b"ATG", b"ATG"),
        lambda: tavrin.translate_linear(sequence=b"ATG"),
        lambda: tavrin.translate_linear(b"ATG", seq=b"ATG"),
        lambda: tavrin.tokenize_bytes(b"ACGT"),
        lambda: tavrin.tokenize_bytes(b"ACGT", 1.5),
        lambda: tavrin.tokenize_bytes(b"ACGT", 2.0),
        lambda: tavrin.tokenize_str(b"ACGT", "2"),
        lambda: tavrin.tokenize_str(b"ACGT", None),
        lambda: tavrin.tokenize_bytes(b"ACGT", 2**31),
        lambda: tavrin.tokenize_gapped_bytes(b"ACGT", 2, 2**31),
        lambda: tavrin.tokenize_gapped_str(b"ACGT", 2, 78.0),
        # argument conversion happens before the kernel looks at seq
        lambda: tavrin.tokenize_bytes(5, 2.0),
    ],
)
def test_unmatched_arguments_raise_the_binding_type_error(call):
    with pytest.raises(TypeError, match=BINDING_TYPE_ERROR):
        call()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "k, expected",
    [
        (True, [b"A", b"C", b"G"]),
        (Index(2), [b"AC", b"CG"]),
        (decimal.Decimal("2.9"), [b"AC", b"CG"]),  # converted as int() would
        (3, [b"ACG"]),
    ],
)
def test_integer_conversion_of_k(k, expected):
    assert tavrin.tokenize_bytes(b"ACG", k) == expected


WRONG_SEQUENCES = [None, 5, 1.0, [65, 67], (b"A",), memoryview(b"ATG"), array.array("b", b"ATG"), object()]


@pytest.mark.parametrize("name, args", [(name, args) for name, args, _ in FUNCTIONS])
@pytest.mark.parametrize("seq", WRONG_SEQUENCES, ids=lambda v: type(v).__name__)
def test_wrong_sequence_type_is_the_kernels_type_error(name, args, seq):
    rest = (0, 78)[: len(args) - 1]  # k = 0 would be refused too, but later
    with pytest.raises(TypeError) as info:
        getattr(tavrin, name)(seq, *rest)
    # The exact message, and checked before k (k = 0 would be a ValueError).
    assert str(info.value) == "expected str, bytes, or bytearray"

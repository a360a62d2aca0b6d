"""How each argument type becomes the bytes the kernels read."""

import pytest
import tavrin


class Str(str):
    def __str__(self):  # never consulted: the stored characters are read
        return "GGG"


class Bytes(bytes):
    def __bytes__(self):
        return b"GGG"


class ByteArray(bytearray):
    pass


def byte_form(seq):
    """The bytes the module saw, recovered through a window as long as the input."""
    n = len(seq.encode()) if isinstance(seq, str) else len(seq)
    return tavrin.tokenize_bytes(seq, n)[0]


@pytest.mark.parametrize(
    "seq, expected",
    [
        ("ATG", b"ATG"),
        (b"ATG", b"ATG"),
        (bytearray(b"ATG"), b"ATG"),
        ("é", b"\xc3\xa9"),
        ("a→𝔸", "a→𝔸".encode()),
        (b"A\x00G", b"A\x00G"),
        ("A\x00G", b"A\x00G"),
        (Str("ATC"), b"ATC"),
        (Bytes(b"ATC"), b"ATC"),
        (ByteArray(b"ATC"), b"ATC"),
    ],
    ids=repr,
)
def test_view_is_the_utf8_or_stored_bytes(seq, expected):
    assert byte_form(seq) == expected


def test_str_lengths_count_utf8_bytes():
    assert tavrin.translate_linear("ATGé") == "M_"  # five bytes
    assert len(tavrin.tokenize_bytes("é", 1)) == 2
    with pytest.raises(ValueError):
        tavrin.tokenize_bytes("é", 3)


def test_subclasses_are_read_through_their_storage():
    assert tavrin.translate_linear(Str("ATG")) == "M"
    assert tavrin.translate_linear(Bytes(b"ATG")) == "M"
    assert tavrin.translate_bidi(ByteArray(b"ATGAAAT")) == "M_N"


@pytest.mark.parametrize("empty", ["", b"", bytearray(), ByteArray()], ids=repr)
def test_empty_sequences(empty):
    assert tavrin.translate_linear(empty) == ""
    assert tavrin.translate_bidi(empty) == ""
    assert tavrin.aa_to_reduced(empty) == ""
    for k in (0, 1):
        with pytest.raises(ValueError):
            tavrin.tokenize_str(empty, k)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: tavrin.translate_linear(s),
        lambda s: tavrin.translate_bidi(s),
        lambda s: tavrin.aa_to_reduced(s),
        lambda s: tavrin.tokenize_bytes(s, 0),  # before the k check
        lambda s: tavrin.tokenize_gapped_str(s, 1, 78),
    ],
)
def test_lone_surrogate_raises_unicode_encode_error(call):
    with pytest.raises(UnicodeEncodeError):
        call("AT\ud800G")


def test_bytearray_is_read_as_it_is_at_call_time():
    seq = bytearray(b"ATG")
    assert tavrin.translate_linear(seq) == "M"
    seq[:] = b"TGGTAA"
    assert tavrin.translate_linear(seq) == "W*"


def test_index_hook_that_resizes_the_bytearray_is_harmless():
    # k is converted before the kernel takes its view, so the kernel reads the
    # contents as they are after the hook ran.
    seq = bytearray(b"AC")

    class GrowingK:
        def __index__(self):
            seq.extend(b"GTACGT" * 1000)
            return 3

    out = tavrin.tokenize_bytes(seq, GrowingK())
    assert len(out) == len(seq) - 2 and out[-1] == b"CGT"

    class ShrinkingK:
        def __index__(self):
            seq.clear()
            return 1

    with pytest.raises(ValueError):
        tavrin.tokenize_gapped_bytes(seq, ShrinkingK(), 78)


def test_argument_is_left_untouched():
    seq = bytearray(b"ATGNNNAAA")
    before = bytes(seq)
    for fn in (tavrin.translate_linear, tavrin.translate_bidi, tavrin.aa_to_reduced):
        fn(seq)
    tavrin.tokenize_gapped_bytes(seq, 3, 0)
    assert seq == before

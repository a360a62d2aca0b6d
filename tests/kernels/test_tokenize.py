"""Contiguous and gapped k-mer tokenizers."""

import models
import pytest
import tavrin
from conftest import generated_sequences

K_ERROR = "k must be between 1 and sequence length"
TOKENIZERS = ["tokenize_bytes", "tokenize_str", "tokenize_gapped_bytes", "tokenize_gapped_str"]


def call(name, seq, k, mask=78):
    fn = getattr(tavrin, name)
    return fn(seq, k, mask) if "gapped" in name else fn(seq, k)


@pytest.mark.parametrize(
    "seq, k, expected",
    [
        (b"ACGTA", 3, [b"ACG", b"CGT", b"GTA"]),
        ("ACGTA", 3, [b"ACG", b"CGT", b"GTA"]),
        (bytearray(b"ACGT"), 2, [b"AC", b"CG", b"GT"]),
        (b"ACGT", 4, [b"ACGT"]),
        (b"ACG", 1, [b"A", b"C", b"G"]),
        ("aé", 2, [b"a\xc3", b"\xc3\xa9"]),
        (b"AC\xffG", 2, [b"AC", b"C\xff", b"\xffG"]),
        (b"AA\x00AA", 2, [b"AA", b"A\x00", b"\x00A", b"AA"]),
    ],
    ids=repr,
)
def test_windows(seq, k, expected):
    out = tavrin.tokenize_bytes(seq, k)
    assert out == expected and all(type(x) is bytes for x in out)
    if all(b < 0x80 for w in expected for b in w):
        text = tavrin.tokenize_str(seq, k)
        assert text == [w.decode() for w in expected] and all(type(x) is str for x in text)


@pytest.mark.parametrize(
    "seq, k, expected",
    [
        ("aé", 3, ["aé"]),
        ("é", 2, ["é"]),
        ("a→", 4, ["a→"]),
    ],
)
def test_str_windows_of_multibyte_text(seq, k, expected):
    assert tavrin.tokenize_str(seq, k) == expected


@pytest.mark.parametrize(
    "seq, k, mask, expected",
    [
        (b"ACGT", 2, 78, [b"NC", b"AN", b"NG", b"CN", b"NT", b"GN"]),
        (b"ACGT", 4, 78, [b"NCGT", b"ANGT", b"ACNT", b"ACGN"]),
        (b"ACGT", 1, 78, [b"N"] * 4),
        (b"ACG", 3, 78, [b"NCG", b"ANG", b"ACN"]),
        (b"ACGT", 3, 78, [b"NCG", b"ANG", b"ACN", b"NGT", b"CNT", b"CGN"]),
        # the mask already stands in the window: equal items are all kept
        (b"AAN", 2, 78, [b"NA", b"AN", b"NN", b"AN"]),
        ("aé", 2, 78, [b"N\xc3", b"aN", b"N\xa9", b"\xc3N"]),
        (b"AC", 2, 0, [b"\x00C", b"A\x00"]),
    ],
    ids=repr,
)
def test_gapped_worked_examples(seq, k, mask, expected):
    out = tavrin.tokenize_gapped_bytes(seq, k, mask)
    assert out == expected and all(type(x) is bytes for x in out)


def test_gapped_str_items():
    assert tavrin.tokenize_gapped_str("ACGT", 2, 78) == ["NC", "AN", "NG", "CN", "NT", "GN"]
    assert tavrin.tokenize_gapped_str("AC", 2, 0) == ["\x00C", "A\x00"]
    assert tavrin.tokenize_gapped_str("é→", 1, 46) == ["."] * 5  # k = 1: the mask alone


@pytest.mark.parametrize(
    "mask, byte",
    [(78, 78), (334, 78), (-178, 78), (-1, 0xFF), (256, 0), (255, 0xFF), (0, 0), (-(2**31), 0), (2**31 - 1, 0xFF)],
)
def test_mask_byte_is_taken_modulo_256(mask, byte):
    assert tavrin.tokenize_gapped_bytes(b"AC", 2, mask) == [bytes([byte]) + b"C", b"A" + bytes([byte])]


def test_mask_byte_true_and_index():
    class Index:
        def __index__(self):
            return 78

    assert tavrin.tokenize_gapped_bytes(b"A", 1, Index()) == [b"N"]
    assert tavrin.tokenize_gapped_bytes(b"A", 1, True) == [b"\x01"]


@pytest.mark.parametrize("name", TOKENIZERS)
@pytest.mark.parametrize(
    "seq, k",
    [(b"ACGT", 0), (b"ACGT", -1), (b"ACGT", 5), (b"ACGT", -(2**31)), (b"ACGT", 2**31 - 1),
     (b"", 0), (b"", 1), ("", 1), (bytearray(), 1), ("é", 3)],
    ids=repr,
)
def test_k_out_of_range(name, seq, k):
    with pytest.raises(ValueError) as info:
        call(name, seq, k)
    assert str(info.value) == K_ERROR


@pytest.mark.parametrize("name", TOKENIZERS)
def test_k_bounds_are_inclusive(name):
    assert len(call(name, b"ACGT", 1)) == 4
    assert len(call(name, b"ACGT", 4)) in (1, 4)


@pytest.mark.parametrize("name", TOKENIZERS)
def test_sequence_type_is_checked_before_k(name):
    with pytest.raises(TypeError, match="^expected str, bytes, or bytearray$"):
        call(name, None, 0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(name, 5, 2.0)


@pytest.mark.parametrize(
    "name, seq, k, mask, window, position",
    [
        ("tokenize_str", b"AC\xffG", 2, 78, b"C\xff", 1),
        ("tokenize_str", "aé", 2, 78, b"a\xc3", 1),
        ("tokenize_str", "é", 1, 78, b"\xc3", 0),
        ("tokenize_gapped_str", "aé", 2, 78, b"N\xc3", 1),
        ("tokenize_gapped_str", b"ACGT", 2, 0xE9, b"\xe9C", 0),
        ("tokenize_gapped_str", b"ACGT" * 10 + b"\x80", 3, 78, b"NT\x80", 2),
        # the mask replaces the lead byte of a two-byte character
        ("tokenize_gapped_str", "éé", 4, 78, b"N\xa9\xc3\xa9", 1),
    ],
)
def test_first_undecodable_item_decides_the_error(name, seq, k, mask, window, position):
    with pytest.raises(UnicodeDecodeError) as info:
        call(name, seq, k, mask)
    assert info.value.object == window
    assert info.value.start == position


def test_gapped_bytes_never_decodes():
    out = tavrin.tokenize_gapped_bytes(b"ACGT", 2, 0xE9)
    assert len(out) == 6 and all(b"\xe9" in item for item in out)


# The gapped comparisons take minutes each under qemu-user, and the tokenizers
# are the same plain C++ on every processor: they run natively only.
@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.slow_emulated) if "gapped" in n else n
                                  for n in TOKENIZERS])
def test_against_model_on_generated_inputs(name):
    model = getattr(models, name)
    for i, seq in enumerate(generated_sequences(seed=name, count_per_length=1)):
        n = len(seq.encode()) if isinstance(seq, str) else len(seq)
        for k in {1, 2, 3, 6, n - 1, n, n + 1, 0}:
            if "gapped" in name and k > 40:
                continue
            args = (seq, k, (i * 37) % 600 - 300) if "gapped" in name else (seq, k)
            assert models.outcome(getattr(tavrin, name), *args) == models.outcome(model, *args), (args)


# The str tokenizers skip decoding when input and mask are ASCII; these sit on
# the edge of that test, where a high byte of exactly 0x80 must still decode
# (and fail) as UTF-8.
@pytest.mark.parametrize(
    "mask, outcome",
    [(0x7F, ["\x7fC", "A\x7f"]), (0x80, UnicodeDecodeError), (0x80 + 256, UnicodeDecodeError),
     (-128, UnicodeDecodeError), (0x7F - 256, ["\x7fC", "A\x7f"])],
)
def test_gapped_str_mask_at_the_ascii_edge(mask, outcome):
    if outcome is UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError) as info:
            tavrin.tokenize_gapped_str(b"AC", 2, mask)
        assert info.value.object == b"\x80C"
    else:
        assert tavrin.tokenize_gapped_str(b"AC", 2, mask) == outcome


@pytest.mark.parametrize("name", ["tokenize_str", "tokenize_gapped_str"])
@pytest.mark.parametrize("n", [2, 8, 15, 16, 17, 33])
@pytest.mark.parametrize("where", ["first", "last"])
def test_only_high_byte_0x80_is_not_taken_for_ascii(name, n, where):
    seq = bytearray(n)  # all NUL, valid ASCII but for the one 0x80
    seq[0 if where == "first" else -1] = 0x80
    with pytest.raises(UnicodeDecodeError):
        call(name, bytes(seq), n, 0)

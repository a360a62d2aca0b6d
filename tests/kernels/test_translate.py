"""Linear and bidirectional translation."""

import itertools
import random

import models
import pytest
import tavrin
from conftest import LENGTHS, generated_sequences

BASES = "ATGC"


@pytest.mark.parametrize("codon", ["".join(c) for c in itertools.product(BASES, repeat=3)])
def test_every_codon(codon):
    assert tavrin.translate_linear(codon) == models.GENETIC_CODE[codon.encode()]
    assert tavrin.translate_bidi(codon.encode()) == models.GENETIC_CODE[codon.encode()]


def test_all_codons_in_one_sequence():
    seq = "".join("".join(c) for c in itertools.product(BASES, repeat=3))
    assert tavrin.translate_linear(seq) == "KNKNIIMIRSRSTTTT*Y*YLFLF*CWCSSSSEDEDVVVVGGGGAAAAQHQHLLLLRRRRPPPP"


@pytest.mark.parametrize(
    "seq, expected",
    [
        (b"", ""),
        (b"A", "_"),
        (b"AT", "_"),
        (b"\xff\x00", "_"),
        (b"ATG", "M"),
        (b"ATGG", "M_"),
        (b"ATGGC", "M_"),
        (b"ATGGCC", "MA"),
        (b"TAATAGTGA", "***"),
        (b"ATGNNNTAA", "MX*"),
        (b"atggcc", "XX"),
        (b"AUG", "X"),
        (b"AT\x00", "X"),
        (b"A\x80G", "X"),
        (b"TTTTGGCCCGGG", "FWPG"),
        ("ATGé", "M_"),
    ],
)
def test_linear_cases(seq, expected):
    for form in (seq, bytearray(seq) if isinstance(seq, bytes) else seq):
        assert tavrin.translate_linear(form) == expected


@pytest.mark.parametrize(
    "seq, expected",
    [
        (b"ATGAAAT", "M_N"),
        (b"ATGAAATT", "M_I"),
        (b"ATGAA", "_E"),
        (b"ATGGCCATTTAAA", "MA_FK"),
        (b"ATGAAACCCGGGTTTACGTACAAAAAAA", "MKPG_LRTKK"),
        (b"ATGG", "_W"),
        (b"ATGGC", "_G"),
        (b"A", "_"),
        (b"\xc3\xa9", "_"),
        ("é", "_"),
    ],
)
def test_bidi_worked_examples(seq, expected):
    assert tavrin.translate_bidi(seq) == expected


def test_bidi_and_linear_differ_where_the_frames_do():
    seq = b"ATGAAACCCGGGTTTACGTACAAAAAAA"
    assert tavrin.translate_linear(seq) == "MKPGFTYKK_"


# n: (gap index or None, head bytes, tail bytes)
LAYOUT = {
    1: (0, range(0), range(0)),
    2: (0, range(0), range(0)),
    3: (None, range(0, 3), range(0)),
    4: (0, range(0), range(1, 4)),
    5: (0, range(0), range(2, 5)),
    7: (1, range(0, 3), range(4, 7)),
    8: (1, range(0, 3), range(5, 8)),
    10: (1, range(0, 3), range(4, 10)),
    13: (2, range(0, 6), range(7, 13)),
    20: (3, range(0, 9), range(11, 20)),
    23: (3, range(0, 9), range(11, 23)),
    25: (4, range(0, 12), range(13, 25)),
    26: (4, range(0, 12), range(14, 26)),
    27: (None, range(0, 27), range(0)),
    28: (4, range(0, 12), range(13, 28)),
    29: (4, range(0, 12), range(14, 29)),
    31: (4, range(0, 12), range(13, 31)),
    100: (4, range(0, 12), range(13, 100)),
    1001: (4, range(0, 12), range(14, 1001)),
}


def which_letter_reads(seq, pos):
    """Indices of the letters that change when byte `pos` becomes a stop codon's T."""
    base = tavrin.translate_bidi(bytes(seq))
    changed = set()
    for probe in (b"T", b"\x00"):
        mutated = bytearray(seq)
        mutated[pos : pos + 1] = probe
        out = tavrin.translate_bidi(bytes(mutated))
        changed |= {i for i, (a, b) in enumerate(zip(base, out)) if a != b}
    return changed


@pytest.mark.parametrize("n", sorted(LAYOUT))
def test_bidi_layout_by_length(n):
    gap, head, tail = LAYOUT[n]
    seq = b"ATG" * (n // 3) + b"CC"[: n % 3]  # every codon translates to a real letter
    out = tavrin.translate_bidi(seq)
    assert len(out) == -(-n // 3)
    if gap is None:
        assert "_" not in out and out == tavrin.translate_linear(seq)
        return
    assert out[gap] == "_" and out.count("_") == 1
    for pos in range(n):
        reads = which_letter_reads(seq, pos)
        if pos in head:
            assert reads == {pos // 3}, pos
        elif pos in tail:
            # the tail is framed from the last byte backwards
            assert reads == {len(out) - 1 - (n - 1 - pos) // 3}, pos
        else:
            assert reads == set(), pos  # under the gap


@pytest.mark.parametrize("n", [25, 26, 28, 29, *range(31, 80), 301, 3001])
def test_gap_stays_at_index_four_for_long_sequences(n):
    out = tavrin.translate_bidi(b"G" * n)
    if n % 3:
        assert out.index("_") == 4
    else:
        assert "_" not in out


def test_bidi_equals_linear_when_length_is_a_multiple_of_three():
    rng = random.Random(3)
    for n in range(0, 200, 3):
        seq = bytes(rng.choice(b"ACGTN") for _ in range(n))
        assert tavrin.translate_bidi(seq) == tavrin.translate_linear(seq)


def test_bytes_under_the_gap_never_matter():
    rng = random.Random(4)
    for n in [m for m in LENGTHS if m % 3]:
        seq = bytearray(rng.choice(b"ACGT") for _ in range(n))
        gap = min(n // 6, 4)
        expected = tavrin.translate_bidi(seq)
        for value in (0, 0x41, 0xFF):
            for pos in range(3 * gap, 3 * gap + n % 3):
                mutated = bytearray(seq)
                mutated[pos] = value
                assert tavrin.translate_bidi(mutated) == expected


@pytest.mark.parametrize("fn", ["translate_linear", "translate_bidi"])
def test_against_model_on_generated_inputs(fn):
    for seq in generated_sequences(seed=fn):
        assert getattr(tavrin, fn)(seq) == getattr(models, fn)(seq), seq


@pytest.mark.parametrize("fn", ["translate_linear", "translate_bidi"])
def test_every_byte_value_in_every_codon_position(fn):
    # Each of the 256 byte values at each of the three positions, inside long
    # runs so that block-wise code paths see them too.
    for value in range(256):
        for pos in range(3):
            seq = bytearray(b"ATGCAG" * 40 + b"T")
            for i in range(pos, len(seq), 7 * 3):
                seq[i] = value
            assert getattr(tavrin, fn)(seq) == getattr(models, fn)(seq)

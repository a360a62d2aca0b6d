"""Reduction of amino-acid letters to residue classes."""

import models
import pytest
import tavrin
from conftest import generated_sequences

# Written out by hand: input letter -> class letter.  Everything else stays.
CLASS_OF = dict(zip("AILVCMDEHKRNQST", "llllsscc" "bbbmmhh"))


def expected_byte(value):
    return ord(CLASS_OF.get(chr(value), chr(value))) if value < 0x80 else value


@pytest.mark.parametrize("value", range(256))
def test_every_byte_value(value):
    for n in (1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100):
        marks = {0, n // 2, n - 1}
        seq = bytes(value if i in marks else ord("W") for i in range(n))
        if value >= 0x80:
            # a lone high byte is never valid UTF-8
            with pytest.raises(UnicodeDecodeError):
                tavrin.aa_to_reduced(seq)
            continue
        want = bytes(expected_byte(value) if i in marks else ord("W") for i in range(n))
        assert tavrin.aa_to_reduced(seq) == want.decode()
        assert tavrin.aa_to_reduced(bytearray(seq)) == want.decode()
        assert tavrin.aa_to_reduced(seq.decode()) == want.decode()


@pytest.mark.parametrize(
    "seq, expected",
    [
        ("", ""),
        ("MKV*", "sbl*"),
        ("MAL_", "sll_"),
        ("ACDEFGHIKLMNPQRSTVWY", "lsccFGblblsmPmbhhlWY"),
        ("mkv", "mkv"),
        ("BJOUZ", "BJOUZ"),
        ("X_", "X_"),
        ("Aé", "lé"),
        ("M\x00K", "s\x00b"),
        (b"MKV", "sbl"),
        (bytearray(b"MKV"), "sbl"),
    ],
    ids=repr,
)
def test_cases(seq, expected):
    assert tavrin.aa_to_reduced(seq) == expected


def test_non_ascii_text_passes_through_unchanged():
    # every lead and continuation byte of 2-, 3- and 4-byte characters
    text = "".join(chr(c) for c in [*range(0x80, 0x800), *range(0x800, 0x10000, 61), *range(0x10000, 0x110000, 4099)]
                   if not 0xD800 <= c < 0xE000)
    seq = "MA" + text + "LK"
    out = tavrin.aa_to_reduced(seq)
    assert out == "sl" + text + "lb" and len(out) == len(seq)


@pytest.mark.parametrize("seq", [b"\x41\xff", b"A" * 40 + b"\xc3", bytearray(b"\xe2\x86A")], ids=repr)
def test_bytes_that_are_not_utf8_raise(seq):
    with pytest.raises(UnicodeDecodeError):
        tavrin.aa_to_reduced(seq)


def test_against_model_on_generated_inputs():
    for seq in generated_sequences(seed="reduce"):
        assert models.outcome(tavrin.aa_to_reduced, seq) == models.outcome(models.aa_to_reduced, seq)

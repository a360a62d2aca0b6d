"""Deliberately naive pure-Python models of the seven tavrin functions.

They work on the byte form of the argument, one obvious step at a time, and
share no table or code with the extension.  Tests and the fuzzer compare the
module against them.
"""

# The standard genetic code as NCBI prints translation table 1.
_AAS = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"
_B1 = "TTTTTTTTTTTTTTTTCCCCCCCCCCCCCCCCAAAAAAAAAAAAAAAAGGGGGGGGGGGGGGGG"
_B2 = "TTTTCCCCAAAAGGGGTTTTCCCCAAAAGGGGTTTTCCCCAAAAGGGGTTTTCCCCAAAAGGGG"
_B3 = "TCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAGTCAG"
GENETIC_CODE = {(a + b + c).encode(): aa for aa, a, b, c in zip(_AAS, _B1, _B2, _B3)}

REDUCED_GROUPS = {
    "l": "AILV",
    "s": "CM",
    "c": "DE",
    "b": "HKR",
    "m": "NQ",
    "h": "ST",
}

K_MESSAGE = "k must be between 1 and sequence length"
TYPE_MESSAGE = "expected str, bytes, or bytearray"


def byte_form(seq):
    """The bytes every function works on; raises like the module for other types."""
    if isinstance(seq, str):
        return seq.encode("utf-8")  # lone surrogates raise UnicodeEncodeError
    if isinstance(seq, (bytes, bytearray)):
        return bytes(seq)
    raise TypeError(TYPE_MESSAGE)


def codon(three):
    return GENETIC_CODE.get(bytes(three), "X")


def translate_linear(seq):
    b = byte_form(seq)
    letters = [codon(b[i : i + 3]) for i in range(0, len(b) - 2, 3)]
    if len(b) % 3:
        letters.append("_")
    return "".join(letters)


def translate_bidi(seq):
    b = byte_form(seq)
    n = len(b)
    if n % 3 == 0:
        return translate_linear(b)
    # Pad the sequence with N in front of the split point so that both ends
    # come out in frame, then let the gap letter cover the codon with the pad.
    fill = 3 - n % 3
    gap = 4 if n > 26 else n // 6
    split = 3 * gap
    padded = b[:split] + b"N" * fill + b[split:]
    letters = [codon(padded[i : i + 3]) for i in range(0, len(padded), 3)]
    letters[gap] = "_"
    return "".join(letters)


def aa_to_reduced(seq):
    b = byte_form(seq)
    table = {ord(aa): ord(cls) for cls, members in REDUCED_GROUPS.items() for aa in members}
    return bytes(table.get(x, x) for x in b).decode("utf-8")


def _check_k(b, k):
    if not 1 <= k <= len(b):
        raise ValueError(K_MESSAGE)


def tokenize_bytes(seq, k):
    b = byte_form(seq)
    _check_k(b, k)
    return [b[i : i + k] for i in range(len(b) - k + 1)]


def tokenize_str(seq, k):
    return [w.decode("utf-8") for w in tokenize_bytes(seq, k)]


def tokenize_gapped_bytes(seq, k, mask_byte):
    mask = bytes([mask_byte % 256])
    return [w[:i] + mask + w[i + 1 :] for w in tokenize_bytes(seq, k) for i in range(k)]


def tokenize_gapped_str(seq, k, mask_byte):
    return [item.decode("utf-8") for item in tokenize_gapped_bytes(seq, k, mask_byte)]


FUNCTIONS = {
    "translate_linear": translate_linear,
    "translate_bidi": translate_bidi,
    "aa_to_reduced": aa_to_reduced,
    "tokenize_bytes": tokenize_bytes,
    "tokenize_str": tokenize_str,
    "tokenize_gapped_bytes": tokenize_gapped_bytes,
    "tokenize_gapped_str": tokenize_gapped_str,
}


def outcome(fn, *args):
    """A comparable summary of a call: its result, or its exception type and text."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - any exception is an outcome to compare
        return (type(e).__name__, str(e))

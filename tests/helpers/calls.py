"""Calls that exercise every function on its success path and on each error path."""

import tavrin

DNA = b"ATGGCCNNNAAATTTGGGCCCTAA" * 4 + b"AC"
PROTEIN = "MKVLAéWY*_X"

# (label, function, args, exception type or None)
CALLS = [
    ("linear bytes", tavrin.translate_linear, (DNA,), None),
    ("linear str", tavrin.translate_linear, (DNA.decode(),), None),
    ("linear bytearray", tavrin.translate_linear, (bytearray(DNA),), None),
    ("linear wrong type", tavrin.translate_linear, (5,), TypeError),
    ("linear surrogate", tavrin.translate_linear, ("AT\ud800",), UnicodeEncodeError),
    ("bidi bytes", tavrin.translate_bidi, (DNA,), None),
    ("bidi wrong type", tavrin.translate_bidi, (None,), TypeError),
    ("reduce ascii", tavrin.aa_to_reduced, (PROTEIN.encode("ascii", "ignore"),), None),
    ("reduce text", tavrin.aa_to_reduced, (PROTEIN,), None),
    ("reduce decode error", tavrin.aa_to_reduced, (b"MK\xff",), UnicodeDecodeError),
    ("reduce wrong type", tavrin.aa_to_reduced, ([1],), TypeError),
    ("tokenize_bytes", tavrin.tokenize_bytes, (DNA, 6), None),
    ("tokenize_bytes bad k", tavrin.tokenize_bytes, (DNA, 0), ValueError),
    ("tokenize_bytes wrong type", tavrin.tokenize_bytes, (memoryview(DNA), 3), TypeError),
    ("tokenize_str ascii", tavrin.tokenize_str, (DNA.decode(), 6), None),
    ("tokenize_str text", tavrin.tokenize_str, (PROTEIN, len(PROTEIN.encode())), None),
    ("tokenize_str decode error", tavrin.tokenize_str, (DNA + b"\xff" + DNA, 4), UnicodeDecodeError),
    ("tokenize_str bad k", tavrin.tokenize_str, (DNA, len(DNA) + 1), ValueError),
    ("gapped_bytes", tavrin.tokenize_gapped_bytes, (DNA, 5, 78), None),
    ("gapped_bytes bad k", tavrin.tokenize_gapped_bytes, (b"", 1, 78), ValueError),
    ("gapped_bytes list too large", tavrin.tokenize_gapped_bytes, (b"A" * (1 << 24), 1 << 23, 78), RuntimeError),
    ("gapped_str ascii", tavrin.tokenize_gapped_str, (DNA, 5, 78), None),
    ("gapped_str text", tavrin.tokenize_gapped_str, ("é→", 1, 78), None),
    ("gapped_str decode error", tavrin.tokenize_gapped_str, (DNA, 3, 0xE9), UnicodeDecodeError),
    ("gapped_str wrong type", tavrin.tokenize_gapped_str, (3.5, 1, 78), TypeError),
]


def run(fn, args, error):
    if error is None:
        return fn(*args)
    try:
        fn(*args)
    except error:
        return None
    raise AssertionError(f"{fn.__name__}{args!r} did not raise {error.__name__}")

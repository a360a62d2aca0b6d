"""Coverage-guided fuzzing of the seven functions against the pure-Python models.

    python fuzz/fuzz_tavrin.py --function tokenize_str -max_total_time=60
    make fuzz FUZZ_SECONDS=600        # every function, longer

Each input chooses the argument types and values (arbitrary bytes, str with
multi-byte characters or lone surrogates, unsupported types, k and mask values
across and beyond the 32-bit range) and the outcome, result or exception type
and message, must equal the model's.  A mismatch stops the run and leaves the
input in a crash-* file; such inputs belong in the regular tests.
"""

import argparse
import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import models

import tavrin

INT32 = (-(2**31), 2**31 - 1)
BINDING_TYPE_ERROR = "incompatible function arguments"


def sequence(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    limit = 96 if GAPPED else 400
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, limit))
    if kind == 0:
        return raw
    if kind == 1:
        return bytearray(raw)
    if kind == 2:
        return raw.decode("utf-8", "replace")  # multi-byte characters
    if kind == 3:
        return raw.decode("latin-1")
    if kind == 4:
        even = raw[: len(raw) // 2 * 2]
        return even.decode("utf-16-le", "surrogatepass")  # may hold lone surrogates
    if kind == 5:
        return bytes(b"ACGTN"[b % 5] for b in raw)  # mostly translatable
    return [None, 7, memoryview(raw), [raw], 1.5][fdp.ConsumeIntInRange(0, 4)]


def integer(fdp):
    choice = fdp.ConsumeIntInRange(0, 3)
    if choice == 0:
        return fdp.ConsumeIntInRange(-3, 40)
    if choice == 1:
        return fdp.ConsumeIntInRange(*INT32)
    if choice == 2:
        return fdp.ConsumeIntInRange(-(2**40), 2**40)  # beyond the conversion's range
    return fdp.ConsumeIntInRange(0, 600)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    args = [sequence(fdp)] + [integer(fdp) for _ in range(ARITY - 1)]
    got = models.outcome(FUNCTION, *args)
    if any(not INT32[0] <= a <= INT32[1] for a in args[1:]):
        # refused by the argument conversion, before the kernel runs
        expected_ok = got[0] == "TypeError" and BINDING_TYPE_ERROR in got[1]
        if not expected_ok:
            raise AssertionError(f"{NAME}{tuple(args)!r}: {got!r}, expected the binding's TypeError")
        return
    want = models.outcome(MODEL, *args)
    if got != want:
        raise AssertionError(f"{NAME}{tuple(args)!r}:\n  module {got!r}\n  model  {want!r}")


def main():
    global NAME, FUNCTION, MODEL, ARITY, GAPPED
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--function", choices=list(models.FUNCTIONS), required=True)
    ours, rest = parser.parse_known_args()
    NAME = ours.function
    FUNCTION, MODEL = getattr(tavrin, NAME), models.FUNCTIONS[NAME]
    ARITY = 3 if "gapped" in NAME else 2 if "tokenize" in NAME else 1
    GAPPED = "gapped" in NAME
    atheris.Setup([sys.argv[0], *rest], test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

"""Coverage-guided fuzzing of the record engine of tavrin_bulk against the
plain Python model of the file job.

    python fuzz/fuzz_engine.py -max_total_time=60

Each input becomes a FASTA or FASTQ stream of arbitrary bytes after its first
marker, the options (bidi, reduce, as-is), the places where the stream is cut
into chunks, how much of a long record is held before it is cut across
blocks, and 1 or 2 threads.  The engine must give what the model gives:
the same protein FASTA and counts, or the same error at the same record.  A
mismatch stops the run and leaves the input in a crash-* file; such inputs
belong in the regular tests.
"""

import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import file_model

from engine_calls import engine_translate

SHAPES = [b"ACGT\n", b"acgtuUN \t\r\n>", b"@+I\nACGT", None]  # alphabets of the stream; None: any byte


def stream(fdp, fastq):
    size = fdp.ConsumeIntInRange(0, 2000)
    alphabet = SHAPES[fdp.ConsumeIntInRange(0, len(SHAPES) - 1)]
    raw = fdp.ConsumeBytes(size)
    if alphabet is not None:
        raw = bytes(alphabet[b % len(alphabet)] for b in raw)
    return (b"@" if fastq else b">") + raw


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    fastq = fdp.ConsumeBool()
    options = {"bidi": fdp.ConsumeBool(), "reduce": fdp.ConsumeBool(), "as_is": fdp.ConsumeBool()}
    threads = fdp.ConsumeIntInRange(1, 2)
    cuts = [fdp.ConsumeIntInRange(0, 2000) for _ in range(fdp.ConsumeIntInRange(0, 8))]
    # How much of a long record is held before it is cut across blocks.
    piece_bytes = fdp.ConsumeIntInRange(0, 64) or None
    text = stream(fdp, fastq)
    got = engine_translate(text, cuts, threads, piece_bytes=piece_bytes, **options)
    want = file_model.translate(text, **options)
    if got != want:
        raise AssertionError(f"{text!r} cut at {cuts}, pieces of {piece_bytes}, {options}, {threads} threads:\n"
                             f"  engine {got!r}\n  model  {want!r}")


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

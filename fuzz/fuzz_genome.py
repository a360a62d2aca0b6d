"""Coverage-guided fuzzing of Genome, the indexed genome reader of
tavrin_bulk, against the plain model of samtools' index.

    python fuzz/fuzz_genome.py -max_total_time=60

Each input becomes a FASTA-like file (letters, line ends, headers, blank
lines, carriage returns and spaces in any order), plain or as BGZF in blocks
of a few bytes, now and then with a byte of the compressed file changed or
the file cut short, and now and then with a .fai or .gzi of fuzzed bytes
beside it.  A good file must give the model's index and reads (both strands);
a bad one one InputError; a changed file, an InputError or the model's reads
(a change that touches no data); a fuzzed index, an InputError or reads of the
lengths asked for, never a crash.  A mismatch stops the run and leaves the
input in a crash-* file.
"""

import os
import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import genome_model

from tavrin_bulk import Genome, InputError

WORK = Path(tempfile.mkdtemp(prefix="fuzz-genome-"))
LETTERS = b">>>\n\n\n\n\n\n\r ACGTNacgtRY@\t"
PAIRS = dict(zip(b"ACGTNRYacgtnry", b"TGCANYRtgcanyr"))


def reverse_complement(seq):
    return bytes(PAIRS.get(b, b) for b in reversed(seq))


def clean():
    for name in os.listdir(WORK):
        os.unlink(WORK / name)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    compressed = fdp.ConsumeBool()
    block = fdp.ConsumeIntInRange(1, 64)
    change = fdp.ConsumeIntInRange(0, 7)  # 0: a byte changed, 1: cut short, else whole
    where = fdp.ConsumeIntInRange(0, 1 << 16)
    index = fdp.ConsumeIntInRange(0, 9)   # 0: a fuzzed .fai, 1: a fuzzed .gzi, else none
    fuzzed_index = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    reads = [(fdp.ConsumeIntInRange(0, 40), fdp.ConsumeIntInRange(0, 40)) for _ in range(4)]
    text = bytes(LETTERS[b % len(LETTERS)] for b in fdp.ConsumeBytes(fdp.remaining_bytes()))

    clean()
    path = WORK / ("g.fa.gz" if compressed else "g.fa")
    stored = genome_model.bgzf_bytes(text, block) if compressed else text
    changed = False
    if compressed and change == 0 and stored:
        at = where % len(stored)
        stored = stored[:at] + bytes([stored[at] ^ (1 + where % 255)]) + stored[at + 1:]
        changed = True
    elif compressed and change == 1 and stored:
        stored = stored[:where % len(stored)]
        changed = True
    path.write_bytes(stored)
    if index == 0:
        Path(f"{path}.fai").write_bytes(fuzzed_index)
    elif index == 1 and compressed:
        Path(f"{path}.gzi").write_bytes(fuzzed_index)
    fuzzed = index == 0 or (index == 1 and compressed)

    try:
        want = genome_model.faidx(text)
    except genome_model.ModelError:
        want = None
    try:
        genome = Genome(path)
    except InputError:
        if want is not None and not changed and not fuzzed:
            raise AssertionError(f"Genome refused a file the model indexes: {text!r}") from None
        return
    if fuzzed:
        for name in genome.names:
            n = genome.lengths[name]
            for start, size in reads:
                try:
                    got = genome.fetch(name, start, start + size)
                except InputError:
                    continue
                assert len(got) == max(0, min(start + size, n) - start), (name, start, size)
        return
    assert not (compressed and change == 1), "a BGZF file cut short was read as whole"
    assert want is not None, f"Genome indexed a file the model refuses: {text!r}"
    assert genome.names == [r[0] for r in want] and list(genome.lengths.values()) == [r[1] for r in want]
    for record in want:
        for start, size in reads:
            expected = genome_model.fetch(text, record, start, start + size)
            try:
                got = genome.fetch(record[0], start, start + size)
            except InputError:
                assert changed, (record, start, size)
                continue
            assert got == expected, (text, record, start, size, got, expected)
            assert genome.fetch(record[0], start, start + size, "-") == reverse_complement(expected)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

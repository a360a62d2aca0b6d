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
lengths asked for, never a crash.  The reads go through fetch_regions too,
many at a time on several threads, and a good genome through a window
dataset (tiled or sampled, shifted, on a strand drawn for each): every item
inside its record, its IDs the bases the model reads there, alone and in a
batch.  A mismatch stops the run and leaves the input in a crash-* file.
"""

import os
import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import genome_model

from tavrin_bulk import Genome, GenomeWindows, InputError, Tokenizer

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
    windows = {"window": fdp.ConsumeIntInRange(1, 20), "shift": fdp.ConsumeIntInRange(0, 6),
               "strand": ["+", "-", "both", "random"][fdp.ConsumeIntInRange(0, 3)], "seed": fdp.ConsumeIntInRange(0, 9)}
    windows.update({"samples": fdp.ConsumeIntInRange(1, 40)} if fdp.ConsumeBool() else
                   {"overlap": fdp.ConsumeIntInRange(0, windows["window"] - 1)})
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
    if changed and not stored.startswith(b"\x1f\x8b"):
        # The change made it a plain file: the model reads what is there.
        text, compressed, changed = stored, False, False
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
    if changed or not want:
        return
    # Many regions in one call, on as many threads as the engine takes.
    regions = [(record[0], start, start + size) for record in want for start, size in reads] * 20
    names, starts, ends = zip(*regions)
    assert genome.fetch_regions(names, starts, ends) == [genome.fetch(*region) for region in regions]
    check_windows(genome, text, {r[0]: r for r in want}, windows)


def check_windows(genome, text, records, options):
    """Every item of a window dataset inside its record, holding the bases the
    model reads there (as they are), alone and in a batch."""
    try:
        data = GenomeWindows(genome, Tokenizer.bytes(as_is=True), **options)
    except ValueError:
        assert "samples" in options and not any(genome.lengths.values()), options
        return
    for epoch in (0, 3):
        data.set_epoch(epoch)
        items = data.__getitems__(range(len(data)))
        for j, item in enumerate(items):
            record = records[item["name"]]
            assert 0 <= item["start"] <= item["end"] <= record[1], (options, item)
            bases = genome_model.fetch(text, record, item["start"], item["end"])
            if item["strand"] == "-":
                bases = reverse_complement(bases)
            assert bytes(item["input_ids"].tolist()) == bases, (options, item)
            if "samples" in options:
                assert item["end"] - item["start"] == min(options["window"], record[1]), (options, item)
        again = data[len(data) - 1] if len(data) else None
        if again is not None:
            assert again["input_ids"].tolist() == items[-1]["input_ids"].tolist() and again["start"] == items[-1]["start"]


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

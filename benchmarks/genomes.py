"""Genomes and sequencer reads through the file jobs, side by side with
inflating the same file alone, and k-mer IDs of N-rich sequence beside
A/C/G/T only.

    python benchmarks/genomes.py           # these goal rows alone
    make bench                             # with every other goal

Inputs are generated once under build/bench-data: a genome-like FASTA.gz
(three records of 60, 80 and 100 Mb wrapped at 60, about 5 % N in runs of
100 to 50,000, half soft-masked, gzip level 6), its last record alone and cut
into 150-base reads (plain), and distinct 150-base reads with binned
qualities (#,:F) as a FASTQ.gz (level 6).  Each command runs as its own
process, the commands taking turns; figures are medians of wall time and the
largest peak resident memory (GNU time).
"""

import gzip
import random
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from end_to_end import DATA, ISAL_INFLATE, run_once  # noqa: E402

RECORDS = (60_000_000, 80_000_000, 100_000_000)
READS = 600_000
MIB = 1 << 20


def genome_record(rng, n):
    """n bases: uniform A/C/G/T, half of them soft-masked in stretches, and 5 %
    N in runs of 100 to 50,000 (log-uniform lengths)."""
    seq = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, n, dtype=np.uint8)]
    pos, masked = 0, False
    while pos < n:
        length = int(rng.integers(200, 20_000))
        if masked:
            seq[pos:pos + length] |= 0x20
        pos += length
        masked = not masked
    placed = 0
    while placed < n // 20:
        length = int(np.exp(rng.uniform(np.log(100), np.log(50_000))))
        start = int(rng.integers(0, n - length))
        seq[start:start + length] = ord("N")
        placed += length
    return seq


def wrapped(seq, width=60):
    """The bases as lines of `width`, each ending in a line break."""
    full = len(seq) // width * width
    lines = np.empty((full // width, width + 1), np.uint8)
    lines[:, :width] = seq[:full].reshape(-1, width)
    lines[:, width] = ord("\n")
    tail = seq[full:].tobytes()
    return lines.tobytes() + (tail + b"\n" if tail else b"")


def binned_quality(rng, reads, length):
    """Qualities as recent Illumina runs bin them: mostly F, some : and ,, and #
    tails on a few reads."""
    levels = np.frombuffer(b"F:,#", np.uint8)
    q = levels[rng.choice(4, size=(reads, length), p=[0.86, 0.08, 0.05, 0.01])]
    tails = rng.random(reads) < 0.05
    cut = rng.integers(length // 2, length, size=reads)
    for i in np.flatnonzero(tails):
        q[i, cut[i]:] = ord("#")
    return q


def make_inputs():
    """Paths of the generated inputs, written on first use."""
    DATA.mkdir(parents=True, exist_ok=True)
    genome = DATA / "genome-3-records.fa.gz"
    record = DATA / "genome-100mb-record.fa"
    reads = DATA / "genome-100mb-reads.fa"
    fastq = DATA / f"sequencer-{READS}.fq.gz"
    if not genome.exists() or not record.exists() or not reads.exists():
        rng = np.random.default_rng(20261216)
        tmp = genome.with_suffix(".part")
        with gzip.open(tmp, "wb", compresslevel=6) as out:
            for i, n in enumerate(RECORDS):
                seq = genome_record(rng, n)
                out.write(f">chr{i + 1} generated length={n}\n".encode())
                out.write(wrapped(seq))
        tmp.rename(genome)
        record.write_bytes(b">chr3 generated\n" + wrapped(seq))
        n_reads = len(seq) // 150
        lines = np.empty((n_reads, 151), np.uint8)
        lines[:, :150] = seq[:n_reads * 150].reshape(-1, 150)
        lines[:, 150] = ord("\n")
        headers = [b">r%d\n" % i for i in range(n_reads)]
        rows = lines.tobytes()
        reads.write_bytes(b"".join(h + rows[i * 151:(i + 1) * 151] for i, h in enumerate(headers)))
    if not fastq.exists():
        rng = np.random.default_rng(7)
        bases = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, (READS, 150), dtype=np.uint8)]
        quals = binned_quality(rng, READS, 150)
        tmp = fastq.with_suffix(".part")
        with gzip.open(tmp, "wb", compresslevel=6) as out:
            for i in range(READS):
                tile, x, y = 1101 + i % 60, 1000 + (i * 37) % 30000, 1000 + (i * 101) % 30000
                out.write(b"@A00123:45:HJKLMDSX7:2:%d:%d:%d 1:N:0:ACGTACGT+TTGCAGCA\n%s\n+\n%s\n"
                          % (tile, x, y, bases[i].tobytes(), quals[i].tobytes()))
        tmp.rename(fastq)
    return genome, record, reads, fastq


def inflate_command(python, path):
    import shutil

    if shutil.which("igzip"):
        return [shutil.which("igzip"), "-d", "-c", str(path)]
    return [python, "-c", ISAL_INFLATE, str(path)]


def side_by_side(commands, rounds):
    """{name: (median wall, largest peak)} of commands run in turn, round by round."""
    for cmd in commands.values():
        run_once(cmd)  # the page cache, the imports
    times = {name: [] for name in commands}
    peaks = {name: 0 for name in commands}
    for _ in range(rounds):
        for name, cmd in commands.items():
            wall, peak = run_once(cmd)
            times[name].append(wall)
            peaks[name] = max(peaks[name], peak or 0)
    return {name: (statistics.median(times[name]), peaks[name]) for name in commands}


def command_goals(python, rounds=3):
    """(label, peer, ours, theirs, ratio, goal, met, peak, peak goal) rows."""
    genome, record, reads, fastq = make_inputs()
    bin_dir = Path(python).parent
    tokenize, translate = str(bin_dir / "tavrin-tokenize"), str(bin_dir / "tavrin-translate")
    out = DATA / "out"
    out.mkdir(exist_ok=True)
    rows = []

    def row(label, peer, got, ours, theirs, goal, peak_goal=None):
        t, peak = got[ours]
        p = got[theirs][0]
        met = t / p <= goal and (peak_goal is None or 0 < peak <= peak_goal)
        rows.append((label, peer, t, p, t / p, goal, "met" if met else "MISSED", peak, peak_goal))
        print(command_line(rows[-1]))

    got = side_by_side({
        "inflate": inflate_command(python, genome),
        "windows": [tokenize, str(genome), "-k", "6", "--window", "6000", "--overlap", "100", "--strand", "both",
                    "-o", str(out / "genome-windows.parquet")],
        "translate": [translate, str(genome), "-o", str(out / "genome-proteins.fa")],
    }, rounds)
    row("genome FASTA.gz to windows of 6,000 (overlap 100), both strands, k = 6", "inflating alone", got,
        "windows", "inflate", 1.5, 128 * MIB)
    row("genome FASTA.gz, tavrin-translate", "inflating alone", got, "translate", "inflate", 1.3, 64 * MIB)

    got = side_by_side({
        "record": [translate, str(record), "-o", str(out / "record-proteins.fa")],
        "reads": [translate, str(reads), "-o", str(out / "reads-proteins.fa")],
        "record windows": [tokenize, str(record), "-k", "6", "--window", "150", "-o",
                           str(out / "record-windows.parquet")],
        "reads tokenized": [tokenize, str(reads), "-k", "6", "-o", str(out / "reads-tokens.parquet")],
    }, rounds)
    row("100 Mb record, tavrin-translate", "the same bases as 150-base reads", got, "record", "reads", 1.2)
    row("100 Mb record in windows of 150, k = 6", "the 150-base reads tokenized", got, "record windows",
        "reads tokenized", 1.2)

    got = side_by_side({
        "inflate": inflate_command(python, fastq),
        "translate": [translate, str(fastq), "-o", str(out / "sequencer-proteins.fa")],
        "tokenize": [tokenize, str(fastq), "-k", "6", "-o", str(out / "sequencer.parquet")],
    }, rounds)
    ratio = gzip_ratio(fastq)
    row(f"sequencer FASTQ.gz (binned qualities, {ratio:.1f} to 1), tavrin-translate", "inflating alone", got,
        "translate", "inflate", 1.3)
    row(f"sequencer FASTQ.gz ({ratio:.1f} to 1), tavrin-tokenize -k 6", "inflating alone", got, "tokenize",
        "inflate", 1.6)
    return rows


def gzip_ratio(path):
    size = 0
    with gzip.open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            size += len(chunk)
    return size / path.stat().st_size


def n_goals():
    """kmer_ids on 1 Mb of N, and with an N every 100 bases, beside 1 Mb of
    A/C/G/T, for each kind of vocabulary lookup: rows in bench.py's shape."""
    def env(k, kind):
        def make():
            from tavrin_bulk import Vocabulary, kmer_ids

            rng = random.Random(k)
            acgt = bytes(rng.choice(b"ACGT") for _ in range(1_000_000))
            every = bytearray(acgt)
            every[::100] = b"N" * len(every[::100])
            if kind == "built-in set":
                vocab = Vocabulary.kmers(k)
            else:
                specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
                kmers = {"".join(rng.choice("ACGT") for _ in range(k)) for _ in range(50_000)}
                vocab = Vocabulary(specials + sorted(kmers))
            return {"kmer_ids": kmer_ids, "vocab": vocab, "k": k, "acgt": acgt, "n": b"N" * 1_000_000,
                    "every": bytes(every)}
        return make

    rows = []
    for k, kind in ((6, "built-in set"), (12, "built-in set"), (10, "dense table"), (12, "hash")):
        for what, stmt in (("1 Mb of N", "kmer_ids(n, k, vocab)"), ("1 Mb, an N every 100", "kmer_ids(every, k, vocab)")):
            rows.append((f"kmer_ids, {what}, {kind}, k = {k}", "1 Mb of A/C/G/T", 1.5, stmt,
                         "kmer_ids(acgt, k, vocab)", env(k, kind)))
    return rows


def command_line(row):
    from measure import fmt_time

    label, peer, t, p, r, goal, met, peak, peak_goal = row
    memory = f"  (peak {peak / MIB:.0f} MiB{'' if peak_goal is None else f', goal ≤ {peak_goal // MIB}'})"
    return f"{label:72s} {peer:34s} {fmt_time(t):>10s} {fmt_time(p):>10s} {r:7.3f} {goal:6.2f} {met}{memory}"


def main():
    from measure import measure_goals

    measure_goals(n_goals(), 7)
    command_goals(sys.executable)


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")

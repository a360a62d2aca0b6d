"""Tracks and variants in the loader, side by side with what users write:
bigWig values and exact statistics beside pyBigWig, windows with four tracks
as targets beside a loader of pysam, the family's tokenizer and pyBigWig (in
one process and in two workers), variant windows for scoring beside a loop
over pysam's VCF reader and string slicing, and the memory of a thousand
tracks open at once.

    python benchmarks/tracks.py            # these goal rows alone
    make bench                             # with every other goal

The genome is training.py's (240 Mb, N runs, soft-masked); four tracks over
it (runs of 5 to 100 bases with gaps, as a coverage track has them) and a VCF
of 100,000 SNVs and indels whose REFs are the genome's are generated once
under build/bench-data.  pysam, pyBigWig or tokenizers missing: the rows are
skipped and named.
"""

import itertools
import multiprocessing
import os
import random
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from end_to_end import DATA
from families import chars_tokenizer
from training import make_genome, random_regions

TRACKS, WINDOW, BIN, BATCH = 4, 4096, 32, 64
VARIANTS, VARIANT_WINDOW = 100_000, 1000
MIB = 1 << 20


def make_tracks(genome_path):
    """Four bigWig tracks over the genome, made once."""
    import pyBigWig
    from tavrin_bulk import Genome

    genome = Genome(genome_path)
    paths = [DATA / f"track-{j}.bw" for j in range(TRACKS)]
    for j, path in enumerate(paths):
        if path.exists():
            continue
        rng = np.random.default_rng(100 + j)
        part = path.with_suffix(".part")
        bw = pyBigWig.open(str(part), "w")
        bw.addHeader([(name, genome.lengths[name]) for name in genome.names], maxZooms=4)
        for name in genome.names:
            length = genome.lengths[name]
            lens = rng.integers(5, 100, size=length // 45)
            gaps = rng.integers(0, 3, size=len(lens)) // 2 * rng.integers(0, 60, size=len(lens))
            starts = np.cumsum(np.concatenate([[0], (lens + gaps)[:-1]]))
            keep = starts + lens <= length
            starts, ends = starts[keep], (starts + lens)[keep]
            values = np.round(rng.gamma(0.6, 8.0, size=len(starts)), 2)
            bw.addEntries(np.array([name] * len(starts)), starts.astype(np.int64), ends=ends.astype(np.int64),
                          values=values.astype(np.float64))
        bw.close()
        part.rename(path)
    return paths


def make_vcf(genome_path):
    """A VCF of VARIANTS SNVs and indels (REFs the genome's), made once."""
    from tavrin_bulk import Genome

    path = DATA / f"variants-{VARIANTS}.vcf"
    if path.exists():
        return path
    genome = Genome(genome_path)
    rng = random.Random(7)
    rows = []
    for name, start, _ in random_regions(genome.lengths, VARIANTS, 20, 3):
        r = rng.choice([1, 1, 1, 1, 2, 4])
        ref = genome.fetch(name, start, start + r).decode().upper()
        if "N" in ref:
            ref = "A" * r  # a REF the genome lacks there: scored anyway (mismatch="keep")
        alt = rng.choice("ACGT") if r == 1 and rng.random() < 0.7 else (
            ref[0] if r > 1 else ref + "".join(rng.choice("ACGT") for _ in range(rng.randrange(1, 8))))
        rows.append((genome.names.index(name), start + 1, ref, alt))
    rows.sort()
    head = ["##fileformat=VCFv4.2"] + [f"##contig=<ID={n},length={genome.lengths[n]}>" for n in genome.names]
    head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    lines = [f"{genome.names[r]}\t{p}\tv{j}\t{ref}\t{alt}\t.\tPASS\t." for j, (r, p, ref, alt) in enumerate(rows)]
    part = path.with_suffix(".part")
    part.write_text("\n".join(head + lines) + "\n")
    part.rename(path)
    return path


def missing_peers():
    missing = []
    for module in ("pysam", "pyBigWig", "tokenizers"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        print(f"{', '.join(missing)} not installed: the tracks and variants rows are skipped")
    return missing


# -- the two loaders of windows with tracks ---------------------------------------------


def tracked_dataset(genome_path, tracks):
    from tavrin_bulk import GenomeWindows, Tokenizer

    return GenomeWindows(genome_path, Tokenizer("chars"), window=WINDOW, samples=BATCH * 200, strand="random",
                         seed=5, tracks={f"t{j}": str(p) for j, p in enumerate(tracks)}, bin_size=BIN, missing=0.0)


class UserLoader:
    """The loader users write: pysam's fetch, the family's tokenizer in batch
    mode, and each track's bins from pyBigWig, by its stats per bin (None as
    NaN) or, as the careful write it, from its values (the mean of the bases
    with data), the windows and strands as the dataset drew them."""

    def __init__(self, genome_path, tracks, bins_from="stats"):
        import pysam
        import pyBigWig

        self.fasta = pysam.FastaFile(str(genome_path))
        self.tracks = [pyBigWig.open(str(p)) for p in tracks]
        self.tokenizer = chars_tokenizer()
        self.complement = str.maketrans("ACGTNacgtn", "TGCANtgcan")
        self.bins = self.stats_bins if bins_from == "stats" else self.values_bins

    def stats_bins(self, bw, name, start, end):
        return np.array(bw.stats(name, start, end, nBins=(end - start) // BIN, exact=True), dtype=np.float64)

    def values_bins(self, bw, name, start, end):
        values = bw.values(name, start, end, numpy=True).reshape(-1, BIN)
        held = ~np.isnan(values)
        counts = held.sum(axis=1)
        sums = np.where(held, values, 0.0).sum(axis=1, dtype=np.float64)
        return np.divide(sums, counts, out=np.full(len(sums), np.nan), where=counts > 0)

    def batch(self, windows):
        seqs, targets = [], []
        for name, start, end, strand in windows:
            seq = self.fasta.fetch(name, start, end).upper()
            rows = [self.bins(bw, name, start, end) for bw in self.tracks]
            if strand == "-":
                seq = seq.translate(self.complement)[::-1]
                rows = [row[::-1] for row in rows]
            seqs.append(seq)
            targets.append(np.stack(rows))
        ids = np.array([e.ids for e in self.tokenizer.encode_batch(seqs, add_special_tokens=False)])
        return ids, np.nan_to_num(np.stack(targets), nan=0.0).astype(np.float32)


def drawn_windows(data, batches):
    """Each batch's windows as the dataset draws them: (name, start, end, strand)."""
    out = []
    for indices in batches:
        records, starts, ends, minus = data.regions(indices)[:4]
        out.append([(data.genome.names[r], s, e, "-" if m else "+")
                    for r, s, e, m in zip(records.tolist(), starts.tolist(), ends.tolist(), minus.tolist())])
    return out


_worker = {}


def _worker_start(kind, genome_path, tracks):
    _worker["loader"] = tracked_dataset(genome_path, tracks) if kind == "ours" else UserLoader(genome_path, tracks)


def _worker_batch(job):
    loader = _worker["loader"]
    if isinstance(loader, UserLoader):
        return loader.batch(job)[1].shape
    return loader.collate(loader.__getitems__(job))["targets"].shape


def side_by_side(ours, theirs, runs=2):
    """Best of `runs` wall seconds of two callables, taking turns."""
    a, b = [], []
    for _ in range(runs):
        start = time.perf_counter()
        ours()
        a.append(time.perf_counter() - start)
        start = time.perf_counter()
        theirs()
        b.append(time.perf_counter() - start)
    return min(a), min(b)


def in_process_goals():
    """(label, peer, goal, ours, theirs, make_env) rows in bench.py's shape."""
    if missing_peers():
        return []
    plain, _ = make_genome()
    tracks = make_tracks(plain)

    def env_reads():
        import pyBigWig
        from tavrin_bulk import BigWig

        lengths = BigWig(tracks[0]).lengths
        regions = random_regions(lengths, 20_000, 10_000, 4)
        small = random_regions(lengths, 20_000, 4096, 5)
        return {"bw": BigWig(tracks[0]), "pbw": pyBigWig.open(str(tracks[0])), "ours_at": itertools.cycle(regions),
                "theirs_at": itertools.cycle(regions), "ours_bins": itertools.cycle(small),
                "theirs_bins": itertools.cycle(small)}

    def env_read_before():
        # Every block read (and checked) once, then each read after the
        # cache has let its blocks go, as in a later epoch over a track
        # larger than the cache; both sides pay for the letting go.
        from tavrin_bulk import _engine

        env = env_reads()
        bw = env["bw"]
        for name in bw.names:
            for start in range(0, bw.lengths[name], 1 << 20):
                bw.values(name, start, min(start + (1 << 20), bw.lengths[name]))
        env["drop"] = _engine.drop_track_blocks
        return env

    def env_windows():
        data = tracked_dataset(plain, tracks)
        batches = [list(range(j * BATCH, (j + 1) * BATCH)) for j in range(200)]
        user, careful = UserLoader(plain, tracks), UserLoader(plain, tracks, "values")
        # The loaders make one batch: the same IDs, the same targets.
        ours = data.collate(data.__getitems__(batches[0]))
        for loader in (user, careful):
            ids, targets = loader.batch(drawn_windows(data, batches[:1])[0])
            assert (ids == ours["input_ids"]).all() and np.allclose(targets, ours["targets"], rtol=1e-5, atol=1e-5)
        return {"data": data, "user": user, "careful": careful,
                "ours_at": itertools.cycle(batches), "theirs_at": itertools.cycle(drawn_windows(data, batches))}

    return [
        ("BigWig.values, random 10 kb", "pyBigWig values(numpy=True)", 0.3, "bw.values(*next(ours_at))",
         "pbw.values(*next(theirs_at), numpy=True)", env_reads),
        ("BigWig.values, random 10 kb, blocks read before", "pyBigWig values(numpy=True)", None,
         "drop(); bw.values(*next(ours_at))", "drop(); pbw.values(*next(theirs_at), numpy=True)", env_read_before),
        ("BigWig.stats, 128 bins over 4 kb", "pyBigWig stats(exact=True)", 0.3,
         "bw.stats(*next(ours_bins), bins=128)", "pbw.stats(*next(theirs_bins), nBins=128, exact=True)", env_reads),
        (f"GenomeWindows, {TRACKS} tracks, windows of {WINDOW} in bins of {BIN}, batches of {BATCH}",
         "pysam, tokenizers, pyBigWig per track", 0.1, "data.collate(data.__getitems__(next(ours_at)))",
         "user.batch(next(theirs_at))", env_windows),
        (f"GenomeWindows, {TRACKS} tracks, windows of {WINDOW} in bins of {BIN}, batches of {BATCH}",
         "pysam, tokenizers, pyBigWig values binned", None, "data.collate(data.__getitems__(next(ours_at)))",
         "careful.batch(next(theirs_at))", env_windows),
    ]


def worker_goal(workers=2, batches=8):
    """The windows with tracks in `workers` processes each, a batch a task:
    (label, peer, ours, theirs, ratio, goal, met)."""
    if missing_peers():
        return None
    plain, _ = make_genome()
    tracks = make_tracks(plain)
    data = tracked_dataset(plain, tracks)
    jobs = [list(range(j * BATCH, (j + 1) * BATCH)) for j in range(batches)]
    windows = drawn_windows(data, jobs)
    context = multiprocessing.get_context("spawn")
    with context.Pool(workers, _worker_start, ("ours", plain, tracks)) as ours_pool, \
            context.Pool(workers, _worker_start, ("theirs", plain, tracks)) as theirs_pool:
        ours_pool.map(_worker_batch, jobs[:workers])  # started and warm
        theirs_pool.map(_worker_batch, windows[:workers])
        t, p = side_by_side(lambda: ours_pool.map(_worker_batch, jobs), lambda: theirs_pool.map(_worker_batch, windows))
    goal = 0.1
    return (f"GenomeWindows with {TRACKS} tracks, {workers} worker processes, {batches} batches",
            "the same loader in the same workers", t, p, t / p, goal, "met" if t / p <= goal else "MISSED")


def user_variant_loop(genome_path, vcf, width=VARIANT_WINDOW):
    """Scoring windows as users write them: pysam's VCF reader and fetch, the
    allele put in by slicing strings, both strands, the family's tokenizer in
    batches of BATCH windows."""
    import pysam

    fasta = pysam.FastaFile(str(genome_path))
    lengths = dict(zip(fasta.references, fasta.lengths))
    tokenizer = chars_tokenizer()
    complement = str.maketrans("ACGTNacgtn", "TGCANtgcan")
    refs, alts, count = [], [], 0
    for record in pysam.VariantFile(str(vcf)):
        length, p, r = lengths[record.chrom], record.pos - 1, len(record.ref)
        s = min(max(p - width // 2, 0), length - width)
        ref = fasta.fetch(record.chrom, s, s + width)
        for alt in record.alts:
            alt_window = (ref[:p - s] + alt + fasta.fetch(record.chrom, p + r, p + r + width))[:width]
            for strand in "+-":
                if strand == "-":
                    refs.append(ref.translate(complement)[::-1])
                    alts.append(alt_window.translate(complement)[::-1])
                else:
                    refs.append(ref)
                    alts.append(alt_window)
            if len(refs) >= BATCH:
                count += len(tokenizer.encode_batch(refs, add_special_tokens=False)) + len(
                    tokenizer.encode_batch(alts, add_special_tokens=False))
                refs, alts = [], []
    return count


def ours_variant_loop(genome_path, vcf, width=VARIANT_WINDOW):
    from tavrin_bulk import Tokenizer, VariantWindows

    data = VariantWindows(genome_path, Tokenizer("chars"), vcf, window=width, strand="both", mismatch="keep")
    count = 0
    for start in range(0, len(data), BATCH):
        batch = data.collate(data.__getitems__(range(start, min(start + BATCH, len(data)))))
        count += 2 * len(batch["ref_input_ids"])
    return count


def variant_goal():
    """(label, peer, ours, theirs, ratio, goal, met) of scoring every variant."""
    if missing_peers():
        return None
    plain, _ = make_genome()
    vcf = make_vcf(plain)
    t, p = side_by_side(lambda: ours_variant_loop(plain, vcf), lambda: user_variant_loop(plain, vcf))
    goal = 0.05
    return (f"VariantWindows, {VARIANTS:,} variants, windows of {VARIANT_WINDOW}, both strands",
            "pysam VariantFile and fetch, slicing, tokenizers", t, p, t / p, goal, "met" if t / p <= goal else "MISSED")


def read_tracks(paths):
    from tavrin_bulk import BigWig

    tracks = [BigWig(p) for p in paths]
    for track in tracks:
        track.values(track.names[0], 0, 10_000)
    return tracks


def read_tracks_pybigwig(paths):
    import resource

    import pyBigWig

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, len(paths) + 64)), hard))
    tracks = [pyBigWig.open(str(p)) for p in paths]
    for track in tracks:
        track.values(next(iter(track.chroms())), 0, 10_000, numpy=True)
    return tracks


MEMORY_LABEL = "1,000 bigWig tracks open, each read once, beyond one"


def memory_goal():
    """(label, a thousand tracks' peak beyond one's, pyBigWig's, goal) in bytes."""
    if missing_peers():
        return None
    plain, _ = make_genome()
    tracks = make_tracks(plain)
    folder = DATA / "thousand-tracks"
    folder.mkdir(exist_ok=True)
    paths = [folder / f"t{j}.bw" for j in range(1000)]
    for path in paths:
        if not path.exists():
            os.link(tracks[0], path)
    from measure import peak_memory

    listed = repr([str(p) for p in paths])
    beyond = [peak_memory("", f"{reader}({listed})", module="tracks") -
              peak_memory("", f"{reader}({listed}[:1])", module="tracks")
              for reader in ("read_tracks", "read_tracks_pybigwig")]
    return MEMORY_LABEL, beyond[0], beyond[1], 64 * MIB


def memory_line(row):
    label, ours, theirs, goal = row
    return (f"{label}: {ours / MIB:.1f} MiB (pyBigWig {theirs / MIB:.1f} MiB; goal ≤ {goal // MIB} MiB) "
            f"{'met' if ours <= goal else 'MISSED'}")


def goal_line(row):
    label, peer, t, p, ratio, goal, met = row
    return f"{label:72s} {peer:40s} {t:8.3f} s {p:8.3f} s {ratio:7.3f} {goal:6.2f} {met}"


def main():
    from measure import measure_goals

    measure_goals(in_process_goals(), 5)
    for row in (worker_goal(), variant_goal()):
        if row:
            print(goal_line(row))
    row = memory_goal()
    if row:
        print(memory_line(row))


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")

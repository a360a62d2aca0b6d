"""Training straight from a genome: random reads of an indexed genome and
regions to a padded batch, side by side with what the published loaders run
(pysam's FastaFile, then the family's own tokenizer in batch mode), building
the index beside samtools faidx, and the memory a Genome adds.

    python benchmarks/training.py          # these goal rows alone
    make bench                             # with every other goal

The genome is generated once under build/bench-data: 240 Mb in records of
100 Mb down to 1 Mb, wrapped at 60, about 5 % N in runs, half soft-masked;
plain, and compressed by pysam as bgzip compresses it.  pysam (or
transformers, tokenizers) missing: its rows are skipped and named.
"""

import atexit
import itertools
import os
import random
import shutil
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from end_to_end import DATA
from families import chars_tokenizer, nt_vocab_file
from genomes import genome_record, wrapped

RECORDS_MB = (100, 60, 40, 20, 10, 5, 3, 1, 1)
BATCH, REGION, FETCH = 256, 6000, 1000
MIB = 1 << 20
MIXED_WINDOW, BATCH_OF_WINDOWS = 4096, 64


def make_genome():
    """(plain path, BGZF path) of the generated genome."""
    import pysam

    DATA.mkdir(parents=True, exist_ok=True)
    plain = DATA / "train-genome-240mb.fa"
    packed = DATA / "train-genome-240mb.fa.gz"
    if not plain.exists():
        rng = np.random.default_rng(20261217)
        tmp = plain.with_suffix(".part")
        with open(tmp, "wb") as out:
            for i, mb in enumerate(RECORDS_MB):
                out.write(f">chr{i + 1} generated\n".encode())
                out.write(wrapped(genome_record(rng, mb * 1_000_000)))
        tmp.rename(plain)
    if not packed.exists():
        tmp = DATA / "train-genome-240mb.part.gz"
        pysam.tabix_compress(str(plain), str(tmp), force=True)
        tmp.rename(packed)
    for path in (plain, packed):  # both indexes in place, as a training run finds them
        if not Path(f"{path}.fai").exists():
            pysam.faidx(str(path))
        with open(path, "rb") as f:  # in the page cache, as a genome read all day is
            while f.read(16 << 20):
                pass
    return plain, packed


def random_regions(lengths, count, size, seed):
    rng = random.Random(seed)
    names = list(lengths)
    weights = [lengths[n] for n in names]
    out = []
    for name in rng.choices(names, weights, k=count):
        start = rng.randrange(0, lengths[name] - size)
        out.append((name, start, start + size))
    return out


def opened(path):
    """A Genome as a training run has it after its first pass: every BGZF
    block inflated whole once (its CRC checked), so that later reads inflate
    only as far as they need."""
    from tavrin_bulk import Genome

    genome = Genome(path)
    if genome.bgzf:
        for name in genome.names:
            for start in range(0, genome.lengths[name], 16_000):
                genome.fetch(name, start, start + 1)
    return genome


def dnabert_route(vocab):
    """DNABERT's way: the k-mers joined by spaces, a WordLevel model over them."""
    from tokens import hf_tokenizer

    tok = hf_tokenizer(vocab)
    return lambda seqs: tok.encode_batch([" ".join(s[i:i + 6] for i in range(len(s) - 5)) for s in seqs])


def in_process_goals():
    """(label, peer, goal, ours, theirs, make_env) rows in bench.py's shape."""
    try:
        import pysam  # noqa: F401
    except ImportError:
        print("pysam not installed: the genome reading rows are skipped (pip install pysam)")
        return []
    plain, packed = make_genome()
    rows = []

    def env_fetch(path):
        def make():
            import pysam

            genome = opened(path)
            regions = random_regions(genome.lengths, 20_000, FETCH, 1)
            return {"g": genome, "fa": pysam.FastaFile(str(path)), "ours_at": itertools.cycle(regions),
                    "theirs_at": itertools.cycle(regions)}
        return make

    for path, kind, goal in ((plain, "plain FASTA", 0.3), (packed, "BGZF", 0.1)):
        rows.append((f"random 1 kb fetch, {kind}", "pysam FastaFile.fetch", goal, "g.fetch(*next(ours_at))",
                     "fa.fetch(*next(theirs_at))", env_fetch(path)))

    families = []
    try:
        import tokenizers  # noqa: F401
        import transformers
    except ImportError:
        print("tokenizers or transformers not installed: the region batch rows are skipped")
    else:
        from tavrin_bulk import Tokenizer, Vocabulary

        def overlapping():
            vocab = Vocabulary.kmers(6)
            return Tokenizer("overlapping", vocab, 6), dnabert_route(vocab)

        def nonoverlapping():
            path = nt_vocab_file()
            esm = transformers.EsmTokenizer(str(path), eos_token=None)
            return Tokenizer.from_file(path, "nonoverlapping"), lambda seqs: esm(seqs, padding=True)

        def chars():
            tok = chars_tokenizer()
            return Tokenizer("chars"), tok.encode_batch

        families = [("overlapping 6-mers", "WordLevel over joined 6-mers", overlapping),
                    ("non-overlapping 6-mers", "EsmTokenizer", nonoverlapping),
                    ("characters", "tokenizers encode_batch", chars)]

    def env_regions(path, family):
        def make():
            import pysam

            genome = opened(path)
            ours, theirs = family()
            batches = [list(zip(*random_regions(genome.lengths, BATCH, REGION, seed))) for seed in range(50)]
            return {"g": genome, "fa": pysam.FastaFile(str(path)), "tok": ours, "route": theirs,
                    "ours_at": itertools.cycle(batches), "theirs_at": itertools.cycle(batches)}
        return make

    for label, peer, family in families:
        for path, kind, goal in ((plain, "plain FASTA", 0.004), (packed, "BGZF", 0.015)):
            rows.append((f"256 random 6 kb regions to a batch, {label}, {kind}", f"pysam fetch, then {peer}", goal,
                         "tok.encode_regions(g, *next(ours_at))",
                         "route([fa.fetch(n, s, e).upper() for n, s, e in zip(*next(theirs_at))])",
                         env_regions(path, family)))

    def env_index():
        import pysam

        from tavrin_bulk import Genome

        fai = Path(f"{plain}.fai")

        def ours():
            fai.unlink(missing_ok=True)
            Genome(plain)

        def theirs():
            fai.unlink(missing_ok=True)
            pysam.faidx(str(plain))

        return {"ours": ours, "theirs": theirs}

    rows.append(("indexing a 240 Mb plain FASTA", "samtools faidx (pysam.faidx)", 0.5, "ours()", "theirs()",
                 env_index))

    def env_mixture():
        from tavrin_bulk import GenomeWindows, Mixture, Tokenizer

        genome, tokenizer = opened(packed), Tokenizer("chars")

        def windows(seed):
            return GenomeWindows(genome, tokenizer, window=MIXED_WINDOW, samples=100_000, strand="random", seed=seed)

        batches = [list(range(j * BATCH_OF_WINDOWS, (j + 1) * BATCH_OF_WINDOWS)) for j in range(100)]
        return {"mix": Mixture([windows(seed) for seed in range(8)], weights="uniform", seed=1), "one": windows(9),
                "ours_at": itertools.cycle(batches), "theirs_at": itertools.cycle(batches)}

    # Eight batches a call: a batch's time turns on which blocks its random windows inflate.
    rows.append((f"Mixture of 8 GenomeWindows, batches of {BATCH_OF_WINDOWS} windows of {MIXED_WINDOW}, BGZF",
                 "one GenomeWindows alone", 1.1, "[mix.collate(mix.__getitems__(next(ours_at))) for _ in range(8)]",
                 "[one.collate(one.__getitems__(next(theirs_at))) for _ in range(8)]", env_mixture))
    def env_collate(path):
        def make():
            from tavrin_bulk import GenomeWindows, Tokenizer

            genome, tokenizer = opened(path), Tokenizer("overlapping", k=6)
            windows = GenomeWindows(genome, tokenizer, window=REGION, samples=100_000, seed=1, strand="random")
            batches = [list(range(j * BATCH, (j + 1) * BATCH)) for j in range(50)]
            places = []
            for batch in batches:
                records, starts, ends, minus = windows.regions(batch)[:4]
                places.append(([genome.names[r] for r in records.tolist()], starts, ends,
                               ["-" if m else "+" for m in minus.tolist()]))
            ours = windows.collate(windows.__getitems__(batches[0]))
            theirs = tokenizer.encode_regions(genome, *places[0])
            assert all((ours[key] == theirs[key]).all() for key in ("input_ids", "attention_mask"))
            return {"w": windows, "g": genome, "tok": tokenizer, "ours_at": itertools.cycle(batches),
                    "theirs_at": itertools.cycle(places)}
        return make

    for path, kind in ((plain, "plain FASTA"), (packed, "BGZF")):
        rows.append((f"GenomeWindows batch of {BATCH} x {REGION}, 6-mers, {kind}: __getitems__ + collate",
                     "one encode_regions call, equal arrays", None, "w.collate(w.__getitems__(next(ours_at)))",
                     "tok.encode_regions(g, *next(theirs_at))", env_collate(path)))
    return rows + megatron_goals(plain)


# -- Megatron's indexed dataset ------------------------------------------------------

MEGATRON_WINDOW = 8192
USER_RECORDS = 5  # the last records, 20 Mb: the user's route takes a minute over the whole genome


def tail_records(plain, count):
    """A FASTA of the genome's last `count` records, for the slow route."""
    path = DATA / f"train-genome-last{count}.fa"
    if not path.exists():
        data = plain.read_bytes()
        at = data.index(f">chr{len(RECORDS_MB) - count + 1} ".encode())
        tmp = path.with_suffix(".part")
        tmp.write_bytes(data[at:])
        tmp.rename(path)
    return path


_route_tokenizer = None


def _route_worker():
    global _route_tokenizer
    _route_tokenizer = chars_tokenizer()
    _route_tokenizer.no_padding()  # a record's last window keeps its length


def _route_encode(windows):
    """A record's windows through the family's tokenizer, in a pool's worker."""
    return [np.asarray(e.ids, np.uint16) for e in _route_tokenizer.encode_batch(windows, add_special_tokens=False)]


def user_megatron_route(path, prefix):
    """Biopython's records, cut into windows, through the family's tokenizer
    in a process pool of 2, into megatron-core's IndexedDatasetBuilder: a
    document a record."""
    from multiprocessing import get_context

    import torch
    from Bio import SeqIO
    from megatron.core.datasets.indexed_dataset import IndexedDatasetBuilder

    def records():
        for record in SeqIO.parse(str(path), "fasta"):
            seq = str(record.seq).upper()
            yield [seq[i:i + MEGATRON_WINDOW] for i in range(0, max(len(seq), 1), MEGATRON_WINDOW)]

    builder = IndexedDatasetBuilder(f"{prefix}.bin", dtype=np.uint16)
    with get_context("fork").Pool(2, initializer=_route_worker) as pool:
        for windows in pool.imap(_route_encode, records()):
            for ids in windows:
                builder.add_item(torch.from_numpy(ids))
            builder.end_document()
    builder.finalize(f"{prefix}.idx")


def megatron_goals(plain):
    """The genome to Megatron's files beside the same job to Parquet, and a
    part of it beside the user's route (whose files must be the same bytes)."""
    import tempfile

    from tavrin_bulk import Tokenizer

    # In memory where there is a tmpfs: Megatron's uint16 IDs are four times
    # the bytes of Parquet's bit-packed ones, and on a disk the row would
    # time the disk (the scaling table times writing alone).
    out = Path(tempfile.mkdtemp(prefix="tavrin-megatron-", dir="/dev/shm" if os.path.isdir("/dev/shm") else DATA))
    atexit.register(shutil.rmtree, out, True)
    tokenizer = Tokenizer("chars")
    env = {"tok": tokenizer, "src": str(plain), "out": str(out), "W": MEGATRON_WINDOW}
    rows = [(f"240 Mb genome to Megatron files, windows {MEGATRON_WINDOW:,}, characters", "the same job to Parquet",
             1.1, "tok.tokenize_file(src, out + '/m', window=W, format='megatron')",
             "tok.tokenize_file(src, out + '/p.parquet', window=W)", lambda: env)]
    missing = [name for name, module in (("biopython", "Bio"), ("megatron-core", "megatron.core"), ("torch", "torch"),
                                         ("tokenizers", "tokenizers")) if not _importable(module)]
    if missing:
        print(f"{', '.join(missing)} not installed: the Megatron row beside the user's route is skipped")
        return rows
    part = tail_records(plain, USER_RECORDS)
    tokenizer.tokenize_file(part, out / "ours", window=MEGATRON_WINDOW, format="megatron")
    user_megatron_route(part, out / "theirs")
    for suffix in (".bin", ".idx"):
        if (out / f"ours{suffix}").read_bytes() != (out / f"theirs{suffix}").read_bytes():
            raise SystemExit(f"the Megatron files differ from the user's route's ({suffix})")
    mb = sum(RECORDS_MB[-USER_RECORDS:])
    rows.append((f"{mb} Mb of it to Megatron files, the same job", "Biopython, tokenizers in a pool of 2, "
                 "IndexedDatasetBuilder", 0.05, "tok.tokenize_file(part, out + '/ours', window=W, format='megatron')",
                 "route(part, out + '/theirs')", lambda: dict(env, part=str(part), route=user_megatron_route)))
    return rows


def _importable(module):
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def read_windows(path, count, size=FETCH):
    """A Genome opened and `count` random windows read from it."""
    from tavrin_bulk import Genome

    genome = Genome(path)
    for name, start, end in random_regions(genome.lengths, count, size, 2):
        genome.fetch(name, start, end)
    return genome


def pysam_windows(path, count, size=FETCH):
    """The same with pysam's FastaFile."""
    import pysam

    fa = pysam.FastaFile(str(path))
    for name, start, end in random_regions(dict(zip(fa.references, fa.lengths)), count, size, 2):
        fa.fetch(name, start, end)
    return fa


MEMORY_LABEL = "open a 240 Mb BGZF genome, read 100,000 random 1 kb windows"


def memory_goal():
    """(label, tavrin's peak, pysam's peak, goal) in bytes: the memory a Genome adds."""
    try:
        import pysam  # noqa: F401
    except ImportError:
        return None
    from measure import peak_memory

    _, packed = make_genome()
    setup = "import numpy, pysam, tavrin_bulk; from tavrin_bulk import _genome, _engine"
    ours = peak_memory(setup, f"read_windows({str(packed)!r}, 100_000)", module="training")
    theirs = peak_memory(setup, f"pysam_windows({str(packed)!r}, 100_000)", module="training")
    return MEMORY_LABEL, ours, theirs, 32 * MIB


def memory_line(row):
    label, ours, theirs, goal = row
    return (f"{label}: {ours / MIB:.1f} MiB (pysam {theirs / MIB:.1f} MiB; goal ≤ {goal // MIB} MiB) "
            f"{'met' if ours <= goal else 'MISSED'}")


class Sized:
    """A dataset's length, and nothing else: what a sampler looks at."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def take_indices(length, count, rank=3, world_size=8):
    from tavrin_bulk import WindowSampler

    for _ in itertools.islice(WindowSampler(Sized(length), seed=1, rank=rank, world_size=world_size), count):
        pass


def sampler_goal(length=10**9, count=10**6):
    """A goal row in bench.py's shape, against the goal's own time: a
    sampler's first indices of a huge dataset, and their peak memory beyond
    the interpreter (with tavrin_bulk imported) in the label."""
    from measure import peak_memory

    take_indices(length, 1000)  # imported and warm
    seconds = []
    for _ in range(3):
        start = time.perf_counter()
        take_indices(length, count)
        seconds.append(time.perf_counter() - start)
    t = min(seconds)
    beyond = peak_memory("import tavrin_bulk, numpy; tavrin_bulk.WindowSampler", f"take_indices({length}, {count})",
                         module="training")
    goal_t, goal_m = 0.5, 1 * MIB
    met = t <= goal_t and beyond <= goal_m
    label = (f"WindowSampler over {length:.0e} items, its first {count:.0e} indices "
             f"(peak {beyond / MIB:.2f} MiB, goal ≤ 1 MiB)")
    return label, f"the goal's {goal_t} s", t, goal_t, t / goal_t, 1.0, "met" if met else "MISSED"


def sampler_line(row):
    label, peer, t, p, ratio, goal, met = row
    return f"{label:72s} {peer:22s} {t:8.3f} s {p:8.3f} s {ratio:7.3f} {goal:6.2f} {met}"


def main():
    from measure import measure_goals

    measure_goals(in_process_goals(), 5)
    print(sampler_line(sampler_goal()))
    row = memory_goal()
    if row:
        print(memory_line(row))


if __name__ == "__main__":
    start = time.perf_counter()
    os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")
    main()
    print(f"({time.perf_counter() - start:.0f} s)")

"""Each model family's tokenization, side by side with what its users run
today: transformers' EsmTokenizer (non-overlapping k-mers) and a
character-level tokenizers model (HyenaDNA's layout) on a padded batch in
memory; and whole files, each rule's tavrin-tokenize beside the overlapping
k-mer job on the same sequencer FASTQ.gz, and a BPE tokenizer.json's job
(DNABERT-2's layout) beside the same library's encode_batch in the loop a
user writes (gzip, batches of 1,000, pyarrow), and on a 30 Mb genome in
windows beside the same job through that library (--backend library).

    python benchmarks/families.py          # these goal rows alone
    make bench                             # with every other goal

A peer library that is not installed is skipped and named.
"""

import gzip
import itertools
import os
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from end_to_end import DATA  # noqa: E402
from genomes import genome_record, make_inputs, side_by_side, wrapped  # noqa: E402

os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")
K = 6
BPE_VOCAB = 4096  # DNABERT-2's size

# The loop a user writes around the tokenizers library: reads from gzip,
# encoded 1,000 at a time, written with pyarrow.
USER_LOOP = r"""
import gzip, sys
import pyarrow as pa, pyarrow.parquet as pq
from tokenizers import Tokenizer
tok = Tokenizer.from_file(sys.argv[1])
schema = pa.schema([("name", pa.string()), ("input_ids", pa.list_(pa.int32()))])
with gzip.open(sys.argv[2], "rt") as f, pq.ParquetWriter(sys.argv[3], schema) as out:
    while True:
        lines = [line for _, line in zip(range(4000), f)]
        if not lines:
            break
        names = [h[1:].split(None, 1)[0] for h in lines[0::4]]
        seqs = [s.rstrip("\n") for s in lines[1::4]]
        ids = [e.ids for e in tok.encode_batch(seqs)]
        out.write_table(pa.table({"name": names, "input_ids": ids}, schema=schema))
"""


def reads(n=10_000, length=150, seed=23):
    rng = random.Random(seed)
    return ["".join(rng.choices("ACGT", k=length)) for _ in range(n)]


def nt_vocab_file():
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / f"nt-vocab-{K}.txt"
    kmers = ["".join(p) for p in itertools.product("ATCG", repeat=K)]
    path.write_text("\n".join(["<unk>", "<pad>", "<mask>", "<cls>", "<eos>", "<bos>"] + kmers + list("ATCGN")) + "\n")
    return path


def chars_tokenizer():
    from tokenizers import Regex, Tokenizer, models, pre_tokenizers, processors

    tokens = ["[CLS]", "[SEP]", "[BOS]", "[MASK]", "[PAD]", "[RESERVED]", "[UNK]", "A", "C", "G", "T", "N"]
    tok = Tokenizer(models.WordLevel({t: i for i, t in enumerate(tokens)}, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Split(Regex("[\\s\\S]"), behavior="isolated")
    tok.post_processor = processors.TemplateProcessing(single="$A [SEP]", special_tokens=[("[SEP]", 1)])
    tok.enable_padding(direction="left", pad_id=4, pad_token="[PAD]")
    return tok


def bpe_file():
    """A BPE tokenizer.json of DNABERT-2's size and layout ([UNK], a
    Whitespace pre-tokenizer, [CLS] $A [SEP]), trained once on generated DNA."""
    path = DATA / f"bpe-{BPE_VOCAB}-dnabert2.json"
    if path.exists():
        return path
    from tokenizers import Tokenizer, models, pre_tokenizers, processors, trainers

    rng = random.Random(3)
    corpus = ["".join(rng.choices("ACGT", k=1000)) for _ in range(20_000)]
    tok = Tokenizer(models.BPE(unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    specials = ["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"]
    tok.train_from_iterator(corpus, trainers.BpeTrainer(vocab_size=BPE_VOCAB, special_tokens=specials,
                                                        show_progress=False))
    tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]",
                                                       special_tokens=[("[CLS]", 1), ("[SEP]", 2)])
    DATA.mkdir(parents=True, exist_ok=True)
    tok.save(str(path))
    return path


def bpe_genome():
    """A 30 Mb genome-like FASTA.gz (one record, N runs, half soft-masked), as
    the BPE windows job reads it."""
    path = DATA / "genome-30mb.fa.gz"
    if not path.exists():
        import numpy as np

        seq = genome_record(np.random.default_rng(30), 30_000_000)
        tmp = path.with_suffix(".part")
        with gzip.open(tmp, "wb", compresslevel=6) as out:
            out.write(b">chr1 generated\n" + wrapped(seq))
        tmp.rename(path)
    return path


def in_process_goals():
    """(label, peer, goal, ours, theirs, make_env) rows in bench.py's shape."""
    rows = []
    try:
        import transformers
    except ImportError:
        print("transformers not installed: the non-overlapping batch row is skipped (pip install transformers)")
    else:
        def env_nt():
            from tavrin_bulk import Tokenizer

            path = nt_vocab_file()
            return {"ours": Tokenizer.from_file(path, "nonoverlapping"), "reads": reads(),
                    "esm": transformers.EsmTokenizer(str(path), eos_token=None)}

        rows.append(("padded batch, 10,000 reads of 150, non-overlapping 6-mers", "transformers EsmTokenizer", 0.02,
                     "ours.encode_batch(reads, add_special_tokens=True)", "esm(reads, padding=True)", env_nt))
    try:
        import tokenizers  # noqa: F401
    except ImportError:
        print("tokenizers not installed: the character batch row is skipped (pip install tokenizers)")
    else:
        def env_chars():
            from tavrin_bulk import Tokenizer

            return {"ours": Tokenizer("chars"), "reads": reads(), "tok": chars_tokenizer()}

        rows.append(("padded batch, 10,000 reads of 150, characters", "tokenizers encode_batch (left padding)",
                     0.02, "ours.encode_batch(reads, add_special_tokens=True)", "tok.encode_batch(reads)",
                     env_chars))
    return rows


def command_goals(python, rounds=3):
    """(label, peer, ours, theirs, ratio, goal, met, peak, peak goal) rows."""
    from genomes import command_line

    fastq = make_inputs()[3]
    bin_dir = Path(python).parent
    tokenize = str(bin_dir / "tavrin-tokenize")
    out = DATA / "out"
    out.mkdir(exist_ok=True)
    rows = []

    def row(label, peer, got, ours, theirs, goal):
        t, peak = got[ours]
        p = got[theirs][0]
        rows.append((label, peer, t, p, t / p, goal, "met" if t / p <= goal else "MISSED", peak, None))
        print(command_line(rows[-1]))

    def job(*args):
        return [tokenize, str(fastq), *args, "-o", str(out / f"family{len(commands)}.parquet")]

    commands = {}
    commands["overlapping"] = job("-k", str(K))
    commands["nonoverlapping"] = job("--tokenizer", str(nt_vocab_file()), "--scheme", "nonoverlapping",
                                     "--add-special-tokens")
    commands["chars"] = job("--scheme", "chars", "--add-special-tokens")
    commands["bytes"] = job("--scheme", "bytes")
    got = side_by_side(commands, rounds)
    for name, label in (("nonoverlapping", "non-overlapping 6-mers"), ("chars", "characters"), ("bytes", "bytes")):
        row(f"sequencer FASTQ.gz to Parquet, {label}", "the overlapping 6-mer job", got, name, "overlapping", 1.1)

    try:
        import pyarrow  # noqa: F401
        import tokenizers  # noqa: F401
    except ImportError:
        print("tokenizers or pyarrow not installed: the BPE row is skipped")
        return rows
    bpe = bpe_file()
    got = side_by_side({
        "ours": [tokenize, str(fastq), "--tokenizer", str(bpe), "-o", str(out / "bpe.parquet")],
        "loop": [python, "-c", USER_LOOP, str(bpe), str(fastq), str(out / "bpe-loop.parquet")],
    }, rounds)
    row("sequencer FASTQ.gz to Parquet, BPE tokenizer.json", "its encode_batch in a user's loop", got, "ours",
        "loop", 0.25)
    genome = bpe_genome()
    windows = ["--tokenizer", str(bpe), "--window", "6000", "--overlap", "100", "--strand", "both"]
    got = side_by_side({
        "ours": [tokenize, str(genome), *windows, "-o", str(out / "bpe-windows.parquet")],
        "library": [tokenize, str(genome), *windows, "--backend", "library", "-o",
                    str(out / "bpe-windows-library.parquet")],
    }, rounds)
    row("30 Mb genome FASTA.gz to windows of 6,000 (overlap 100), both strands, BPE tokenizer.json",
        "the same job through the tokenizers library", got, "ours", "library", 0.3)
    return rows


def main():
    from measure import measure_goals

    measure_goals(in_process_goals(), 5)
    command_goals(sys.executable)


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")

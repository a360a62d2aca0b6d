"""k-mer IDs side by side with what users write today: tavrin.tokenize_str
(with a dict lookup per window), Hugging Face tokenizers' encode_batch, and,
for whole files, tavrin-translate on the same FASTQ.gz.

    python benchmarks/tokens.py            # the goal rows alone
    make bench                             # with every other goal

Ratios are ours over the peer's, medians of alternating samples.  The
command rows time each command as its own process, alternately.
"""

import random
import statistics
import sys
import time
from pathlib import Path

import tavrin
from tavrin_bulk import Vocabulary, kmer_ids, kmer_ids_batch

sys.path.insert(0, str(Path(__file__).parent))
from end_to_end import DATA, make_inputs, run_once  # noqa: E402

K = 6


def reads(n=10_000, length=150, seed=19):
    rng = random.Random(seed)
    return ["".join(rng.choices("ACGT", k=length)) for _ in range(n)]


def hf_tokenizer(vocab):
    """WordLevel over space-joined k-mers, padded to the longest, as DNABERT-style models are fed."""
    from tokenizers import Tokenizer, models, pre_tokenizers

    tok = Tokenizer(models.WordLevel(vocab.to_dict(), unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.enable_padding(pad_id=vocab.pad_id, pad_token="[PAD]")
    return tok


def in_process_goals():
    """(label, peer, goal, ours, theirs, make_env) rows in bench.py's shape."""
    def env_single():
        vocab = Vocabulary.kmers(K)
        d = vocab.to_dict()
        s = reads(1, 10_000)[0]
        return {"tavrin": tavrin, "kmer_ids": kmer_ids, "vocab": vocab, "d": d, "unk": vocab.unk_id, "s": s}

    def env_batch():
        vocab = Vocabulary.kmers(K)
        rs = reads()
        joined = [" ".join(r[i:i + K] for i in range(len(r) - K + 1)) for r in rs]
        return {"kmer_ids_batch": kmer_ids_batch, "vocab": vocab, "reads": rs, "joined": joined,
                "tok": hf_tokenizer(vocab)}

    rows = [
        ("kmer_ids, 10 kb str, k = 6", "tavrin.tokenize_str", 0.05, "kmer_ids(s, 6, vocab)",
         "tavrin.tokenize_str(s, 6)", env_single),
        ("kmer_ids, 10 kb str, k = 6", "tokenize_str, then a dict lookup per window", 0.01,
         "kmer_ids(s, 6, vocab)", "[d.get(w, unk) for w in tavrin.tokenize_str(s, 6)]", env_single),
    ]
    try:
        import tokenizers  # noqa: F401
    except ImportError:
        print("tokenizers not installed: the batch row is skipped (pip install tokenizers)")
    else:
        rows.append(("padded batch, 10,000 reads of 150 bases, k = 6", "tokenizers encode_batch (space-joined)",
                     0.02, "kmer_ids_batch(reads, 6, vocab)", "tok.encode_batch(joined)", env_batch))
    return rows


def command_goal(python, rounds=5):
    """(label, peer, ours, theirs, ratio, goal, met, peak) of tavrin-tokenize to Parquet
    beside tavrin-translate on the same FASTQ.gz."""
    fq = next(path for label, path, _ in make_inputs(1.0) if label.endswith("FASTQ.gz"))
    bin_dir = Path(python).parent
    out = DATA / "out"
    out.mkdir(exist_ok=True)
    tokenize = [str(bin_dir / "tavrin-tokenize"), str(fq), "-k", str(K), "-o", str(out / "reads.parquet")]
    translate = [str(bin_dir / "tavrin-translate"), str(fq), "-o", str(out / "reads-proteins.fa")]
    for cmd in (tokenize, translate):
        run_once(cmd)  # warm the page cache and the imports
    ours, theirs, peaks = [], [], []
    for _ in range(rounds):
        wall, peak = run_once(tokenize)
        ours.append(wall)
        peaks.append(peak or 0)
        theirs.append(run_once(translate)[0])
    t, p = statistics.median(ours), statistics.median(theirs)
    goal = 1.5
    return ("FASTQ.gz of 150-base reads to Parquet, k = 6", "tavrin-translate on the same file", t, p, t / p, goal,
            "met" if t / p <= goal else "MISSED", max(peaks))


def main():
    sys.path.insert(0, str(Path(__file__).parent))
    from measure import measure_goals

    measure_goals(in_process_goals(), 7)
    print(command_line(command_goal(sys.executable)))


def command_line(row):
    from measure import fmt_time

    label, peer, t, p, r, goal, met, peak = row
    return (f"{label:40s} {peer:32s} {fmt_time(t):>10s} {fmt_time(p):>10s} {r:7.3f} {goal:6.2f} {met}"
            f"  (peak {peak / 2**20:.0f} MiB)")


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")

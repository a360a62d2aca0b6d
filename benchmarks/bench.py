"""Time tavrin side by side with what a user would otherwise write.

    make bench                      # full run, writes docs/benchmarks.md and docs/throughput.png
    python benchmarks/bench.py --quick

Each workload is timed after a warm-up, alternating tavrin and the peer, each
sample a tight timeit loop calibrated to a few milliseconds; the figures are
medians.  A ratio is tavrin's time over the peer's: below 1, tavrin is faster.
Benchmarks never fail on a time; goals are reported, not enforced.
"""

import argparse
import json
import os
import random
import subprocess
import sys

import warnings

import numpy as np
import tavrin
import families
import genomes
import tokens
import scaling
import tracks
import training
from measure import compare, fmt_size, fmt_time, measure_goals as measure_goals_with, peak_memory
from report import machine, slower_mark, write_benchmarks
from Bio.Seq import translate as bio_translate

# Biopython warns on a partial codon; ours marks it with "_" silently.
warnings.filterwarnings("ignore", module="Bio")


# --- peers -------------------------------------------------------------------

IDENTITY = bytes(range(256))
# What aa_to_reduced does, as a bytes.translate table.
REDUCE_TABLE = IDENTITY.translate(
    bytes.maketrans(b"AILVCMDEHKRNQST", b"llllsscc" b"bbbmmhh")
)

# numpy: codes per byte (-1 = not a base), one letter per codon index.
_NP_CODE = np.full(256, -1, dtype=np.int16)
for _i, _b in enumerate(b"ATGC"):
    _NP_CODE[_b] = _i
_NP_LETTERS = np.frombuffer(b"KNKNIIMIRSRSTTTT*Y*YLFLF*CWCSSSSEDEDVVVVGGGGAAAAQHQHLLLLRRRRPPPP", dtype=np.uint8)


def numpy_translate(seq):
    full = len(seq) // 3 * 3
    codes = _NP_CODE[np.frombuffer(seq, dtype=np.uint8, count=full)].reshape(-1, 3)
    index = codes[:, 0] * 16 + codes[:, 1] * 4 + codes[:, 2]
    letters = _NP_LETTERS[index & 63]
    letters[(codes < 0).any(axis=1)] = ord("X")
    out = letters.tobytes().decode("ascii")
    return out + "_" if len(seq) % 3 else out


def slices(seq, k):
    return [seq[i : i + k] for i in range(len(seq) - k + 1)]


def split_env(seq, tokenize, k):
    """seq, and its items joined by spaces, which split makes into the same items."""
    items = tokenize(seq, k)
    return {"seq": seq, "s": seq, "joined": (" " if isinstance(seq, str) else b" ").join(items)}


def python_gapped(seq, k, mask=b"N"):
    out = []
    for s in range(len(seq) - k + 1):
        window = seq[s : s + k]
        for i in range(k):
            out.append(window[:i] + mask + window[i + 1 :])
    return out


# --- inputs ------------------------------------------------------------------

_rng = random.Random(20261215)
_DNA = bytes(_rng.choice(b"ACGT") for _ in range(1 << 20))
_AA = bytes(_rng.choice(b"ACDEFGHIKLMNPQRSTVWY") for _ in range(1 << 20))


def dna(n):
    reps = -(-n // len(_DNA))
    return (_DNA * reps)[:n]


def protein(n):
    reps = -(-n // len(_AA))
    return (_AA * reps)[:n]


# --- workloads ---------------------------------------------------------------


def workloads(quick):
    sizes = [30, 300, 3_000, 1_000_000] + ([] if quick else [100_000_000])
    for n in sizes:
        seq = dna(n)
        env = {"tavrin": tavrin, "seq": seq, "T": IDENTITY}
        yield "translate_linear", n, "bytes.translate", "tavrin.translate_linear(seq)", "seq.translate(T)", env
        yield "translate_bidi", n + 1, "bytes.translate", "tavrin.translate_bidi(seq)", "seq.translate(T)", dict(env, seq=dna(n + 1))
        if n <= 3_000_000:
            yield "translate_linear", n, "numpy", "tavrin.translate_linear(seq)", "numpy_translate(seq)", dict(env, numpy_translate=numpy_translate)
        if n <= 1_000_000:
            s = seq.decode()
            yield "translate_linear", n, "Biopython", "tavrin.translate_linear(s)", "bio_translate(s)", dict(env, s=s, bio_translate=bio_translate)
        aa = protein(n)
        yield "aa_to_reduced", n, "bytes.translate+decode", "tavrin.aa_to_reduced(aa)", "aa.translate(R).decode()", {"tavrin": tavrin, "aa": aa, "R": REDUCE_TABLE}
    for n in [300, 3_000, 100_000] + ([] if quick else [1_000_000]):
        for k in (1, 6, 31):
            seq = dna(n)
            env = {"tavrin": tavrin, "seq": seq, "s": seq.decode(), "k": k, "slices": slices}
            yield f"tokenize_bytes k={k}", n, "slices", "tavrin.tokenize_bytes(seq, k)", "slices(seq, k)", env
            yield f"tokenize_str k={k}", n, "slices", "tavrin.tokenize_str(s, k)", "slices(s, k)", env
    for n in [300, 2_000, 10_000] + ([] if quick else [100_000]):
        for k in (3, 6, 12):
            env = {"tavrin": tavrin, "seq": dna(n), "k": k, "python_gapped": python_gapped}
            yield f"tokenize_gapped_bytes k={k}", n, "Python loop", "tavrin.tokenize_gapped_bytes(seq, k, 78)", "python_gapped(seq, k)", env


GOALS = [
    # (label, function, size, peer, goal, statements, env)
    ("translate_linear, 3 Mb of A/C/G/T", "bytes.translate", 0.4, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(3_000_000)}),
    ("translate_bidi, 3 Mb + 1 byte", "bytes.translate", 0.4, "tavrin.translate_bidi(seq)", "seq.translate(T)", lambda: {"seq": dna(3_000_001)}),
    ("translate_linear, 30 bytes", "bytes.translate", 1.2, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(30)}),
    ("translate_linear, 3 Mb", "numpy", 0.1, "tavrin.translate_linear(seq)", "numpy_translate(seq)", lambda: {"seq": dna(3_000_000)}),
    ("translate_linear, 300 kb", "Biopython", 0.01, "tavrin.translate_linear(s)", "bio_translate(s)", lambda: {"s": dna(300_000).decode()}),
    ("aa_to_reduced, 1 M residues", "bytes.translate then .decode()", 0.4, "tavrin.aa_to_reduced(aa)", "aa.translate(R).decode()", lambda: {"aa": protein(1_000_000)}),
    ("tokenize_bytes, 10 kb, k = 6", "list comprehension of slices", 0.2, "tavrin.tokenize_bytes(seq, 6)", "slices(seq, 6)", lambda: {"seq": dna(10_000)}),
    ("tokenize_str, 10 kb str, k = 6", "list comprehension of slices", 0.22, "tavrin.tokenize_str(s, 6)", "slices(s, 6)", lambda: {"s": dna(10_000).decode()}),
    ("tokenize_gapped_bytes, 2 kb, k = 6", "Python loop", 0.08, "tavrin.tokenize_gapped_bytes(seq, 6, 78)", "python_gapped(seq, 6)", lambda: {"seq": dna(2_000)}),
]

# The same kernels in a build without the vector code (what every processor
# other than x86-64 with AVX2 and aarch64 runs), measured in that build's own
# interpreter; goals apply to the portable build.
PORTABLE = [
    ("translate_linear, 3 Mb of A/C/G/T", "bytes.translate", 0.5, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(3_000_000)}),
    ("translate_bidi, 3 Mb + 1 byte", "bytes.translate", 0.5, "tavrin.translate_bidi(seq)", "seq.translate(T)", lambda: {"seq": dna(3_000_001)}),
    ("aa_to_reduced, 1 M residues", "bytes.translate then .decode()", 0.5, "tavrin.aa_to_reduced(aa)", "aa.translate(R).decode()", lambda: {"aa": protein(1_000_000)}),
    ("translate_linear, 150-byte read", "bytes.translate", None, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(150)}),
    ("translate_linear, 30 kb", "bytes.translate", None, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(30_000)}),
    ("aa_to_reduced, 300 residues", "bytes.translate then .decode()", None, "tavrin.aa_to_reduced(aa)", "aa.translate(R).decode()", lambda: {"aa": protein(300)}),
]

# The goal workloads in the release wheel (zig's clang and libc++, linked for
# glibc 2.17), measured in that wheel's own interpreter beside this build
# (GCC's); goals apply to the release wheel.
RELEASE = [
    ("translate_linear, 3 Mb of A/C/G/T", "bytes.translate", 0.25, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(3_000_000)}),
    ("translate_bidi, 3 Mb + 1 byte", "bytes.translate", 0.25, "tavrin.translate_bidi(seq)", "seq.translate(T)", lambda: {"seq": dna(3_000_001)}),
    ("aa_to_reduced, 1 M residues", "bytes.translate then .decode()", 0.2, "tavrin.aa_to_reduced(aa)", "aa.translate(R).decode()", lambda: {"aa": protein(1_000_000)}),
    *[g for g in GOALS if g[0].startswith("tokenize")],
    # split makes the same items from one string: the floor for one Python object per item.
    ("tokenize_str, 10 kb str, k = 6", "str.split, the same items", 0.95, "tavrin.tokenize_str(s, 6)", "joined.split(' ')", lambda: split_env(dna(10_000).decode(), tavrin.tokenize_str, 6)),
    ("tokenize_bytes, 10 kb, k = 6", "bytes.split, the same items", None, "tavrin.tokenize_bytes(seq, 6)", "joined.split(b' ')", lambda: split_env(dna(10_000), tavrin.tokenize_bytes, 6)),
    ("tokenize_gapped_bytes, 2 kb, k = 6", "bytes.split, the same items", None, "tavrin.tokenize_gapped_bytes(seq, 6, 78)", "joined.split(b' ')", lambda: split_env(dna(2_000), lambda seq, k: tavrin.tokenize_gapped_bytes(seq, k, 78), 6)),
    *[g for g in GOALS if g[0] == "translate_linear, 30 bytes"],
    ("translate_linear, 150-byte read", "bytes.translate", None, "tavrin.translate_linear(seq)", "seq.translate(T)", lambda: {"seq": dna(150)}),
]
# The release wheel is held to this much of the GCC build's time (its own
# goals apart): a slower compiler or runtime shows as a ratio above it.
BESIDE = {"portable": PORTABLE, "release": RELEASE}

MEMORY = [
    ("translate_linear, 100 Mb", "seq = dna(100_000_000)", "tavrin.translate_linear(seq)", "seq.translate(IDENTITY)", 100_000_000 // 3),
    ("aa_to_reduced, 100 M residues", "seq = protein(100_000_000)", "tavrin.aa_to_reduced(seq)", "seq.translate(REDUCE_TABLE).decode()", 100_000_000),
    ("tokenize_bytes, 1 Mb, k = 31", "seq = dna(1_000_000)", "tavrin.tokenize_bytes(seq, 31)", "slices(seq, 31)", None),
    ("tokenize_str, 1 Mb, k = 31", "seq = dna(1_000_000).decode()", "tavrin.tokenize_str(seq, 31)", "slices(seq, 31)", None),
]


COMMON = {"tavrin": tavrin, "T": IDENTITY, "R": REDUCE_TABLE, "numpy_translate": numpy_translate,
          "bio_translate": bio_translate, "slices": slices, "python_gapped": python_gapped}


def measure_goals(goals, rounds, show=True):
    return measure_goals_with(goals, rounds, show, COMMON)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer rounds, no files written")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--portable-python", metavar="PYTHON",
                    help="interpreter with the portable build (no vector kernels) to compare against")
    ap.add_argument("--release-python", metavar="PYTHON",
                    help="interpreter with the release wheel installed, to compare against")
    ap.add_argument("--kernel-bench", metavar="PROGRAM",
                    help="the C++ benchmark of every kernel implementation, to run and report")
    ap.add_argument("--large-json", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--goals-json", choices=BESIDE, help=argparse.SUPPRESS)
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 7)
    if args.large_json:
        rows = [(name, n, peer, *compare(ours, theirs, env, 3))
                for name, n, peer, ours, theirs, env in workloads(False) if n >= 100_000_000]
        print(json.dumps(rows))
        return
    if args.goals_json:
        print(json.dumps(measure_goals(BESIDE[args.goals_json], rounds, show=False)))
        return

    print(f"machine: {machine()}")
    tunables = os.environ.get("GLIBC_TUNABLES")
    print(f"GLIBC_TUNABLES: {tunables or '(not set)'}\n")

    goal_rows = measure_goals(GOALS, rounds)
    goal_rows += measure_goals(tokens.in_process_goals(), rounds)
    command_row = tokens.command_goal(sys.executable)
    goal_rows.append(command_row[:7])
    print(tokens.command_line(command_row))
    goal_rows += measure_goals(genomes.n_goals(), rounds)
    goal_rows += measure_goals(families.in_process_goals(), rounds)
    goal_rows += measure_goals(training.in_process_goals(), rounds)
    goal_rows += measure_goals(tracks.in_process_goals(), rounds)
    for row in (tracks.worker_goal(), tracks.variant_goal()):
        if row:
            goal_rows.append(row)
            print(tracks.goal_line(row))
    goal_rows.append(training.sampler_goal())
    print(training.sampler_line(goal_rows[-1]))
    for row in genomes.command_goals(sys.executable) + families.command_goals(sys.executable):
        label, peer, t, p, ratio, goal, met, peak, peak_goal = row
        if peak_goal is not None:
            label = f"{label} (peak {peak / 2**20:.0f} MiB, goal ≤ {peak_goal >> 20})"
        goal_rows.append((label, peer, t, p, ratio, goal, met))

    portable_rows = beside(args.portable_python, "portable", rounds)
    release_rows = beside(args.release_python, "release", rounds)

    print(f"\n{'function':28s} {'size':>8s} {'peer':24s} {'tavrin':>10s} {'peer':>10s} {'ratio':>7s} {'MB/s':>9s}")
    rows = []
    for name, n, peer, ours, theirs, env in workloads(args.quick):
        t, p = compare(ours, theirs, env, rounds if n < 10_000_000 else 3)
        rows.append((name, n, peer, t, p))
        print(f"{name:28s} {fmt_size(n):>8s} {peer:24s} {fmt_time(t):>10s} {fmt_time(p):>10s} {t / p:7.3f} {n / t / 1e6:9.1f}")

    kernel_table = []
    if args.kernel_bench:
        kernel_table = subprocess.run([args.kernel_bench], capture_output=True, text=True,
                                      check=True).stdout.splitlines()
        print("\nkernel implementations, GB/s of input\n" + "\n".join(kernel_table))

    huge_rows = []
    if not args.quick:
        # Outputs this large are mapped afresh by malloc on every call and each
        # page faults on first touch; transparent huge pages cut that cost.
        # Both sides run under the same setting.
        env = dict(os.environ, GLIBC_TUNABLES=HUGE_PAGES)
        out = subprocess.run([sys.executable, __file__, "--large-json"], env=env,
                             capture_output=True, text=True, check=True)
        huge_rows = json.loads(out.stdout)
        print(f"\nwith GLIBC_TUNABLES={HUGE_PAGES}")
        for name, n, peer, t, p in huge_rows:
            print(f"{name:28s} {fmt_size(n):>8s} {peer:24s} {fmt_time(t):>10s} {fmt_time(p):>10s} {t / p:7.3f}")

    mem_rows = []
    if not args.quick:
        print(f"\n{'peak extra memory':32s} {'tavrin':>10s} {'peer':>10s}")
        for label, setup, ours, theirs, result_size in MEMORY:
            a, b = peak_memory(setup, ours), peak_memory(setup, theirs)
            mem_rows.append((label, a, b, result_size))
            print(f"{label:32s} {a / 2**20:8.1f} MiB {b / 2**20:8.1f} MiB")
        genome_row = training.memory_goal()
        if genome_row:
            label, a, b, goal = genome_row
            mem_rows.append((f"{label} (goal ≤ {goal >> 20} MiB)", a, b, None))
            print(training.memory_line(genome_row))
        track_row = tracks.memory_goal()
        if track_row:
            label, a, b, goal = track_row
            mem_rows.append((f"{label} (goal ≤ {goal >> 20} MiB)", a, b, None))
            print(tracks.memory_line(track_row))
        print("\nthe file jobs by thread count")
        scaling.print_table(scaling.scaling_table(sys.executable))
        write_benchmarks(goal_rows, rows, huge_rows, mem_rows, portable_rows, release_rows, kernel_table, rounds,
                         tunables, HUGE_PAGES)


def beside(python, build, rounds, runs=2):
    """Rows of BESIDE[build] measured in this build's interpreter and in another
    build's, each a fresh process (a long-running one allocates faster: its
    heap is warm), alternately `runs` times; per row, each build's faster run."""
    if not python:
        return []
    print(f"\n{build} build beside this one")

    def measured(interpreter):
        out = subprocess.run([interpreter, __file__, "--goals-json", build, "--rounds", str(rounds)],
                             capture_output=True, text=True, check=True)
        return json.loads(out.stdout)

    runs_here, runs_there = [], []
    for _ in range(runs):
        runs_here.append(measured(sys.executable))
        runs_there.append(measured(python))
    here = [min(rows, key=lambda row: row[2]) for rows in zip(*runs_here)]
    there = [min(rows, key=lambda row: row[2]) for rows in zip(*runs_there)]
    rows = []
    for h, o in zip(here, there):
        rows.append((h[0], h[1], h[4], o[2], o[3], o[4], o[5], o[6], o[2] / h[2]))
        goal = "" if o[5] is None else f"goal {o[5]} {o[6]}"
        print(f"{h[0]:40s} {h[1]:32s} this build {h[4]:6.3f}  {build} {o[4]:6.3f}  {goal:16s} "
              f"{build} time / this build's {o[2] / h[2]:5.2f}{slower_mark(build, o[2] / h[2])}")
    return rows


HUGE_PAGES = "glibc.malloc.hugetlb=1"

if __name__ == "__main__":
    main()

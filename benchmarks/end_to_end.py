"""A sequence file in, proteins out: tavrin-translate against the tools people run.

    python benchmarks/end_to_end.py [--rounds N] [--scale F] [--json FILE]

Inputs are generated (A/C/G/T only, so every tool translates every codon):
150-base reads as FASTA, 300-3000-base genes wrapped at 60 columns, and the
same reads as FASTQ, plain and gzip-compressed.  tavrin-translate is the
command installed beside the interpreter that runs this benchmark, with its
default threads and with --threads 1; beside it, the same job written with the
dnaio reader and one tavrin call per record, and, for the gzip input, the
time to inflate it alone (igzip -d -c to /dev/null, or isal in-process where
igzip is missing).  Each tool runs as its own process, the tools taking turns
round by round; the figures are median wall times and the peak resident
memory of the process (for a shell pipeline, of its largest member).  A tool
that is not installed is skipped, and said so.  Start-up is tavrin-translate
on an empty file against `python -c pass`, alternating, the median of each.
"""

import argparse
import gzip
import json
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from report import ROOT, write_end_to_end
COMMAND = "tavrin-translate"
TAVRIN, ONE_THREAD, INFLATE, SEQKIT = ("tavrin-translate", "tavrin-translate --threads 1", "inflate alone",
                                      "seqkit translate -w 0")
# Ratios the job is held to (tavrin-translate's time over the other's).
PLAIN_GOAL, GZIP_GOAL, ONE_THREAD_GOAL, INFLATE_GOAL, START_GOAL, PEAK_GOAL = 0.15, 0.25, 0.3, 1.3, 2.0, 64 << 20
ISAL_INFLATE = """
import sys
from isal import igzip
with igzip.open(sys.argv[1], "rb") as f:
    while f.read1(1 << 20):
        pass
"""
DATA = ROOT / "build" / "bench-data"

BIOPYTHON = """
import gzip, sys
from Bio import SeqIO
path, fmt, out = sys.argv[1], sys.argv[2], sys.argv[3]
handle = gzip.open(path, "rt") if path.endswith(".gz") else open(path)
with handle, open(out, "w") as w:
    for rec in SeqIO.parse(handle, fmt):
        w.write(f">{rec.description}\\n{rec.seq.translate()}\\n")
"""

DNAIO = """
import sys, dnaio, tavrin
path, fmt, out = sys.argv[1], sys.argv[2], sys.argv[3]
with dnaio.open(path) as reader, open(out, "w") as w:
    for rec in reader:
        w.write(f">{rec.name}\\n{tavrin.translate_linear(rec.sequence)}\\n")
"""


def make_inputs(scale):
    """(label, path, format) of the generated inputs; written once per size."""
    DATA.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20261216)
    reads = int(280_000 * scale)
    genes = int(24_000 * scale)
    reads_fa = DATA / f"reads-{reads}.fa"
    reads_fq = DATA / f"reads-{reads}.fq.gz"
    reads_plain_fq = DATA / f"reads-{reads}.fq"
    genes_fa = DATA / f"genes-{genes}.fa"
    if not reads_fa.exists() or not reads_fq.exists():
        fa, fq = [], []
        for i in range(reads):
            seq = "".join(rng.choices("ACGT", k=150))
            fa.append(f">read_{i:07d} lane=1 tile={i % 97}\n{seq}\n")
            fq.append(f"@read_{i:07d} lane=1 tile={i % 97}\n{seq}\n+\n{'I' * 150}\n")
        reads_fa.write_text("".join(fa))
        with gzip.open(reads_fq, "wt", compresslevel=6) as f:
            f.write("".join(fq))
    if not genes_fa.exists():
        out = []
        for i in range(genes):
            seq = "".join(rng.choices("ACGT", k=3 * rng.randrange(100, 1001)))
            wrapped = "\n".join(seq[j : j + 60] for j in range(0, len(seq), 60))
            out.append(f">gene_{i:06d} len={len(seq)}\n{wrapped}\n")
        genes_fa.write_text("".join(out))
    if not reads_plain_fq.exists():
        with gzip.open(reads_fq, "rb") as f:
            reads_plain_fq.write_bytes(f.read())
    return [
        ("150-base reads, FASTA", reads_fa, "fasta"),
        ("300-3000-base genes, FASTA wrapped at 60", genes_fa, "fasta"),
        ("150-base reads, FASTQ", reads_plain_fq, "fastq"),
        ("150-base reads, FASTQ.gz", reads_fq, "fastq"),
    ]


def tools(python):
    """name -> (command builder or None, why missing)."""
    have = {name: shutil.which(name) for name in ("seqkit", "transeq")}

    command = Path(python).parent / COMMAND

    def tavrin_translate(path, fmt, out):
        return [str(command), str(path), "-o", str(out)]

    def one_thread(path, fmt, out):
        return [*tavrin_translate(path, fmt, out), "--threads", "1"]

    def inflate(path, fmt, out):
        if not str(path).endswith(".gz"):
            return None  # a row of the gzip input only
        if shutil.which("igzip"):
            return [shutil.which("igzip"), "-d", "-c", str(path)]
        return [python, "-c", ISAL_INFLATE, str(path)]

    def dnaio_tavrin(path, fmt, out):
        return [python, "-c", DNAIO, str(path), fmt, str(out)]

    def seqkit(path, fmt, out):
        return [have["seqkit"], "translate", "-w", "0", str(path), "-o", str(out)]

    def transeq(path, fmt, out):
        if str(path).endswith(".gz"):  # transeq reads no gzip: decompress in a pipe
            pipeline = 'zcat -- "$1" | "$2" -sformat "$3" -sequence stdin -outseq "$4" -auto'
            return ["bash", "-c", pipeline, "bash", str(path), have["transeq"], fmt, str(out)]
        return [have["transeq"], "-sformat", fmt, "-sequence", str(path), "-outseq", str(out), "-auto"]

    def biopython(path, fmt, out):
        return [python, "-c", BIOPYTHON, str(path), fmt, str(out)]

    def missing_module(module, package):
        found = subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0
        return None if found else f"{package} is not installed (pip install {package})"

    bio_missing = missing_module("Bio", "biopython")
    dnaio_missing = missing_module("dnaio", "dnaio")
    if not command.exists():
        raise SystemExit(f"{command} is missing: install tavrin into the environment of {python}")
    return {
        TAVRIN: (tavrin_translate, None),
        ONE_THREAD: (one_thread, None),
        INFLATE: (inflate, None),
        "dnaio + tavrin per record": (dnaio_tavrin, None) if not dnaio_missing else (None, dnaio_missing),
        "seqkit translate -w 0": (seqkit, None) if have["seqkit"] else (None, "seqkit is not installed (apt-get install seqkit)"),
        "EMBOSS transeq": (transeq, None) if have["transeq"] else (None, "transeq is not installed (apt-get install emboss)"),
        "Biopython SeqIO + translate": (biopython, bio_missing) if not bio_missing else (None, bio_missing),
    }


# GNU time reports the peak of the process it starts.  The peak that wait4
# reports here would not do: a child's high-water mark starts from this
# (large) process's at fork.
GNU_TIME = "/usr/bin/time" if Path("/usr/bin/time").exists() else None


def run_once(cmd):
    """Wall seconds and peak resident bytes (None if unknown) of one run of cmd."""
    stats = DATA / "time.out"
    full = [GNU_TIME, "-f", "%M", "-o", str(stats), *cmd] if GNU_TIME else cmd
    start = time.perf_counter()
    proc = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')[:300]}")
    # For a shell pipeline: the largest peak among the processes bash waited for.
    peak = int(stats.read_text().split()[-1]) * 1024 if GNU_TIME else None
    return wall, peak


def proteins(path):
    """Protein sequences of a FASTA output, headers set aside."""
    seqs, cur = [], []
    for line in Path(path).read_text().splitlines():
        if line.startswith(">"):
            if cur or seqs:
                seqs.append("".join(cur))
            cur = []
        else:
            cur.append(line)
    seqs.append("".join(cur))
    return seqs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0, help="input size relative to the default (about 50 MB)")
    ap.add_argument("--json", help="write the rows here as JSON")
    ap.add_argument("--docs", action="store_true", help="write the results into docs/benchmarks.md and the README")
    ap.add_argument("--skip", action="append", default=[], help="leave a tool out (by its name's first word)")
    args = ap.parse_args()
    python = sys.executable
    if GNU_TIME is None:
        print("peak memory not measured: /usr/bin/time is missing (apt-get install time)")
    available = {}
    for name, (build, missing) in tools(python).items():
        if name.split()[0] in args.skip:
            print(f"skipped: {name} (asked to)")
        elif build is None:
            print(f"skipped: {name}: {missing}")
        else:
            available[name] = build
    inputs = make_inputs(args.scale)
    out_dir = DATA / "out"
    out_dir.mkdir(exist_ok=True)
    rows, disagree = [], set()
    for label, path, fmt in inputs:
        size = path.stat().st_size
        print(f"\n{label}: {path.name}, {size / 1e6:.1f} MB")
        outputs = {name: out_dir / f"{name.replace(' ', '_')}.fa" for name in available}
        commands = {name: build(path, fmt, outputs[name]) for name, build in available.items()}
        commands = {name: cmd for name, cmd in commands.items() if cmd is not None}
        times = {name: [] for name in commands}
        peaks = {name: None for name in commands}
        for _ in range(args.rounds):
            for name, cmd in commands.items():
                wall, peak = run_once(cmd)
                times[name].append(wall)
                peaks[name] = peak if peaks[name] is None or peak is None else max(peaks[name], peak)
        # Same proteins from every tool, or the comparison means nothing.
        reference = proteins(outputs[TAVRIN])
        for name in commands:
            if name != INFLATE and proteins(outputs[name]) != reference:
                disagree.add(name)
                print(f"  note: {name} gives other proteins than tavrin-translate")
        base = statistics.median(times["seqkit translate -w 0"]) if "seqkit translate -w 0" in times else None
        for name in commands:
            t = statistics.median(times[name])
            ratio = t / base if base else None
            rows.append({"input": label, "size": size, "tool": name, "seconds": t, "ratio_to_seqkit": ratio,
                         "peak_bytes": peaks[name], "samples": times[name]})
            peak = "peak unknown" if peaks[name] is None else f"peak {peaks[name] / 2**20:7.1f} MiB"
            print(f"  {name:30s} {t:8.3f} s  {'' if ratio is None else f'{ratio:6.3f} of seqkit'}  {peak}")
    start = startup(python, max(args.rounds, 15))
    print(f"\nstart-up on an empty file: tavrin-translate {start['tavrin'] * 1e3:.1f} ms, "
          f"python -c pass {start['python'] * 1e3:.1f} ms, ratio {start['ratio']:.2f}")
    goals = goal_rows(rows, start)
    print("\ngoals:")
    for what, got, goal, met in goals:
        print(f"  {what:60s} {got:>10s}  goal {goal:>8s}  {'met' if met else 'MISSED'}")
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": rows, "startup": start}, indent=1))
    if args.docs:
        write_end_to_end(rows, args.rounds, available, versions(available, python), disagree, start, goals)
    return rows


def startup(python, rounds):
    """Median wall time of tavrin-translate on an empty file and of python -c pass."""
    empty = DATA / "empty.fa"
    empty.write_bytes(b"")
    command = [str(Path(python).parent / COMMAND), str(empty), "-o", str(DATA / "out" / "empty-out.fa")]
    ours, bare = [], []
    for _ in range(rounds):
        ours.append(run_once(command)[0])
        bare.append(run_once([python, "-c", "pass"])[0])
    t, p = statistics.median(ours), statistics.median(bare)
    return {"tavrin": t, "python": p, "ratio": t / p}


def goal_rows(rows, start):
    """(what, measured, goal, met) for each goal the job is held to."""
    by_input = {}
    for row in rows:
        by_input.setdefault(row["input"], {})[row["tool"]] = row
    goals = []
    for label, tools in by_input.items():
        gz = label.endswith(".gz")
        seqkit = tools.get(SEQKIT)
        if seqkit:
            limit = GZIP_GOAL if gz else PLAIN_GOAL
            r = tools[TAVRIN]["seconds"] / seqkit["seconds"]
            goals.append((f"{label}: ÷ seqkit", f"{r:.3f}", f"≤ {limit}", r <= limit))
            if ONE_THREAD in tools:
                r = tools[ONE_THREAD]["seconds"] / seqkit["seconds"]
                goals.append((f"{label}, --threads 1: ÷ seqkit", f"{r:.3f}", f"≤ {ONE_THREAD_GOAL}",
                              r <= ONE_THREAD_GOAL))
        if gz and INFLATE in tools:
            r = tools[TAVRIN]["seconds"] / tools[INFLATE]["seconds"]
            goals.append((f"{label}: ÷ inflating alone", f"{r:.2f}", f"≤ {INFLATE_GOAL}", r <= INFLATE_GOAL))
    peak = max((row["peak_bytes"] or 0) for row in rows if row["tool"] == TAVRIN)
    goals.append(("peak memory, default threads, any input", f"{peak / 2**20:.0f} MiB", f"≤ {PEAK_GOAL >> 20} MiB",
                  0 < peak <= PEAK_GOAL))
    goals.append(("start-up on an empty file ÷ python -c pass", f"{start['ratio']:.2f}", f"≤ {START_GOAL}",
                  start["ratio"] <= START_GOAL))
    return goals


def versions(available, python):
    """One phrase per tool: what ran."""
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
            return (out.stdout or out.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "version unknown"
    found = {}
    reader = first_line([python, "-c", "import isal; print('isal', isal.__version__)"])
    found[TAVRIN] = found[ONE_THREAD] = f"Python {first_line([python, '-c', 'import platform; print(platform.python_version())'])}, " \
        f"gzip by {reader if reader.startswith('isal') else 'the standard library'}"
    igzip = shutil.which("igzip")
    found[INFLATE] = (first_line([igzip, "--version"]) if igzip else reader + " in-process")
    if "dnaio + tavrin per record" in available:
        found["dnaio + tavrin per record"] = "dnaio " + first_line([python, "-c", "import dnaio; print(dnaio.__version__)"])
    if "seqkit translate -w 0" in available:
        found["seqkit translate -w 0"] = first_line(["seqkit", "version"])
    if "EMBOSS transeq" in available:
        found["EMBOSS transeq"] = "EMBOSS " + first_line(["embossversion", "-auto"])
    if "Biopython SeqIO + translate" in available:
        found["Biopython SeqIO + translate"] = "Biopython " + first_line([python, "-c", "import Bio; print(Bio.__version__)"])
    return found


if __name__ == "__main__":
    main()

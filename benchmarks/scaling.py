"""How the file jobs scale with the threads they are given: each job at
--threads 1, 2, 4, 8 and the cores present (and 15), with wall and CPU
seconds, peak memory and the CPU of the busiest thread, beside inflating the
input alone and writing the output's bytes alone (the floors a job overlaps).

    python benchmarks/scaling.py          # the table alone
    make bench                            # with every other row

The inputs are genomes.py's: a 240 Mb genome of three records (N runs,
soft-masking) and 600,000 reads with binned qualities, each in plain gzip
and in BGZF (as bgzip writes it); and 8 M distinct records of 12 to 40
bases, whose memory is their rows'.  igzip missing: isal's Python inflates.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from end_to_end import DATA
from genomes import inflate_command, make_inputs

MIB = 1 << 20

# The child: the command's main in this interpreter, each thread's CPU
# sampled from /proc every 20 ms (a thread that ends keeps its last figure),
# named as Python names it.
CHILD = r"""
import json, os, resource, sys, threading, time
from tavrin_bulk import cli
busiest, stop = {}, threading.Event()
def sample():
    me = threading.get_native_id()
    tick = os.sysconf("SC_CLK_TCK")
    while not stop.wait(0.02):
        # Python's threads by their names (the job's own: reader, workers,
        # writer); the others are the engine's.
        names = {t.native_id: t.name for t in threading.enumerate()}
        names[os.getpid()] = "main"
        for tid in os.listdir("/proc/self/task"):
            if int(tid) == me:
                continue
            try:
                stat = open(f"/proc/self/task/{tid}/stat").read()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            seconds = (int(fields[11]) + int(fields[12])) / tick
            if seconds >= busiest.get(tid, ("", 0))[1]:
                busiest[tid] = (names.get(int(tid), "engine"), seconds)
threading.Thread(target=sample, daemon=True).start()
main = getattr(cli, sys.argv[1])
start = time.perf_counter()
status = main(sys.argv[2:])
wall = time.perf_counter() - start
stop.set()
usage = resource.getrusage(resource.RUSAGE_SELF)
# VmHWM, not ru_maxrss: that one keeps the peak of the process this one was forked from.
peak = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM:"))
top = sorted(busiest.values(), key=lambda t: -t[1])[:3]
print(json.dumps({"status": status, "wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peak": peak,
                  "busiest": top[0][1] if top else 0.0, "threads": [f"{n} {s:.2f}" for n, s in top]}))
"""


def bgzf_of(path):
    """A BGZF copy of a gzip file, as bgzip writes it (pysam's tabix_compress)."""
    import gzip

    import pysam

    out = path.with_name(path.name.replace(".gz", ".bgzf.gz"))
    if not out.exists():
        plain = out.with_suffix(".plain")
        with gzip.open(path, "rb") as f, open(plain, "wb") as g:
            while chunk := f.read(16 << 20):
                g.write(chunk)
        pysam.tabix_compress(str(plain), str(out) + ".part", force=True)
        os.replace(str(out) + ".part", out)
        plain.unlink()
    return out


def run_job(python, main, args):
    out = subprocess.run([python, "-c", CHILD, main, *args], capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-500:])
    row = json.loads(out.stdout.strip().splitlines()[-1])
    if row["status"] != 0:
        raise RuntimeError(f"{main} {args} failed: {out.stderr[-300:]}")
    return row


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True, timeout=1800)
    return time.perf_counter() - start


def writing_alone(folder, size):
    """Seconds to write `size` bytes from memory to a file in `folder`."""
    block = os.urandom(4 << 20)
    path = Path(folder) / "written"
    start = time.perf_counter()
    with open(path, "wb", buffering=0) as f:
        left = size
        while left > 0:
            left -= f.write(block[:min(left, len(block))])
    wall = time.perf_counter() - start
    path.unlink()
    return wall


def tiny_records(count=8_000_000):
    """`count` distinct records of 12 to 40 bases (small RNAs, primers) as
    FASTA.gz: a block holds tens of thousands of rows, so that a job's memory
    is its rows' bookkeeping more than their bases."""
    import gzip
    import random

    path = DATA / f"tiny-{count}.fa.gz"
    if not path.exists():
        rng = random.Random(count)
        part = path.with_suffix(".part")
        with gzip.open(part, "wb", compresslevel=6) as out:
            for start in range(0, count, 100_000):
                out.write("".join(f">t{i}\n{''.join(rng.choices('ACGT', k=rng.randint(12, 40)))}\n"
                                  for i in range(start, min(start + 100_000, count))).encode())
        part.rename(path)
    return path


def jobs():
    genome, _, _, reads = make_inputs()
    genome_bgzf, reads_bgzf = bgzf_of(genome), bgzf_of(reads)
    windows = ["-k", "6", "--window", "6000", "--overlap", "100", "--strand", "both"]
    return [
        ("8 M records of 12-40 bases FASTA.gz -> Parquet, k = 6", tiny_records(), "tokenize_main", ["-k", "6"],
         ".parquet"),
        ("genome 240 Mb gzip -> windows 6,000/100, both strands, k = 6", genome, "tokenize_main", windows, ".parquet"),
        ("the same genome in BGZF", genome_bgzf, "tokenize_main", windows, ".parquet"),
        ("600,000 reads FASTQ.gz -> translate", reads, "main", [], ".fa"),
        ("the same reads in BGZF -> translate", reads_bgzf, "main", [], ".fa"),
        ("600,000 reads FASTQ.gz -> Parquet, k = 6", reads, "tokenize_main", ["-k", "6"], ".parquet"),
    ]


def thread_counts():
    """1, 2, 4 and 8 as far as the cores go, the cores, and 15 on any
    machine: the busiest thread and the peak with many threads show on two
    cores too."""
    cores = len(os.sched_getaffinity(0))
    return sorted({t for t in (1, 2, 4, 8) if t <= cores} | {cores, 15})


def scaling_table(python=sys.executable, rounds=2):
    """Rows (job, inflate alone, write alone, {threads: best-of-rounds figures})."""
    rows = []
    with tempfile.TemporaryDirectory(dir=DATA) as folder:
        for label, path, main, args, suffix in jobs():
            out = str(Path(folder) / f"out{suffix}")
            inflate = min(timed(inflate_command(python, path)) for _ in range(rounds))
            figures = {}
            for threads in thread_counts():
                runs = [run_job(python, main, [str(path), *args, "-o", out, "--threads", str(threads)])
                        for _ in range(rounds)]
                figures[threads] = min(runs, key=lambda r: r["wall"])
            written = min(writing_alone(folder, os.path.getsize(out)) for _ in range(rounds))
            rows.append((label, inflate, written, os.path.getsize(out), figures))
    return rows


def print_table(rows):
    print(f"machine: {len(os.sched_getaffinity(0))} cores; wall s / CPU s / peak MiB / busiest thread's CPU s")
    for label, inflate, written, size, figures in rows:
        print(f"\n{label}: inflating alone {inflate:.2f} s, writing its {size / MIB:.0f} MiB alone {written:.2f} s")
        for threads, r in figures.items():
            print(f"  --threads {threads:2d}: wall {r['wall']:6.2f}  CPU {r['cpu']:6.2f}  peak {r['peak'] / MIB:5.0f}  "
                  f"busiest {r['busiest']:5.2f} ({r['busiest'] / inflate:4.2f} of inflating; "
                  f"{', '.join(r['threads'])})")


if __name__ == "__main__":
    print_table(scaling_table())

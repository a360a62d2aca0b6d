"""The one writer of the documentation's figures: the drivers measure, and
hand what they measured here, which writes docs/benchmarks.md, its plot and
the README's sections (each kept between a pair of HTML comments)."""

import os
import platform
from pathlib import Path

from measure import fmt_size, fmt_time

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
BENCHMARKS_DOC = ROOT / "docs" / "benchmarks.md"
# The end-to-end benchmark's section, in docs/benchmarks.md and in the README.
END_TO_END_MARKERS = ("<!-- end-to-end: written by make bench-e2e -->", "<!-- end of end-to-end -->")
START, END = "<!-- benchmarks: written by make bench -->", "<!-- end of benchmarks -->"
DOCS = ROOT / "docs"
# A build's time over this build's that the figures are held to.
BESIDE_TIME_GOAL = {"release": 1.05}


def machine():
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.machine()}, Linux {platform.release()}, Python {platform.python_version()}"


def section(path, start, end):
    """The marked section of a file, markers included, or "" when it has none."""
    text = Path(path).read_text() if Path(path).exists() else ""
    if start in text and end in text:
        return start + text.split(start, 1)[1].split(end, 1)[0] + end
    return ""


def replace_section(path, start, end, lines):
    """Put lines between the markers, or append the marked section where there is none."""
    path = Path(path)
    text = path.read_text() if path.exists() else ""
    block = "\n".join([start, *lines, end])
    if start in text and end in text:
        head, rest = text.split(start, 1)
        text = head + block + rest.split(end, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    path.write_text(text)


def update_readme(goal_rows, portable_rows, rounds, tunables):
    """Put the goal table between the README's markers."""
    lines = [
        "## Performance",
        "",
        f"Measured by `make bench` on {machine()}: medians of {rounds} alternating samples after a",
        "warm-up; ratio = tavrin time / peer time, below 1 is faster; glibc malloc "
        f"{'tunables: ' + tunables if tunables else 'defaults'}.",
        "Every workload, peak memory and the 100 Mb rows with huge pages are in",
        "[docs/benchmarks.md](docs/benchmarks.md); throughput against length is plotted in",
        "[docs/throughput.png](docs/throughput.png).",
        "",
        "| workload | peer | tavrin | peer | ratio | goal |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for label, peer, t, p, r, goal, met in goal_rows:
        lines.append(f"| {label} | {peer} | {fmt_time(t)} | {fmt_time(p)} | {r:.3f} | ≤ {goal}{'' if met == 'met' else ' (missed)'} |")
    lines += [
        "",
        "The 30-byte row is bound by the cost of a call through the binding layer, which is most",
        "of `translate_linear`'s time on an empty sequence; the kernel",
        "itself adds a few nanoseconds. The tokenizers are bound by the creation of one Python",
        "object per item.",
        "",
    ]
    if portable_rows:
        lines += [
            "On processors without the vector kernels (any but x86-64 with AVX2 and aarch64), the",
            "portable loops run; the same run measured them in a build without vector code:",
            "",
            *beside_table(portable_rows, "vector build", "portable"),
            "",
        ]
    lines.append("![throughput against sequence length](docs/throughput.png)")
    replace_section(README, START, END, lines)


def workload_table(rows):
    out = ["| function | size | peer | tavrin | peer | ratio |", "|---|---:|---|---:|---:|---:|"]
    for name, n, peer, t, p in rows:
        out.append(f"| {name} | {fmt_size(n)} | {peer} | {fmt_time(t)} | {fmt_time(p)} | {t / p:.3f} |")
    return out


def beside_table(rows, here, build):
    out = [f"| workload | peer | {here} ratio | {build}: tavrin | {build}: peer | {build} ratio | goal | "
           f"{build} time ÷ {here}'s |",
           "|---|---|---:|---:|---:|---:|---:|---:|"]
    for label, peer, vector_ratio, t, p, r, goal, met, times in rows:
        goal_text = "" if goal is None else f"≤ {goal}{'' if met == 'met' else ' (missed)'}"
        out.append(f"| {label} | {peer} | {vector_ratio:.3f} | {fmt_time(t)} | {fmt_time(p)} | {r:.3f} | {goal_text} "
                   f"| {times:.2f}{slower_mark(build, times)} |")
    return out


def slower_mark(build, times):
    goal = BESIDE_TIME_GOAL.get(build)
    return f" (over {goal})" if goal is not None and times > goal else ""


def write_benchmarks(goal_rows, rows, huge_rows, mem_rows, portable_rows, release_rows, kernel_table, rounds,
                     tunables, huge_pages):
    """docs/benchmarks.md, docs/throughput.png and the README's table, from make bench's figures."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    DOCS.mkdir(exist_ok=True)
    lines = [
        "# Benchmarks",
        "",
        f"Machine: {machine()}.  ",
        f"Method: `make bench`; every figure is the median of {rounds} samples (3 for 100 Mb), each a",
        "tight `timeit` loop of a few milliseconds, after a warm-up, with tavrin and the peer timed",
        "alternately. Ratio = tavrin time / peer time (below 1: tavrin is faster).",
        f"glibc malloc tunables: {tunables or 'none set (defaults)'}.",
        "",
        "## Goals",
        "",
        "| workload | peer | tavrin | peer | ratio | goal | |",
        "|---|---|---:|---:|---:|---:|---|",
    ]
    for label, peer, t, p, r, goal, met in goal_rows:
        lines.append(f"| {label} | {peer} | {fmt_time(t)} | {fmt_time(p)} | {r:.3f} | {goal} | {met} |")
    if portable_rows:
        lines += [
            "",
            "## Portable build beside the vector build",
            "",
            "The same workloads in a build without vector kernels (`-C cmake.define.TAVRIN_PORTABLE=ON`):",
            "the loops that every processor other than x86-64 with AVX2 and aarch64 runs. Each build is",
            "timed against the peer in fresh interpreters of its own, alternately twice in the same run (the",
            "faster run of each kept).",
            "",
            *beside_table(portable_rows, "vector build", "portable"),
            "",
            "Vector kernels in the vector build here: codon translation by AVX-512 VBMI where the CPU",
            "has it (else AVX2), the reduction by AVX2; aarch64 builds use NEON for both.",
        ]
    if release_rows:
        lines += [
            "",
            "## Release wheel beside the GCC build",
            "",
            "The `manylinux_2_17` x86-64 wheel from `make wheels` (zig's clang, libc++ linked in), installed",
            "alone into its own environment, beside the GCC build of `make build`, each timed against the",
            "peer in fresh interpreters of its own, alternately twice in the same run (the faster run of",
            "each kept). The last column is the release wheel's time over the GCC build's, held to 1.05:",
            "",
            *beside_table(release_rows, "GCC build", "release"),
        ]
    if kernel_table:
        lines += [
            "",
            "## Kernel implementations",
            "",
            "Every implementation this CPU runs, called directly from C++ on the same inputs",
            "(`benchmarks/kernels.cpp`; best of 25 rounds, GB/s of input). The chooser takes the",
            "first line of each kernel that the CPU supports. Below 64 codons the AVX-512 kernel",
            "hands over to the AVX2 one, and below 32 to the portable loop. The AVX-512 VBMI kernel",
            "was kept because it is well over 1.3 times the AVX2 kernel's speed on cache-resident",
            "sizes (30 kb to 300 kb); the NEON kernels are checked under emulation, where timings",
            "mean nothing, so none are given for them.",
            "",
            *kernel_table,
        ]
    lines += ["", "## All workloads", "", *workload_table(rows)]
    lines += [
        "",
        "Tokenizer results of more than about 1 MiB of small objects make CPython's own allocator",
        "map fresh memory on every call, for tavrin and the peer alike; at 100 kb and above the",
        "ratios of the tokenizers reflect that as much as the kernels.",
        "",
        "## 100 Mb with transparent huge pages",
        "",
        "A result of tens of megabytes is mapped afresh by malloc on every call, and each of its",
        "pages faults on first touch; on this machine that is most of the time of a 100 Mb call,",
        f"for tavrin and for the peer. The same rows with `GLIBC_TUNABLES={huge_pages}` set for",
        "both sides (glibc then asks for transparent huge pages for such mappings):",
        "",
        *workload_table(huge_rows),
    ]
    lines += [
        "",
        "## Peak memory",
        "",
        "Extra resident memory at the peak of one call in a fresh process, beyond the input.",
        "",
        "| workload | tavrin | peer | result alone |",
        "|---|---:|---:|---:|",
    ]
    for label, a, b, result_size in mem_rows:
        res = f"{result_size / 2**20:.1f} MiB" if result_size else "list of items"
        lines.append(f"| {label} | {a / 2**20:.1f} MiB | {b / 2**20:.1f} MiB | {res} |")
    lines += ["", "![throughput](throughput.png)", ""]
    # The end-to-end section is written by its own benchmark: keep it.
    end_to_end = section(BENCHMARKS_DOC, *END_TO_END_MARKERS)
    BENCHMARKS_DOC.write_text("\n".join(lines) + (f"\n{end_to_end}\n" if end_to_end else ""))
    update_readme(goal_rows, portable_rows, rounds, tunables)

    fig, axes = plt.subplots(1, 3, figsize=(16, 5))
    panels = [
        ("translation", lambda name: name == "translate_linear"),
        ("reduction", lambda name: name == "aa_to_reduced"),
        ("tokenizers (k = 6)", lambda name: name.endswith("k=6")),
    ]
    for ax, (title, keep) in zip(axes, panels):
        series = {}
        for name, n, peer, t, p in rows:
            if not keep(name):
                continue
            series.setdefault(f"tavrin {name}", {})[n] = n / t / 1e6
            series.setdefault(f"{peer} ({name})", {})[n] = n / p / 1e6
        for label, points in series.items():
            xs = sorted(points)
            ax.plot(xs, [points[x] for x in xs], marker="o", label=label,
                    linewidth=2.5 if label.startswith("tavrin") else 1.2)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("sequence length (bytes)")
        ax.set_ylabel("throughput (MB of input / s)")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle(f"tavrin throughput — {machine()}", fontsize=9)
    fig.tight_layout()
    fig.savefig(DOCS / "throughput.png", dpi=110)
    print(f"\nwrote {DOCS / 'benchmarks.md'} and {DOCS / 'throughput.png'}")


def fmt_peak(peak):
    return "—" if peak is None else f"{peak / 2**20:.0f} MiB"


def write_end_to_end(rows, rounds, available, what, disagree, start, goals):
    """The end-to-end section of docs/benchmarks.md and of the README, from make bench-e2e's figures;
    what: each tool's version, as it ran."""
    tools = [name for name in available if any(row["tool"] == name for row in rows)]
    lines = [
        "## A sequence file in, proteins out",
        "",
        f"Measured by `make bench-e2e` on {machine()}. Each tool runs as its own process on the",
        f"same generated input, the tools taking turns; wall time is the median of {rounds} runs,",
        "peak memory the largest resident set of a run (GNU time). The inputs hold only A, C, G",
        "and T, so every tool translates every codon; "
        + ("all of them gave the same proteins." if not disagree else
           "these gave other proteins than tavrin-translate: " + ", ".join(sorted(disagree)) + "."),
        "",
        "Tools: " + "; ".join(f"{name} ({what[name]})" for name in tools) + ".",
        "tavrin-translate runs as `tavrin-translate INPUT -o OUTPUT` (default threads: the cores",
        "the process may use) and with `--threads 1`; inflating alone is `igzip -d -c INPUT` to",
        "/dev/null (or isal in-process); the dnaio script reads each",
        "record with `dnaio.open` and writes `translate_linear` of it; transeq reads gzip through",
        "`zcat`; the Biopython script is `SeqIO.parse` and `Seq.translate` per record, written to FASTA.",
        "",
        "| input | tool | wall time | ÷ seqkit | peak memory |",
        "|---|---|---:|---:|---:|",
    ]
    for row in rows:
        ratio = "" if row["ratio_to_seqkit"] is None else f"{row['ratio_to_seqkit']:.2f}"
        lines.append(f"| {row['input']} ({row['size'] / 1e6:.0f} MB) | {row['tool']} | {row['seconds']:.3f} s | "
                     f"{ratio} | {fmt_peak(row['peak_bytes'])} |")
    lines += [
        "",
        f"Start-up on an empty file: tavrin-translate {start['tavrin'] * 1e3:.1f} ms, `python -c pass` "
        f"{start['python'] * 1e3:.1f} ms (medians of alternating runs).",
        "",
        *goal_table(goals),
    ]
    replace_section(BENCHMARKS_DOC, *END_TO_END_MARKERS, lines)

    by_input = {}
    for row in rows:
        by_input.setdefault(row["input"], {})[row["tool"]] = row
    readme = [
        "### Against the command-line tools",
        "",
        "`tavrin-translate` against the command-line tools and a per-record loop over dnaio,",
        f"measured by `make bench-e2e` (median wall time of {rounds} runs, peak memory in brackets;",
        "method and versions in [docs/benchmarks.md](docs/benchmarks.md)):",
        "",
        "| input | " + " | ".join(tools) + " |",
        "|---|" + "---:|" * len(tools),
    ]
    for label, per_tool in by_input.items():
        cells = []
        for name in tools:
            row = per_tool.get(name)
            if row is None:
                cells.append("")
                continue
            ratio = "" if row["ratio_to_seqkit"] is None or name.startswith("seqkit") else \
                f", {row['ratio_to_seqkit']:.2f}× seqkit"
            cells.append(f"{row['seconds']:.2f} s{ratio} ({fmt_peak(row['peak_bytes'])})")
        readme.append(f"| {label} ({per_tool[tools[0]]['size'] / 1e6:.0f} MB) | " + " | ".join(cells) + " |")
    readme += ["", f"Start-up on an empty file: {start['tavrin'] * 1e3:.0f} ms, against {start['python'] * 1e3:.0f} ms "
               "for `python -c pass`.", "", *goal_table(goals)]
    replace_section(README, *END_TO_END_MARKERS, readme)


def goal_table(goals):
    lines = ["| goal | measured | held to | |", "|---|---:|---:|---|"]
    for what, got, goal, met in goals:
        lines.append(f"| {what} | {got} | {goal} | {'met' if met else '**missed**'} |")
    return lines

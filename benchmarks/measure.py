"""What every benchmark suite measures with: calls timed side by side,
memory at its peak in a fresh process, and the goals' table.  The suites and
the driver (bench.py) import this; it imports none of them."""

import statistics
import subprocess
import sys
import textwrap
import timeit
from pathlib import Path


def per_call(stmt, env, target=0.004):
    timer = timeit.Timer(stmt, globals=env)
    number, elapsed = 1, 0.0
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target or number >= 1 << 22:
            return elapsed / number, number
        number = max(number * 2, int(number * target / max(elapsed, 1e-9) * 1.2))


def compare(ours, theirs, env, rounds):
    """Median seconds per call of two statements, timed alternately."""
    for stmt in (ours, theirs):  # warm-up, and calibration
        per_call(stmt, env, 0.002)
    _, n_ours = per_call(ours, env)
    _, n_theirs = per_call(theirs, env)
    a, b = [], []
    for _ in range(rounds):
        a.append(timeit.Timer(ours, globals=env).timeit(n_ours) / n_ours)
        b.append(timeit.Timer(theirs, globals=env).timeit(n_theirs) / n_theirs)
    return statistics.median(a), statistics.median(b)


def peak_memory(setup, stmt, module="bench"):
    """Extra resident memory (bytes) a statement needs at its peak, in a fresh process.

    The kernel's high-water mark is reset after the input exists (Linux
    clear_refs), so building the input does not hide the call's own peak.
    `module`: the benchmark module whose names setup and stmt use.
    """
    code = textwrap.dedent(
        f"""
        import gc, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from {module} import *
        {setup}
        gc.collect()
        def status(key):
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        result = {stmt}
        print(status("VmHWM") - before)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def fmt_size(n):
    for unit, scale in (("Mb", 1_000_000), ("kb", 1_000)):
        if n >= scale:
            return f"{n / scale:g} {unit}"
    return f"{n} B"


def fmt_time(t):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t * 1e9:.3g} ns"


def measure_goals(goals, rounds, show=True, common=None):
    """(label, peer, tavrin time, peer time, ratio, goal, met) for each goal
    workload; `common`: names every workload's statements may use."""
    rows = []
    if show:
        print(f"{'goal workload':40s} {'peer':32s} {'tavrin':>10s} {'peer':>10s} {'ratio':>7s} {'goal':>6s}")
    for label, peer, goal, ours, theirs, make_env in goals:
        env = dict(common or {}, **make_env())
        t, p = compare(ours, theirs, env, rounds)
        met = "" if goal is None else "met" if t / p <= goal else "MISSED"
        rows.append((label, peer, t, p, t / p, goal, met))
        if show:
            print(f"{label:40s} {peer:32s} {fmt_time(t):>10s} {fmt_time(p):>10s} {t / p:7.3f} "
                  f"{'' if goal is None else f'{goal:6.2f}':>6s} {met}")
    return rows

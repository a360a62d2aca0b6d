"""Reference counts, leaks (Python and C++ heaps) and concurrent use."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import tracemalloc
from pathlib import Path

import calls
import models
import pytest
import tavrin
from calls import CALLS, run
from conftest import UNDER_ASAN

IDS = [label for label, *_ in CALLS]


@pytest.mark.parametrize("label, fn, args, error", CALLS, ids=IDS)
def test_arguments_keep_their_reference_counts(label, fn, args, error):
    before = [sys.getrefcount(a) for a in args]
    for _ in range(2000):
        run(fn, args, error)
    assert [sys.getrefcount(a) for a in args] == before


@pytest.mark.parametrize("label, fn, args, error", [c for c in CALLS if c[3] is None], ids=lambda v: v if isinstance(v, str) else "")
def test_results_are_fresh_objects(label, fn, args, error):
    # getrefcount's own argument counts one
    result = fn(*args)
    assert sys.getrefcount(result) == 2  # held by `result` alone
    if isinstance(result, list):
        for item in result:
            # the list's slot and `item`; one-character items may be the
            # interpreter's shared single-character objects
            if len(item) > 1:
                assert sys.getrefcount(item) == 3, item


@pytest.mark.parametrize("label, fn, args, error", CALLS, ids=IDS)
@pytest.mark.slow_emulated
def test_python_heap_reaches_a_plateau(label, fn, args, error):
    # Traced memory after each batch of calls.  The interpreter's caches hold
    # blocks allocated before tracing began, and replacing them reads as growth
    # for a while, so the verdict is on the last batches only: one block
    # leaked per call, however small, would add 96 KB or more over them.
    # Only blocks allocated while `run` is the innermost Python frame count
    # (whatever a call leaks is allocated there): the test runner's own
    # threads allocate at any moment, and pytest-xdist's, receiving work,
    # once added 20 KB to one batch.
    calls_only = [tracemalloc.Filter(True, calls.__file__)]
    sizes = []
    tracemalloc.start()
    try:
        for _ in range(10):
            for _ in range(2000):
                run(fn, args, error)
            gc.collect()  # what is still reachable or leaked, not pending garbage
            traces = tracemalloc.take_snapshot().filter_traces(calls_only)
            sizes.append(sum(stat.size for stat in traces.statistics("filename")))
    finally:
        tracemalloc.stop()
    assert sizes[-1] - sizes[-4] < 8192, f"{label}: traced memory by batch {sizes}"


RSS_SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
from conftest import UNDER_ASAN  # the helpers' folder on the path, as under pytest
from calls import CALLS, run

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}

def rounds(n):
    for _ in range(n):
        for label, fn, args, error in CALLS:
            run(fn, args, error)

rounds(2000)
base = rss()
rounds({rounds})
print(rss() - base)
"""


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc")
@pytest.mark.skipif(UNDER_ASAN, reason="resident memory is ASan's under the sanitizer")
@pytest.mark.slow_emulated
def test_native_heap_does_not_grow():
    # With PYTHONMALLOC=malloc every object and every C++ allocation come from
    # the same heap, so a leak on any path shows up as resident growth that
    # tracemalloc could not see.
    rounds = 40000
    script = RSS_SCRIPT.format(tests=str(Path(__file__).parents[1]), page=os.sysconf("SC_PAGE_SIZE"), rounds=rounds)
    env = dict(os.environ, PYTHONMALLOC="malloc")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    grown = int(out.stdout.strip())
    calls = rounds * len(CALLS)
    # Steady state grows by about 0.2 MB here; 32 bytes lost on any one path
    # would add 1.3 MB.
    assert grown < 1024 * 1024, f"resident memory grew by {grown} bytes over {calls} calls"


STATES = [
    b"ATGGCCATTGTAATGGGCCGCTGAAAGGGTGCCCGATAG",
    b"TTTAAACCCGGG" * 9 + b"A",
    b"ACGTN" * 31,
    b"GATTACA" * 5,
]


def expected_outcomes(seqs):
    return {
        "translate_linear": {models.translate_linear(s) for s in seqs},
        "translate_bidi": {models.translate_bidi(s) for s in seqs},
        "aa_to_reduced": {models.aa_to_reduced(s) for s in seqs},
        "tokenize_bytes": {tuple(models.tokenize_bytes(s, 5)) for s in seqs},
        "tokenize_str": {tuple(models.tokenize_str(s, 5)) for s in seqs},
        "tokenize_gapped_bytes": {tuple(models.tokenize_gapped_bytes(s, 4, 46)) for s in seqs},
        "tokenize_gapped_str": {tuple(models.tokenize_gapped_str(s, 4, 46)) for s in seqs},
    }


def call_all(seq):
    return {
        "translate_linear": tavrin.translate_linear(seq),
        "translate_bidi": tavrin.translate_bidi(seq),
        "aa_to_reduced": tavrin.aa_to_reduced(seq),
        "tokenize_bytes": tuple(tavrin.tokenize_bytes(seq, 5)),
        "tokenize_str": tuple(tavrin.tokenize_str(seq, 5)),
        "tokenize_gapped_bytes": tuple(tavrin.tokenize_gapped_bytes(seq, 4, 46)),
        "tokenize_gapped_str": tuple(tavrin.tokenize_gapped_str(seq, 4, 46)),
    }


@pytest.mark.slow_emulated
def test_many_threads_on_shared_arguments():
    shared_bytes, shared_str = STATES[0], STATES[1].decode()
    shared_array = bytearray(STATES[2])
    any_state = expected_outcomes(STATES)
    of_bytes = expected_outcomes([shared_bytes])
    of_str = expected_outcomes([shared_str.encode()])
    stop = threading.Event()
    failures = []

    def mutate():
        i = 0
        while not stop.is_set():
            shared_array[:] = STATES[i % len(STATES)]  # resizes as well as rewrites
            i += 1

    def work():
        try:
            for _ in range(150):
                for seq, allowed in ((shared_bytes, of_bytes), (shared_str, of_str), (shared_array, any_state)):
                    for name, result in call_all(seq).items():
                        if result not in allowed[name]:
                            failures.append((name, seq, result))
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        mutator = threading.Thread(target=mutate)
        workers = [threading.Thread(target=work) for _ in range(8)]
        mutator.start()
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        stop.set()
        mutator.join()
    finally:
        sys.setswitchinterval(old)
    assert not failures, failures[:3]
    assert bytes(shared_array) in STATES

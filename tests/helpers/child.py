"""Child processes and threads with a limit on every wait: a fault that makes
a child hang fails the test that started it instead of blocking the suite."""

import subprocess
import threading

TIMEOUT = 300  # seconds; far more than any child here needs on a busy machine


def run(args, **kwargs):
    """subprocess.run with a timeout."""
    kwargs.setdefault("timeout", TIMEOUT)
    return subprocess.run(args, **kwargs)


def read_line(stream, timeout=120):
    """stream.readline(), or AssertionError after `timeout` seconds without a line."""
    box = []
    reader = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not box:
        raise AssertionError(f"no line from the child process in {timeout} s")
    return box[0]


def wait_until(ready, proc, timeout=TIMEOUT):
    """Poll ready() until it holds; AssertionError when the child ends first or time runs out."""
    import time

    deadline = time.monotonic() + timeout
    while not ready():
        if proc.poll() is not None:
            raise AssertionError(f"the child process ended first, status {proc.returncode}: {proc.stderr.read()!r}")
        if time.monotonic() > deadline:
            raise AssertionError(f"not ready after {timeout} s")
        time.sleep(0.01)


class started:
    """subprocess.Popen(args, **kwargs) as a context: the child is killed on
    the way out, so a test that fails while it runs leaves nothing behind."""

    def __init__(self, args, **kwargs):
        self.proc = subprocess.Popen(args, **kwargs)

    def __enter__(self):
        return self.proc

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.communicate(timeout=TIMEOUT)
        return False


def in_threads(fn, count=4, timeout=120):
    """fn() on `count` threads at once: what each returned (None for a thread
    that did not finish in time, or raised)."""
    results = [None] * count

    def run_one(j):
        results[j] = fn()

    threads = [threading.Thread(target=run_one, args=(j,), daemon=True) for j in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results

"""The frame every file job runs in: FASTA or FASTQ (plain or gzip) in,
whatever the job writes out.

This thread reads (and inflates) the input a chunk at a time; the engine cuts
it into blocks of whole records and runs the job on them on every core; the
results are delivered in input order as blocks finish.  A file being written
is a hidden partial file beside its destination until the job is whole.
"""

import os
import stat
import sys

from . import signals as _signals
from .input import InputError, ReadAhead, Source, open_input
from .output import output_name, refuse_the_input


def default_threads():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def checked_threads(threads):
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive int or None, not {threads!r}")
    return threads


def fault_error(fault, record):
    """The InputError for a block's fault (an _engine.Fault) at the record
    with this number in the whole input."""
    from .. import _engine

    what = "is malformed or cut short" if fault == _engine.Fault.malformed else "is cut short"
    return InputError(f"FASTQ record {record} {what}")


def progress_reporter(enabled, total):
    """A callable taking bytes read so far, and one to close the display."""
    if not enabled:
        return (lambda done: None), (lambda: None)
    try:
        from tqdm import tqdm
    except ImportError:
        shown = [-1]

        def update(done):
            if total:
                percent = 100 * done // total
                if percent != shown[0]:
                    shown[0] = percent
                    sys.stderr.write(f"\r{percent:3d}% of {total:,} bytes")
            else:
                sys.stderr.write(f"\r{done:,} bytes")
            sys.stderr.flush()

        return update, lambda: sys.stderr.write("\n")
    bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr)

    def update(done):
        bar.update(done - bar.n)

    return update, bar.close


def partial_path(destination):
    """(partial, final): where a file job writes `destination` until the job
    is whole, a hidden file beside it, and the file it is renamed to at the
    end (a link's target, for a destination that is a link), so that a
    failed or stopped run never passes for a finished one.  (None, None) for
    standard output and for what is not a regular file (a device, a named
    pipe), written as it is."""
    if destination in (None, "-"):
        return None, None
    path = os.fspath(destination)
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None, None
    except OSError:
        pass  # not there yet (or out of reach: opening the partial file says why)
    if os.path.islink(path):
        path = os.path.realpath(path)
    return hidden_partial(path), path


def hidden_partial(path):
    """The hidden partial name beside `path` (a file or a folder): .NAME.partial."""
    head, tail = os.path.split(os.path.normpath(path))
    return os.path.join(head, f".{tail}.partial")


def kept_note(partial):
    return f" (the output so far is kept in {partial})"


class Destination:
    """Where a file job writes: `path`, what its output is opened on;
    `partial`, what keeps the output until the job is whole (None where it
    is written as it is: standard output, a device); `finals`, the names it
    has once publish() has given them; `name`, the output as messages name
    it.  This one is a single file (or standard output), written as its
    partial_path."""

    def __init__(self, destination):
        self.name = output_name(destination)
        self.partial, final = partial_path(destination)
        self.path = self.partial or destination
        self.finals = [final] if final else ([] if destination in (None, "-") else [os.fspath(destination)])

    def publish(self):
        if self.partial:
            os.replace(self.partial, self.finals[0])


def run_file_job(source, destination, open_output, job, threads, progress):
    """The frame of every file job: the input opened and told apart (FASTA or
    FASTQ, gzip or not), its blocks through job(fastq) (an engine job: its
    run() on a block; its carry, as_is and pieces_per_chunk for records cut
    across blocks) on `threads` threads, and each result, in input order, to
    the deliver() of what open_output(path) opened; that object's flush() is
    called when the input stalls and its close() at the end, after a failure
    too (a signal waits until it is closed).  It is returned.

    destination: a path, "-" or None for standard output, or a Destination.
    What it names is written as its partial and published once the job is
    whole; after a failure the partial stays, its path the error's `kept`
    (and, for InputError, named in the message).  Faults raise InputError
    naming the input; an OSError names the file it came from."""
    threads = checked_threads(threads)
    dest = destination if isinstance(destination, Destination) else Destination(destination)
    raw, name = open_input(source)
    src = reader = None
    try:
        for final in dest.finals:
            refuse_the_input(raw, final)
        try:
            src = Source(raw, threads)
            first = src.first_byte()
            if first not in (b">", b"@", b""):
                raise InputError(f"neither FASTA nor FASTQ (first byte {first!r})")
        except InputError as e:
            raise InputError(f"{name}: {e}") from None
        update, close = progress_reporter(progress, src.size())
        partial = dest.partial
        try:
            with naming(dest.name):
                out = open_output(dest.path)
            try:
                try:
                    if first:  # the engine, only for input with records in it
                        reader = _run_blocks(src, first == b"@", job, threads, out, name, dest.name, update)
                except InputError as e:
                    raise InputError(f"{name}: {e}{kept_note(partial) if partial else ''}") from None
                finally:
                    with _signals.closing(), naming(dest.name):
                        out.close()
            except BaseException as e:
                if partial:
                    e.kept = partial
                raise
            with naming(dest.name):
                dest.publish()
            return out
        finally:
            close()
    finally:
        if reader is not None and reader is not src:
            reader.close()
        if src is not None:
            src.close()
        if raw is not sys.stdin.buffer:
            raw.close()


def _run_blocks(src, fastq, job, threads, out, name, out_name, update):
    """The input's blocks through the engine job, delivered to out; the
    reader it read them from (closed by the caller)."""
    from . import blocks as _blocks

    engine_job = job(fastq)
    workers = threads
    src.chunk = _blocks.chunk_bytes(threads)
    reader = src
    if src.gzip and threads > 1:
        # Inflating takes a core of its own: the job then takes about as long
        # as inflating alone.  The other threads are one fewer, or they take
        # turns with the inflating, unless writing is work enough to keep this
        # thread busy beside them (an output's writes_much).
        reader = ReadAhead(src)
        workers = threads if getattr(out, "writes_much", False) else threads - 1
    try:
        blocks = named_items(_blocks.blocks(reader, fastq, update, engine_job.carry, engine_job.as_is,
                                            pieces_per_chunk=engine_job.pieces_per_chunk), name)
        with naming(out_name):
            _blocks.run(blocks, engine_job.run, out.deliver, workers, out.flush)
    except BaseException:
        if reader is not src:
            reader.close()
        raise
    return reader


class naming:
    """Inside it, an OSError without a file name is given `name`: a full
    disk (ENOSPC) or a failing read names none, and the message should say
    which file.  (A class, not contextlib: the command's start-up.)"""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if isinstance(error, OSError) and error.filename is None:
            error.filename = self.name
        return False


def named_items(items, name):
    """The items of a generator, its OSErrors named `name`."""
    with naming(name):
        yield from items

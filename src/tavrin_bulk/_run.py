"""The file job: FASTA or FASTQ (plain or gzip) in, protein FASTA (plain or gzip) out.

This thread reads (and inflates) the input a chunk at a time; the engine cuts
it into blocks of whole records and translates them on every core; the
proteins are written in input order as blocks finish.
"""

import os
import sys

from . import _signals
from ._input import InputError, ReadAhead, Source, open_input
from ._output import Output, output_name, refuse_the_input


# A tuple with named fields written out: collections.namedtuple would import
# collections, a few milliseconds of the command's start-up.
class FileTranslation(tuple):
    """What translate_file did: records read, and proteins written (one per
    record); sequence bytes translated (after the letters were read); protein
    letters written."""

    __slots__ = ()
    _fields = ("records", "bases", "residues")

    def __new__(cls, records, bases, residues):
        return tuple.__new__(cls, (records, bases, residues))

    records = property(lambda self: self[0], doc="records read, one protein written for each")
    bases = property(lambda self: self[1], doc="sequence bytes translated")
    residues = property(lambda self: self[2], doc="protein letters written")

    def __repr__(self):
        return f"FileTranslation(records={self[0]}, bases={self[1]}, residues={self[2]})"

    def __getnewargs__(self):
        return tuple(self)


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
    """The InputError for a block's fault (as the engine numbers it) at the
    record with this number in the whole input."""
    what = "is malformed or cut short" if fault == 1 else "is cut short"
    return InputError(f"FASTQ record {record} {what}")


class _Written:
    """Each block's proteins written in input order, and the counts; a FASTQ
    fault is reported by its record number in the whole input."""

    def __init__(self, stream, close=lambda: None):
        self.write, self.flush, self.close = stream.write, stream.flush, close
        self.records = self.bases = self.residues = 0

    def deliver(self, result):
        out, records, bases, residues, fault = result
        self.write(out)
        self.records += records
        self.bases += bases
        self.residues += residues
        if fault:
            raise fault_error(fault, self.records + 1)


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


def translate_file(source, destination=None, *, bidi=False, reduce=False, as_is=False, progress=False,
                   threads=None):
    """Translate every record of a FASTA or FASTQ file into a protein FASTA.

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes, never by the name.  destination: a
    path (gzip when it ends in .gz), or None or "-" for standard output; it may
    not be the input.  Each record becomes '>' + its whole header line, a line
    break, the protein on one line and a line break.  bidi: translate_bidi
    rather than translate_linear; reduce: each protein through aa_to_reduced;
    as_is: the sequence bytes are translated unchanged, rather than read as the
    other tools read them (lower case as upper case, U as T, spaces and tabs
    dropped); progress: a progress bar on standard error; threads: how many
    threads translate (default: the cores this process may use).

    Bad input raises InputError, whose message names the input, after the
    records before the fault have been written.
    """
    def job(fastq):
        from . import _engine

        return _engine.Translation(fastq=fastq, bidi=bidi, reduce=reduce, as_is=as_is)

    def open_output():
        out = Output(destination)
        return _Written(out.stream, out.close)

    written = run_file_job(source, destination, open_output, job, threads, progress)
    return FileTranslation(written.records, written.bases, written.residues)


def run_file_job(source, destination, open_output, job, threads, progress):
    """The frame of every file job: the input opened and told apart (FASTA or
    FASTQ, gzip or not), its blocks through job(fastq) (an engine job: its
    run() on a block; its carry, as_is and pieces_per_chunk for records cut
    across blocks) on
    `threads` threads, and each result, in input order, to the deliver()
    of what open_output() opened; that object's flush() is called when the
    input stalls and its close() at the end, after a failure too (a signal
    waits until it is closed).  It is returned.  Faults raise InputError
    naming the input; an OSError names the file it came from."""
    threads = checked_threads(threads)
    raw, name = open_input(source)
    src = reader = None
    try:
        refuse_the_input(raw, destination)
        try:
            src = Source(raw)
            first = src.first_byte()
            if first not in (b">", b"@", b""):
                raise InputError(f"neither FASTA nor FASTQ (first byte {first!r})")
        except InputError as e:
            raise InputError(f"{name}: {e}") from None
        update, close = progress_reporter(progress, src.size())
        out_name = output_name(destination)
        try:
            with naming(out_name):
                out = open_output()
            try:
                if first:  # the engine, only for input with records in it
                    from . import _blocks

                    fastq = first == b"@"
                    engine_job = job(fastq)
                    work = engine_job.run
                    workers = threads
                    reader = src
                    if src.gzip and threads > 1:
                        # Inflating takes a core of its own: the job then takes
                        # about as long as inflating alone.  The other threads
                        # are one fewer, or they take turns with the inflating,
                        # unless writing is work enough to keep this thread
                        # busy beside them (an output's writes_much).
                        reader = ReadAhead(src)
                        workers = threads if getattr(out, "writes_much", False) else threads - 1
                    blocks = named_items(_blocks.blocks(reader, fastq, update, engine_job.carry, engine_job.as_is,
                                                        pieces_per_chunk=engine_job.pieces_per_chunk), name)
                    with naming(out_name):
                        _blocks.run(blocks, work, out.deliver, workers, out.flush)
            except InputError as e:
                raise InputError(f"{name}: {e}") from None
            finally:
                with _signals.closing(), naming(out_name):
                    out.close()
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

"""The dataset job: FASTA or FASTQ (plain or gzip) in, a dataset out, one row
per record (or per window of a record, on one strand or both): a Parquet
table of its name and its IDs, or Megatron's indexed dataset of its IDs
(a document per record); in one file, or dealt in turn to a folder of shards.

The engine cuts the input into blocks of whole records, and on every core
turns each block into a Parquet page of names and one of IDs (bit-packed in
place, as indices into a dictionary of every ID, when the vocabulary is
small), or into the IDs as Megatron's .bin holds them; for shards, the
block's rows j, j + n, ... apart for each j.  A thread of their own (this
one, on one thread) writes them in input order, gathered into row groups
as the engine's layout says, and the footer (or the .idx) last.  Where the
IDs come from is the caller's: a RowIds.
"""

import collections
import errno
import os
import re
import shutil
import threading

from .. import _engine
from .._files.input import InputError
from .._files.run import Destination, checked_threads, fault_error, hidden_partial, partial_path, run_file_job

# Bytes of Parquet pages that may wait for the writing thread.
PARQUET_WAITING = 8 << 20

# Settings of the layout other than its own (the row-group bounds, for tests
# that want small row groups); the engine holds every default.
LAYOUT_OPTIONS = {}

FileTokenization = collections.namedtuple("FileTokenization", "records rows ids")
FileTokenization.__doc__ = ("What tokenize_file did: records read, rows written (one per record, or per window and "
                            "strand), and IDs written.")


STRANDS = ("+", "both")


def check_strands(strands):
    """True for both strands; ValueError unless strands is '+' or 'both'."""
    if strands not in STRANDS:
        raise ValueError(f"strands must be '+' or 'both', not {strands!r}")
    return strands == "both"


class RowIds:
    """How the dataset job gets each row's IDs: the engine's rule (a
    TokenRule, with its special tokens around each row when specials); or,
    with encode, the rows' bases read by that rule and handed over as text
    to encode(texts), which returns (ids, offsets) as numpy arrays.  max_id:
    the largest ID there may be, for the file's bit width."""

    def __init__(self, rule, specials, max_id, encode=None):
        self.rule, self.specials, self.max_id, self.encode = rule, specials, max_id, encode


def write_all(fd, data):
    """All of data to the file descriptor (a write may take only part of it)."""
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view):]


class _ParquetFile:
    """One Parquet file of the dataset: the pages added, in input order, as
    its rows.  The engine's layout owns the file's columns and metadata;
    this writes the bytes it hands out.  The file is closed with its footer
    after a failure too, so that it reads back with the rows written before
    it.  A row group is written whole or not at all: a write that fails (a
    full disk, a signal) cuts the file back to where the row group began.
    With `behind`, the pages are gathered and written on its thread."""

    def __init__(self, path, rows, behind=None):
        self._layout = _engine.ParquetLayout(rows=rows, **LAYOUT_OPTIONS)
        self._behind = behind
        # Unbuffered: the pages go to the file without a copy, and what is
        # on disk is known at every point, for cutting a failed row group off.
        self._file = open(path, "wb", buffering=0)
        self._fd = self._file.fileno()
        self._position = 0
        self._footer_fits = True
        try:
            self._write(self._layout.magic)
        except BaseException:
            self._file.close()
            raise

    def add(self, pages, records_before):
        if self._behind is None:
            self._add(pages)
        else:
            self._behind.put(len(pages), lambda: self._add(pages))

    def _add(self, pages):
        self._layout.add(pages)
        if self._layout.row_group_due:
            self._write_row_group()

    def _write(self, data):
        write_all(self._fd, data)
        self._position += len(data)

    def _write_row_group(self):
        start = self._position
        try:
            # Taken inside the try: a signal's exception may come the moment
            # the layout has counted the row group, before any of it is written.
            for run in self._layout.row_group(start):
                self._write(run)
        except BaseException:
            self._layout.forget_row_groups_from(start)
            self._cut_back(start)
            raise

    def _cut_back(self, position):
        """The file as it was at `position` (a failed row group cut off), if it can be."""
        try:
            os.ftruncate(self._fd, position)
            os.lseek(self._fd, position, os.SEEK_SET)
            self._position = position
        except OSError:
            self._footer_fits = False  # the footer would point at what is not there

    def close(self):
        try:
            self._write_row_group()
        finally:
            try:
                if self._footer_fits:
                    self._write(self._layout.footer())
            finally:
                self._file.close()


class _Behind:
    """Writes done in order on a thread of their own, while this thread reads
    the input and cuts it into blocks: Megatron's IDs are two or four bytes
    each, four times the bytes of Parquet's bit-packed ones (writing them
    here made the job 1.3 times the Parquet one), and a genome's windows on
    both strands are 760 MiB of Parquet, which kept this thread the busiest
    of the job.  At most `most` bytes wait; the first failure stops the rest
    and is raised by the next put() or by close()."""

    def __init__(self, most=32 << 20):
        self._most = most
        self._queue = collections.deque()
        self._waiting = 0
        self._error = None
        self._raised = self._closed = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._run, name="tavrin-writes", daemon=True)
        self._thread.start()

    def put(self, size, write):
        with self._changed:
            while self._waiting and self._waiting + size > self._most and self._error is None:
                self._changed.wait()
            self._raise()
            self._queue.append((size, write))
            self._waiting += size
            self._changed.notify_all()

    def _raise(self):
        if self._error is not None and not self._raised:
            self._raised = True  # raised once; the writes after it are dropped
            raise self._error

    def _run(self):
        while True:
            with self._changed:
                while not self._queue and not self._closed:
                    self._changed.wait()
                if not self._queue:
                    return
                size, write = self._queue[0]
                failed = self._error is not None
            if not failed:
                try:
                    write()
                except BaseException as e:  # noqa: B036 - handed to the thread that waits
                    with self._changed:
                        self._error = e
            with self._changed:
                self._queue.popleft()
                self._waiting -= size
                self._changed.notify_all()

    def close(self):
        """Every write done (or dropped after a failure); the failure raised."""
        with self._changed:
            self._closed = True
            self._changed.notify_all()
        self._thread.join()
        with self._changed:
            self._raise()


class _MegatronFiles:
    """One Megatron dataset of the job: each block's sequences to the .bin
    as they come (on the writing thread), and the .idx of those written
    once the job ends (after a failure too, so that the pair reads back with
    the sequences before it).  A sequence is in the index only once its IDs
    are in the .bin; IDs past the last sequence are never read."""

    def __init__(self, paths, rows, behind):
        self._bin_path, self._idx_path = paths
        self._index = _engine.MegatronIndex(rows=rows)
        self._behind = behind
        self._file = open(self._bin_path, "wb", buffering=0)

    def add(self, sequences, records_before):
        def write():
            write_all(self._file.fileno(), sequences)
            self._index.add(sequences, records_before)

        self._behind.put(len(memoryview(sequences)), write)

    def close(self):
        """After the writing thread's close."""
        try:
            self._file.close()
        finally:
            with open(self._idx_path, "wb") as idx:
                idx.write(self._index.bytes())


class _Rows:
    """The job's output: each block's rows, in input order, dealt to the
    files in turn (the block's part j holds its rows j, j + n, ...: it goes
    to the file whose turn its first row is)."""

    # Some three times the bytes of the protein FASTA: beside gzip input,
    # blocks are tokenized on a pool of every thread while this one writes
    # (0.21 s against 0.26 s for 280,000 reads on two cores).
    writes_much = True

    def __init__(self, open_files, behind=None):
        self._files = []
        self._behind = behind
        try:
            for opened in open_files:
                self._files.append(opened())
        except BaseException:
            self.close()
            raise
        self.records = self.rows = self.ids = self.record_starts = 0

    def deliver(self, result):
        parts, records, rows, count, fault, missing, record_starts = result
        n = len(self._files)
        for j, part in enumerate(parts):
            if part is not None:
                self._files[(self.rows + j) % n].add(part, self.record_starts)
        self.records += records
        self.rows += rows
        self.ids += count
        self.record_starts += record_starts
        if fault:
            raise fault_error(fault, self.records + 1)
        if missing is not None:
            raise InputError(f"record {self.records + 1}: {missing}")

    def flush(self):
        """Nothing: a Parquet file is read from its footer, and Megatron's
        from its index, written at the end; a pause in the input gains
        nothing from a row group ended early (which only makes the file
        larger, a dictionary page each)."""

    def close(self):
        try:
            if self._behind is not None:
                self._behind.close()
        finally:
            self._close_from(0)

    def _close_from(self, i):
        if i < len(self._files):
            try:
                self._files[i].close()
            finally:
                self._close_from(i + 1)


def check_rows(window, overlap, strands, min_length):
    """ValueError (naming the keyword) unless the rows' shape is one the job takes."""
    for name, value, least in (("window", window, 1), ("min_length", min_length, 1)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < least):
            raise ValueError(f"{name} must be an int of at least {least} or None, not {value!r}")
    if isinstance(overlap, bool) or not isinstance(overlap, int) or overlap < 0:
        raise ValueError(f"overlap must be a non-negative int, not {overlap!r}")
    if overlap and window is None:
        raise ValueError("overlap needs a window")
    if window is not None and overlap >= window:
        raise ValueError(f"overlap must be smaller than the window ({overlap} >= {window})")
    check_strands(strands)


class _EncodedElsewhere:
    """The engine's job for rows whose IDs come from outside the engine: the
    engine cuts the records into rows and hands their bases over as text,
    the encoder turns them into IDs (without the interpreter lock, if it
    can), and the engine makes the IDs the job's parts."""

    def __init__(self, job, encode):
        self._job = job
        self._encode = encode
        self.carry = job.carry
        self.as_is = job.as_is
        self.pieces_per_chunk = job.pieces_per_chunk

    def run(self, block):
        rows, records, count, _, fault, missing, _ = self._job.run(block)
        ids, offsets = self._encode(rows.texts())
        parts, record_starts = rows.encoded(ids, offsets)
        return parts, records, count, len(ids), fault, missing, record_starts


FORMATS = ("parquet", "megatron")
SUFFIXES = {"parquet": (".parquet",), "megatron": (".bin", ".idx")}
INT32_MAX = (1 << 31) - 1


def check_output(format, shards, max_id):
    """ValueError unless the format and shards are ones the job takes, and the IDs fit the format."""
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(map(repr, FORMATS))}, not {format!r}")
    if shards is not None and (isinstance(shards, bool) or not isinstance(shards, int) or shards < 1):
        raise ValueError(f"shards must be an int of at least 1 or None, not {shards!r}")
    if format == "megatron" and max_id > INT32_MAX:
        raise ValueError(f"Megatron's files hold IDs as int32: the vocabulary's IDs go up to {max_id}")


def shard_name(j, shards):
    """The name of shard j of `shards`, without its suffix."""
    return f"part-{j:05d}-of-{shards:05d}"


class _Pair(Destination):
    """Megatron's PREFIX.bin and PREFIX.idx, each written as its partial
    file.  The .idx is renamed last, the old one taken away first: a .bin
    never stands beside an index of other sequences."""

    def __init__(self, prefix):
        if prefix in (None, "-"):
            raise ValueError("Megatron's files go beside each other: give their prefix")
        self.name = prefix = os.fspath(prefix)
        pairs = [partial_path(prefix + suffix) for suffix in SUFFIXES["megatron"]]
        self.path = tuple(partial or prefix + suffix for (partial, _), suffix in zip(pairs, SUFFIXES["megatron"]))
        self.finals = [final or prefix + suffix for (_, final), suffix in zip(pairs, SUFFIXES["megatron"])]
        self.partial = self.path[0] if pairs[0][0] and pairs[1][0] else None

    def publish(self):
        if self.partial is None:
            return  # written as they are (devices, named pipes)
        try:
            os.unlink(self.finals[1])
        except FileNotFoundError:
            pass
        os.replace(self.path[0], self.finals[0])
        os.replace(self.path[1], self.finals[1])


class _Folder(Destination):
    """A folder of shards, written as a hidden folder beside it and renamed
    once whole.  A folder already there is replaced only when it holds
    nothing but shards: anything else in it is the user's."""

    def __init__(self, folder, names):
        if folder in (None, "-"):
            raise ValueError("shards go to a folder: give its path")
        folder = os.fspath(folder)
        self.name = final = os.path.realpath(folder) if os.path.islink(folder) else folder
        if os.path.lexists(final):
            if not os.path.isdir(final):
                raise FileExistsError(errno.EEXIST, "is not a folder; shards go to a folder", final)
            if any(not _SHARD.fullmatch(entry) for entry in os.listdir(final)):
                raise FileExistsError(errno.EEXIST, "holds files other than shards; give a new folder", final)
        self.partial = self.path = hidden_partial(final)
        self.finals = [final]
        self._names = names

    def make(self):
        """The partial folder, emptied of a stopped run's shards."""
        os.makedirs(self.partial, exist_ok=True)
        for entry in os.listdir(self.partial):
            if _SHARD.fullmatch(entry) and entry not in self._names:
                os.unlink(os.path.join(self.partial, entry))

    def publish(self):
        final = self.finals[0]
        old = None
        if os.path.lexists(final):
            old = self.partial + ".old"
            if os.path.lexists(old):
                shutil.rmtree(old)
            os.rename(final, old)
        os.rename(self.partial, final)
        if old:
            shutil.rmtree(old)


_SHARD = re.compile(r"part-\d{5,}-of-\d{5,}\.(parquet|bin|idx)")


def write_dataset(rows, source, destination, *, window=None, overlap=0, strands="+", min_length=None, progress=False,
                  threads=None, format="parquet", shards=None):
    """Every record of source as rows of the dataset at destination (a
    Parquet file; Megatron's PREFIX.bin and PREFIX.idx; with shards, a
    folder of that many of either), their IDs as `rows` (a RowIds) makes
    them: tokenize_file's job."""
    check_rows(window, overlap, strands, min_length)  # before anything is opened
    check_output(format, shards, rows.max_id)
    both = strands == "both"
    megatron = format == "megatron"
    target = _engine.DatasetRows(max_id=rows.max_id, starts=window is not None or both, strands=both,
                                 megatron=megatron, shards=shards or 1)
    texts = rows.encode is not None

    def job(fastq):
        engine_job = _engine.Tokenization(fastq=fastq, rule=rows.rule, specials=rows.specials, texts=texts,
                                          window=window or 0, overlap=overlap, both_strands=both,
                                          min_length=min_length or 0, rows=target)
        return _EncodedElsewhere(engine_job, rows.encode) if texts else engine_job

    def one_file(path, behind):
        if megatron:
            return lambda: _MegatronFiles(path, target, behind)
        return lambda: _ParquetFile(path, target, behind)

    # One thread is one thread: Parquet is written on a thread of its own
    # only beside others.  Its pages are a few times smaller than Megatron's
    # IDs, and what waits is memory of the job's: a few blocks' worth.
    parquet_behind = checked_threads(threads) > 1

    def rows_to(paths):
        behind = None
        if megatron:
            behind = _Behind()
        elif parquet_behind:
            behind = _Behind(most=PARQUET_WAITING)
        return _Rows([one_file(path, behind) for path in paths], behind)

    if shards is None:
        if megatron:
            where = _Pair(destination)
        elif destination in (None, "-"):
            raise ValueError("Parquet goes to a file: give its path")
        else:
            where = Destination(destination)
        open_output = lambda path: rows_to([path])  # noqa: E731
    else:
        names = [shard_name(j, shards) + suffix for j in range(shards) for suffix in SUFFIXES[format]]
        where = _Folder(destination, names)

        def open_output(folder):
            where.make()

            def path(j):
                paths = tuple(os.path.join(folder, shard_name(j, shards) + suffix) for suffix in SUFFIXES[format])
                return paths if megatron else paths[0]

            return rows_to([path(j) for j in range(shards)])

    written = run_file_job(source, where, open_output, job, threads, progress)
    return FileTokenization(written.records, written.rows, written.ids)

"""The dataset job: FASTA or FASTQ (plain or gzip) in, a Parquet table out, one
row per record (or per window of a record, on one strand or both): its name
and its IDs.

The engine cuts the input into blocks of whole records, and on every core
turns each block into a Parquet page of names and one of IDs (bit-packed in
place, as indices into a dictionary of every ID, when the vocabulary is
small).  This thread writes the pages in input order, gathered into row
groups as the engine's layout says, and the footer last.  Where the IDs
come from is the caller's: a RowIds.
"""

import collections
import os

from .. import _engine
from .._files.input import InputError
from .._files.run import fault_error, run_file_job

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


class _ParquetRows:
    """Each block's pages as rows of the Parquet file, in input order.  The
    engine's layout owns the file's columns and metadata; this writes the
    bytes it hands out.  The file is closed with its footer after a failure
    too, so that it reads back with the rows written before it.  A row group
    is written whole or not at all: a write that fails (a full disk, a
    signal) cuts the file back to where the row group began."""

    # Some three times the bytes of the protein FASTA: beside gzip input,
    # blocks are tokenized on a pool of every thread while this one writes
    # (0.21 s against 0.26 s for 280,000 reads on two cores).
    writes_much = True

    def __init__(self, destination, layout):
        self._layout = layout
        # Unbuffered: the pages go to the file without a copy, and what is
        # on disk is known at every point, for cutting a failed row group off.
        self._file = open(destination, "wb", buffering=0)
        self._fd = self._file.fileno()
        self._position = 0
        self._footer_fits = True
        self.records = self.rows = self.ids = 0
        try:
            self._write(layout.magic)
        except BaseException:
            self._file.close()
            raise

    def deliver(self, result):
        pages, records, rows, count, fault, missing = result
        self._layout.add(pages)
        self.records += records
        self.rows += rows
        self.ids += count
        if self._layout.row_group_due:
            self._write_row_group()
        if fault:
            raise fault_error(fault, self.records + 1)
        if missing is not None:
            raise InputError(f"record {self.records + 1}: {missing}")

    def flush(self):
        """Nothing: a Parquet file is read from its footer, so a pause in the
        input gains nothing from a row group ended early (which only makes
        the file larger, a dictionary page each)."""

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
    can), and the engine writes the IDs as Parquet pages."""

    def __init__(self, job, encode):
        self._job = job
        self._encode = encode
        self.carry = job.carry
        self.as_is = job.as_is
        self.pieces_per_chunk = job.pieces_per_chunk

    def run(self, block):
        rows, records, count, _, fault, missing = self._job.run(block)
        ids, offsets = self._encode(rows.texts())
        return rows.pages(ids, offsets), records, count, len(ids), fault, missing


def write_dataset(rows, source, destination, *, window=None, overlap=0, strands="+", min_length=None, progress=False,
                  threads=None):
    """Every record of source as rows of the Parquet file destination, their
    IDs as `rows` (a RowIds) makes them: tokenize_file's job."""
    check_rows(window, overlap, strands, min_length)  # before anything is opened
    if destination in (None, "-"):
        raise ValueError("Parquet goes to a file: give its path")
    both = strands == "both"
    layout = _engine.ParquetLayout(max_id=rows.max_id, starts=window is not None or both, strands=both,
                                   **LAYOUT_OPTIONS)
    texts = rows.encode is not None

    def job(fastq):
        engine_job = _engine.Tokenization(fastq=fastq, rule=rows.rule, specials=rows.specials, texts=texts,
                                          window=window or 0, overlap=overlap, both_strands=both,
                                          min_length=min_length or 0, layout=layout)
        return _EncodedElsewhere(engine_job, rows.encode) if texts else engine_job

    written = run_file_job(source, destination, lambda path: _ParquetRows(path, layout), job, threads, progress)
    return FileTokenization(written.records, written.rows, written.ids)

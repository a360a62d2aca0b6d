"""The dataset job: FASTA or FASTQ (plain or gzip) in, a Parquet table out, one
row per record: its name and the IDs of its k-mer windows.

The engine cuts the input into blocks of whole records, and on every core
turns each block into a Parquet page of names and one of IDs (bit-packed in
place, as indices into a dictionary of every ID, when the vocabulary is
small).  This thread writes
the pages in input order, gathered into row groups, and the footer last.
"""

import collections
import os

from ._input import InputError
from ._job import fault_error, run_file_job
from ._tokens import Vocabulary, _vocabulary, check_windows

# IDs gathered before a row group is written: 2 Mi of them (8 MiB, some
# 14,000 reads of 150 bases), held until then as the blocks' own pages.
ROW_GROUP_IDS = 2 << 20
# ... or bytes of pages, whichever comes first: records with few IDs (reads
# shorter than k) still make names, and memory stays flat however many there are.
ROW_GROUP_BYTES = 16 << 20
MAGIC = b"PAR1"

FileTokenization = collections.namedtuple("FileTokenization", "records windows")
FileTokenization.__doc__ = "What tokenize_file did: rows written (one per record), and IDs written."


def write_all(fd, data):
    """All of data to the file descriptor (a write may take only part of it)."""
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view):]


class _ParquetRows:
    """Each block's pages as rows of the Parquet file, in input order.  The
    file is closed with its footer after a failure too, so that it reads
    back with the rows written before it.  A row group is written whole or
    not at all: a write that fails (a full disk, a signal) cuts the file
    back to where the row group began."""

    # Some three times the bytes of the protein FASTA: beside gzip input,
    # blocks are tokenized on a pool of every thread while this one writes
    # (0.21 s against 0.26 s for 280,000 reads on two cores).
    writes_much = True

    def __init__(self, destination, vocabulary):
        from . import _engine

        self._footer = _engine.parquet_footer
        self._dictionary = _engine.parquet_dictionary_page(vocabulary) or b""
        # Unbuffered: the pages go to the file without a copy, and what is
        # on disk is known at every point, for cutting a failed row group off.
        self._file = open(destination, "wb", buffering=0)
        self._fd = self._file.fileno()
        self._position = 0
        self._pending, self._pending_ids, self._pending_bytes = [], 0, 0
        self._row_groups = []
        self.records = self.windows = 0
        try:
            self._write(MAGIC)
        except BaseException:
            self._file.close()
            raise

    def deliver(self, result):
        names, ids_head, ids, records, count, levels, fault, missing = result
        if records:
            self._pending.append((names, ids_head, ids, records, levels))
            self._pending_ids += count
            self._pending_bytes += len(names) + len(ids_head) + len(ids)
            self.records += records
            self.windows += count
            if self._pending_ids >= ROW_GROUP_IDS or self._pending_bytes >= ROW_GROUP_BYTES:
                self._write_row_group()
        if fault:
            raise fault_error(fault, self.records + 1)
        if missing is not None:
            raise InputError(f"record {self.records + 1}: the window at {missing} is not in the vocabulary, "
                             "which has no unknown token")

    def flush(self):
        """Nothing: a Parquet file is read from its footer, so a pause in the
        input gains nothing from a row group ended early (which only makes
        the file larger, a dictionary page each)."""

    def _write(self, data):
        write_all(self._fd, data)
        self._position += len(data)

    def _write_row_group(self):
        """What has been gathered, as a row group: the names' pages, then the IDs'."""
        pending, self._pending, self._pending_ids, self._pending_bytes = self._pending, [], 0, 0
        if not pending:
            return
        start = names_at = self._position
        try:
            for names, *_ in pending:
                self._write(names)
            ids_at = self._position
            self._write(self._dictionary)
            for _, ids_head, ids, _, _ in pending:
                self._write(ids_head)
                self._write(ids)
        except BaseException:
            self._cut_back(start)
            raise
        rows = sum(p[3] for p in pending)
        levels = sum(p[4] for p in pending)
        self._row_groups.append((rows, names_at, ids_at - names_at, ids_at, self._position - ids_at, levels,
                                 len(self._dictionary)))

    def _cut_back(self, position):
        """The file as it was at `position` (a failed row group cut off), if it can be."""
        try:
            os.ftruncate(self._fd, position)
            os.lseek(self._fd, position, os.SEEK_SET)
            self._position = position
        except OSError:
            self._row_groups = None  # the footer would point at what is not there

    def close(self):
        try:
            self._write_row_group()
        finally:
            try:
                if self._row_groups is not None:
                    self._write(self._footer(self._row_groups))
            finally:
                self._file.close()


def tokenize_file(source, destination, k, vocab=None, *, stride=1, as_is=False, progress=False, threads=None):
    """Every record of a FASTA or FASTQ file as a row of a Parquet file: name
    (string: its header up to the first space or tab) and input_ids
    (list<int32>: kmer_ids of its sequence).

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes.  destination: the Parquet file to
    write; it may not be the input.  vocab: a Vocabulary (default: the
    built-in Vocabulary.kmers(k)).  Sequences are read as translate_file
    reads them (lines joined; lower case as upper case, U as T, spaces and
    tabs dropped) unless as_is.  The table's schema: name string not null,
    input_ids list<element: int32 not null> not null; IDs bit-packed (13 bits
    each for the built-in set at k = 6), nothing else compressed.

    Bad input raises InputError, whose message names the input; the file
    then holds the records before the fault, and reads back.
    """
    from . import _engine

    check_windows(k, stride)  # before anything is opened
    if vocab is None:
        vocab = Vocabulary.kmers(k)
    native = _vocabulary(vocab)
    if destination in (None, "-"):
        raise ValueError("Parquet goes to a file: give its path")

    def job(fastq):
        return _engine.Tokenization(fastq=fastq, k=k, stride=stride, as_is=as_is, vocabulary=native).run

    rows = run_file_job(source, destination, lambda: _ParquetRows(destination, native), job, threads, progress)
    return FileTokenization(rows.records, rows.windows)

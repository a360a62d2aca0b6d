"""The dataset job: FASTA or FASTQ (plain or gzip) in, a Parquet table out, one
row per record (or per window of a record, on one strand or both): its name
and the IDs of its k-mer windows.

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
from ._tokens import _vocabulary, check_strands, check_windows

# IDs gathered before a row group is written: 2 Mi of them (8 MiB, some
# 14,000 reads of 150 bases), held until then as the blocks' own pages.
ROW_GROUP_IDS = 2 << 20
# ... or bytes of pages, whichever comes first: records with few IDs (reads
# shorter than k) still make names, and memory stays flat however many there are.
ROW_GROUP_BYTES = 16 << 20
MAGIC = b"PAR1"

FileTokenization = collections.namedtuple("FileTokenization", "records windows")
FileTokenization.__doc__ = ("What tokenize_file did: rows written (one per record, or per window and strand), and "
                            "IDs written.")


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
        self.records = self.rows = self.windows = 0
        try:
            self._write(MAGIC)
        except BaseException:
            self._file.close()
            raise

    def deliver(self, result):
        pages, records, rows, count, fault, missing = result
        self._layout.add(pages)
        self.records += records
        self.rows += rows
        self.windows += count
        if self._layout.pending_ids >= ROW_GROUP_IDS or self._layout.pending_bytes >= ROW_GROUP_BYTES:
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


def tokenize_file(source, destination, k=None, vocab=None, *, tokenizer=None, add_special_tokens=False, stride=1,
                  as_is=False, window=None, overlap=0, strands="+", min_length=None, progress=False, threads=None):
    """Every record of a FASTA or FASTQ file as rows of a Parquet file: name
    (string: its header up to the first space or tab) and input_ids
    (list<int32>: the IDs of its sequence).

    The IDs are tokenizer's (a Tokenizer: any family's rule, loaded by
    Tokenizer.from_file), or overlapping k-mers over vocab (a Vocabulary;
    default: the built-in Vocabulary.kmers(k)), every stride-th of them;
    give one or the other.  add_special_tokens: each row between the
    family's special tokens.

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes.  destination: the Parquet file to
    write; it may not be the input.  Sequences are read as translate_file
    reads them (lines joined; lower case as upper case, U as T, spaces and
    tabs dropped) unless as_is (the tokenizer's own, with one).

    A record is one row, unless window is given: then each record is cut
    into windows of `window` bases starting every window - overlap bases
    (0, window - overlap, ...; the last is the first that reaches the
    record's end and holds what remains; a record of window bases or fewer
    is one window), each a row tokenized on its own, with a start column
    (int64, 0-based in the record).  strands="both" writes after each row
    the row of its reverse complement (IUPAC codes complemented), with a
    strand column ("+" or "-"; start stays the forward position).
    min_length: rows of fewer bases are not written.

    The schema: name string, [start int64,] [strand string,] input_ids
    list<element: int32>, every field not null; IDs bit-packed (13 bits each
    for the built-in set at k = 6), nothing else compressed.

    Bad input raises InputError, whose message names the input; the file
    then holds the records before the fault, and reads back.
    """
    from ._tokenizer import Tokenizer

    if tokenizer is None:
        if k is None:
            raise ValueError("give k (and a vocab), or a tokenizer")
        check_windows(k, stride)  # before anything is opened
        if vocab is not None:
            _vocabulary(vocab)
        tokenizer = Tokenizer("overlapping", vocab, k, stride=stride, as_is=as_is)
    elif k is not None or vocab is not None or stride != 1 or as_is:
        raise ValueError("k, vocab, stride and as_is are the tokenizer's own: give them to it")
    elif not isinstance(tokenizer, Tokenizer):
        raise TypeError(f"tokenizer must be a Tokenizer, not {type(tokenizer).__name__}")
    return write_dataset(tokenizer, source, destination, add_special_tokens=add_special_tokens, window=window,
                         overlap=overlap, strands=strands, min_length=min_length, progress=progress,
                         threads=threads)


class _LibraryJob:
    """The engine's job for rows whose IDs come from the tokenizers library:
    the engine cuts the records into rows and hands their bases over as text,
    the library encodes them (on its own threads, without the interpreter
    lock), and the engine writes the IDs as Parquet pages."""

    def __init__(self, job, tokenizer, specials):
        self._job = job
        self._tokenizer = tokenizer
        self._specials = specials
        self.carry = job.carry
        self.as_is = job.as_is
        self.pieces_per_chunk = job.pieces_per_chunk

    def run(self, block):
        rows, records, count, _, fault, missing = self._job.run(block)
        ids, offsets = self._tokenizer.library_ids(rows.texts(), self._specials)
        return rows.pages(ids, offsets), records, count, len(ids), fault, missing


def write_dataset(tokenizer, source, destination, *, add_special_tokens, window, overlap, strands, min_length,
                  progress, threads):
    """tokenize_file with a Tokenizer."""
    from . import _engine

    check_rows(window, overlap, strands, min_length)  # before anything is opened
    specials = bool(add_special_tokens)
    library = tokenizer._library is not None
    rule = None if library else tokenizer._rule(specials)
    if library:
        rule = _engine.TokenRule(scheme="bytes", k=1, stride=1, as_is=tokenizer.as_is, vocabulary=None, prefix=[],
                                 suffix=[])
    if destination in (None, "-"):
        raise ValueError("Parquet goes to a file: give its path")
    both = strands == "both"
    layout = _engine.ParquetLayout(max_id=max(tokenizer.vocab_size - 1, 0), starts=window is not None or both,
                                   strands=both)

    def job(fastq):
        engine_job = _engine.Tokenization(fastq=fastq, rule=rule, specials=specials, texts=library,
                                          window=window or 0, overlap=overlap, both_strands=both,
                                          min_length=min_length or 0, layout=layout)
        return _LibraryJob(engine_job, tokenizer, specials) if library else engine_job

    rows = run_file_job(source, destination, lambda: _ParquetRows(destination, layout), job, threads, progress)
    return FileTokenization(rows.rows, rows.windows)

"""The dataset job: FASTA or FASTQ (plain or gzip) in, a Parquet table out, one
row per record: its name and the IDs of its k-mer windows.

The engine cuts the input into blocks of whole records and turns each into
Arrow columns (names, IDs and their offsets) on every core; pyarrow takes
those buffers as they are and writes them in row groups, in input order.
"""

import collections

from ._input import InputError
from ._job import fault_error, run_file_job
from ._tokens import Vocabulary, _vocabulary

# IDs gathered before a row group is written: 2 Mi of them (8 MiB, some
# 14,000 reads of 150 bases).  Larger groups read no faster in a training
# loader and cost memory: the writer held 180 MiB at 8 Mi, 150 MiB at 2 Mi,
# of which pyarrow and numpy take 65 MiB by being imported.
ROW_GROUP_IDS = 2 << 20

FileTokenization = collections.namedtuple("FileTokenization", "records windows")
FileTokenization.__doc__ = "What tokenize_file did: rows written (one per record), and IDs written."


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise ImportError('writing Parquet needs pyarrow: pip install "tavrin[parquet]"') from None
    return pyarrow, pyarrow.parquet


class _ParquetRows:
    """Each block's columns as rows of the Parquet file, in input order."""

    def __init__(self, destination):
        pa, pq = _pyarrow()
        self._pa = pa
        self.schema = pa.schema([pa.field("name", pa.string()), pa.field("input_ids", pa.list_(pa.int32()))])
        self._writer = pq.ParquetWriter(destination, self.schema, compression="snappy")
        self._pending, self._pending_ids = [], 0
        self.records = self.windows = 0

    def _names(self, count, names, offsets):
        pa = self._pa
        column = pa.Array.from_buffers(pa.string(), count, [None, pa.py_buffer(offsets), pa.py_buffer(names)])
        try:
            column.validate(full=True)
        except pa.ArrowInvalid:  # a name that is not UTF-8: its bytes replaced
            o = memoryview(offsets).cast("i")
            raw = bytes(names)
            column = pa.array([raw[o[i]:o[i + 1]].decode(errors="replace") for i in range(count)], pa.string())
        return column

    def deliver(self, result):
        names, name_offsets, ids, id_offsets, records, bases, fault, missing = result
        if records:
            pa = self._pa
            count = len(ids) // 4
            values = pa.Array.from_buffers(pa.int32(), count, [None, pa.py_buffer(ids)])
            lists = pa.ListArray.from_arrays(
                pa.Array.from_buffers(pa.int32(), records + 1, [None, pa.py_buffer(id_offsets)]), values)
            self._pending.append(pa.record_batch([self._names(records, names, name_offsets), lists],
                                                 schema=self.schema))
            self._pending_ids += count
            self.records += records
            self.windows += count
            if self._pending_ids >= ROW_GROUP_IDS:
                self.flush()
        if fault:
            raise fault_error(fault, self.records + 1)
        if missing is not None:
            raise InputError(f"record {self.records + 1}: the window at {missing} is not in the vocabulary, "
                             "which has no unknown token")

    def flush(self):
        """What has been gathered, written as a row group."""
        if self._pending:
            table = self._pa.Table.from_batches(self._pending, self.schema)
            self._pending, self._pending_ids = [], 0
            self._writer.write_table(table, row_group_size=table.num_rows)

    def close(self):
        try:
            self.flush()
        finally:
            self._writer.close()  # the footer: the file reads back with what was written


def tokenize_file(source, destination, k, vocab=None, *, stride=1, as_is=False, progress=False, threads=None):
    """Every record of a FASTA or FASTQ file as a row of a Parquet file: name
    (string: its header up to the first space or tab) and input_ids
    (list<int32>: kmer_ids of its sequence).

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes.  destination: the Parquet file to
    write; it may not be the input.  vocab: a Vocabulary (default: the
    built-in Vocabulary.kmers(k)).  Sequences are read as translate_file
    reads them (lines joined; lower case as upper case, U as T, spaces and
    tabs dropped) unless as_is.  Needs pyarrow (the "parquet" extra).

    Bad input raises InputError, whose message names the input; the file
    then holds the records before the fault, and reads back.
    """
    from . import _engine

    _engine.check_windows(k, stride)  # before anything is opened
    if vocab is None:
        vocab = Vocabulary.kmers(k)
    native = _vocabulary(vocab)
    if destination in (None, "-"):
        raise ValueError("Parquet goes to a file: give its path")
    _pyarrow()

    def job(fastq):
        return _engine.Tokenization(fastq=fastq, k=k, stride=stride, as_is=as_is, vocabulary=native).run

    rows = run_file_job(source, destination, lambda: _ParquetRows(destination), job, threads, progress)
    return FileTokenization(rows.records, rows.windows)

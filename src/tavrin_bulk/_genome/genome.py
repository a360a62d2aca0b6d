"""A FASTA genome read at random: plain or BGZF, through samtools' indexes.

The reading is the engine's (a pread a read, without the interpreter lock,
so one Genome serves many threads); here are the indexes' files and the
checks of names and coordinates.
"""

import contextlib
import os
import tempfile
import warnings

from .. import _engine
from .._files.input import InputError, engine_faults

# The most inflated BGZF data a Genome keeps: 128 blocks.
CACHE_BYTES = 8 << 20
# Threads that read a batch of regions.
READ_THREADS = min(os.cpu_count() or 1, 4)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _write_beside(path, data):
    """data written to path under a temporary name, then renamed onto it, so
    that a reader (another worker opening the same genome) never sees half an
    index.  False when the folder is not writable."""
    folder, name = os.path.split(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".partial")
    except OSError:
        return False
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    return True


def _fai_records(text):
    """A .fai's records as (name, length, offset, bases a line, bytes a line) tuples."""
    fields = [line.split(b"\t") for line in text.splitlines() if line.strip()]
    return [(f[0], *map(int, f[1:5])) for f in fields]


def check_strand(strand):
    if strand not in ("+", "-"):
        raise ValueError(f'strand must be "+" or "-", not {strand!r}')
    return strand == "-"


class Genome:
    """A FASTA genome, plain or BGZF-compressed (as bgzip writes it), read at random.

    Its indexes are PATH.fai and, for BGZF, PATH.gzi, in samtools' formats
    (fai= and gzi= put them elsewhere, as pysam's filepath_index does).
    Missing ones are made in one pass and written there, as samtools faidx
    writes them (kept in memory where they cannot be written, which a
    warning says once).  Reads release the interpreter lock and share no file
    position: one Genome serves many threads.  It pickles by its path and
    opens again where it is unpickled (a data loader's workers).
    """

    def __init__(self, path, *, fai=None, gzi=None, cache_bytes=CACHE_BYTES):
        self.path = os.fspath(path)
        self._cache_bytes = int(cache_bytes)
        self.fai_path = os.fspath(fai) if fai is not None else self.path + ".fai"
        self.gzi_path = os.fspath(gzi) if gzi is not None else self.path + ".gzi"
        with engine_faults():
            self._file = file = _engine.GenomeFile(self.path, self._cache_bytes)
            fai_path, gzi_path = self.fai_path, self.gzi_path
            fai_text = _read(fai_path)
            gzi_bytes = _read(gzi_path) if file.bgzf else None
            if fai_text is not None and (gzi_bytes is not None or not file.bgzf):
                file.use_index(fai_text, fai_path, gzi_bytes, gzi_path)
                self.index_written = False
            else:
                built_fai, built_gzi = file.build_index()
                if fai_text is not None:
                    # The .fai beside a file made again: one of another file is refused before anything
                    # is written (the next open would take it with the new .gzi).
                    file.use_index(fai_text, fai_path, built_gzi, gzi_path)
                    if _fai_records(fai_text) != _fai_records(built_fai):
                        raise InputError(f"{fai_path}: the index (.fai) does not fit this file: it is not "
                                         f"{self.path}'s (made again, its records differ); remove it")
                written = True
                if fai_text is None:
                    written = _write_beside(fai_path, built_fai)
                if built_gzi is not None and gzi_bytes is None:
                    written = _write_beside(gzi_path, built_gzi) and written
                self.index_written = written
                if not written:
                    _unwritable(self.path, fai_path)
        records = file.records()
        self.names = [name for name, _ in records]
        self.lengths = dict(records)
        self._record = {name: j for j, name in enumerate(self.names)}

    @property
    def bgzf(self):
        return self._file.bgzf

    def __len__(self):
        return len(self.names)

    def __contains__(self, name):
        return name in self._record

    def __iter__(self):
        return iter(self.names)

    def __repr__(self):
        kind = "BGZF" if self.bgzf else "plain"
        return f"<Genome {self.path!r}: {len(self)} records, {sum(self.lengths.values())} bases, {kind}>"

    def __reduce__(self):
        return (_reopened, (self.path, self._cache_bytes, self.fai_path, self.gzi_path))

    def record(self, name):
        """The record's place in the file (KeyError for a name it lacks)."""
        try:
            return self._record[name]
        except (KeyError, TypeError):
            raise KeyError(f"{name!r} is not a record of {self.path}") from None

    def fetch(self, name, start=0, end=None, strand="+"):
        """Bases [start, end) of record `name` as bytes (0-based, end
        excluded, clipped to the record; end None: to its end), as stored
        (soft-masking kept); strand "-": their reverse complement."""
        # The checks inline: a read of a kilobase costs a few microseconds.
        try:
            record = self._record[name]
        except (KeyError, TypeError):
            raise KeyError(f"{name!r} is not a record of {self.path}") from None
        if end is None:
            end = self.lengths[name]
        if start is None or start < 0 or start > end:
            start, end = check_region(start, end)
        minus = strand == "-"
        if not minus and strand != "+":
            check_strand(strand)
        try:  # engine_faults() inline: a context manager would cost more than the read
            return self._file.fetch(record, start, end, minus)
        except _engine.InputFault as e:
            raise InputError(str(e)) from None

    def regions(self, names, starts, ends, strands=None):
        """(records, starts, ends, minus): regions as arrays, checked, each
        record by its place in the file.  names: record names (or their
        places, as a numpy array of integers); starts and ends: 0-based, end
        excluded, clipped to the record; strands: "+", "-" or "." (or
        booleans, True for "-"; None: all "+"); all of one length."""
        import numpy

        if isinstance(names, numpy.ndarray) and names.dtype.kind in "iu":
            records = names.astype(numpy.int64, copy=False).reshape(-1)
            outside = numpy.flatnonzero((records < 0) | (records >= len(self.names)))
            if len(outside):
                raise KeyError(f"{int(records[outside[0]])} is not a record of {self.path}")
        else:
            names = list(names)
            records = numpy.fromiter((self.record(name) for name in names), dtype=numpy.int64, count=len(names))
        starts = numpy.asarray(starts, dtype=numpy.int64).reshape(-1)
        ends = numpy.asarray(ends, dtype=numpy.int64).reshape(-1)
        if strands is None:
            minus = numpy.zeros(len(records), dtype=numpy.uint8)
        elif isinstance(strands, numpy.ndarray) and strands.dtype == bool:
            minus = strands.astype(numpy.uint8)
        else:
            minus = numpy.fromiter((check_strand("+" if s == "." else s) for s in strands), dtype=numpy.uint8)
        if not len(records) == len(starts) == len(ends) == len(minus):
            raise ValueError(f"names, starts, ends and strands differ in length ({len(records)}, {len(starts)}, "
                             f"{len(ends)}, {len(minus)})")
        bad = numpy.flatnonzero((starts < 0) | (starts > ends))
        if len(bad):
            j = int(bad[0])
            check_region(int(starts[j]), int(ends[j]), f"region {j}: ")
        return records, starts, ends, minus

    def region_set(self, names, starts, ends, strands=None):
        """The regions, as regions() takes and checks them, in the form the
        engine reads them: for Tokenizer.encode_regions and fetch_regions,
        which read them in one call without the interpreter lock."""
        return _engine.Regions(self._file, *self.regions(names, starts, ends, strands))

    def fetch_edited(self, names, starts, ends, positions, ref_lengths, alts, strands=None):
        """Each region's bases with an allele put in, as a list of bytes:
        the bases before positions[j], then alts[j] (bytes), then the bases
        from positions[j] + ref_lengths[j] on, cut to the region's length
        (shorter where the record ends first), reverse-complemented on "-";
        the regions as regions() takes them, each edit inside its region."""
        import numpy

        regions = self.region_set(names, starts, ends, strands)
        positions = numpy.asarray(positions, dtype=numpy.int64).reshape(-1)
        ref_lengths = numpy.asarray(ref_lengths, dtype=numpy.int64).reshape(-1)
        with engine_faults():
            return regions.fetch_edited(positions, ref_lengths, list(alts), READ_THREADS)

    def fetch_regions(self, names, starts, ends, strands=None):
        """Each region's bases as fetch gives them, as a list of bytes, the
        regions as regions() takes them: read in one call on the engine."""
        regions = self.region_set(names, starts, ends, strands)
        with engine_faults():
            return regions.fetch(READ_THREADS)


def check_region(start, end, where=""):
    start = 0 if start is None else int(start)
    if start < 0:
        raise ValueError(f"{where}start {start} is negative")
    if end is not None:
        end = int(end)
        if start > end:
            raise ValueError(f"{where}start {start} is after end {end}")
    return start, end


def _reopened(path, cache_bytes, fai=None, gzi=None):
    return Genome(path, fai=fai, gzi=gzi, cache_bytes=cache_bytes)


_SAID = set()


def _unwritable(path, index):
    """Said once a process for each genome: its index is made again in every process that opens it."""
    if path in _SAID:
        return
    _SAID.add(path)
    warnings.warn(f"{path}: its index cannot be written to {index}, so every process that opens the genome makes "
                  "it again; give Genome(..., fai=..., gzi=...) paths in a folder that can be written",
                  IndexNotWritten, stacklevel=3)


class IndexNotWritten(UserWarning):
    """A genome's index could not be written where it was looked for."""

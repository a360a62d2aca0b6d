"""FASTA or FASTQ (plain or gzip) in, protein FASTA (plain or gzip) out, streamed.

The input is read in chunks of 256 KiB, and each chunk's proteins are written
before the next is read: memory stays flat however long the file is (a single
record longer than a chunk is held whole).  For gzip input a second thread
inflates the next chunks while this one parses and translates.
"""

import collections
import gzip
import io
import os
import queue
import sys
import threading
import zlib

import tavrin

CHUNK = 256 << 10  # bytes of (decompressed) input per step: small enough to stay in cache
GZIP_MAGIC = b"\x1f\x8b"

try:  # faster inflate and deflate, the same interface as gzip
    from isal import igzip as gzip_module
    from isal import igzip_threaded
    from isal.igzip_lib import IsalError

    _INFLATE_ERRORS = (IsalError,)
except ImportError:
    gzip_module = gzip

    _INFLATE_ERRORS = ()

# Levels of gzip output, measured on 22 MB of protein FASTA: isal's 1 gives
# 0.451 of the size at 165 MB/s, as small as its 2 (153 MB/s) and 3 (95 MB/s);
# its 0 barely compresses (0.73).  zlib's 1 gives 0.482 at 34 MB/s, its
# default 6 only 0.466 at 14 MB/s.  isal deflates in a thread of its own.
ISAL_LEVEL = 1
ZLIB_LEVEL = 1

# A stream cut short, a bad header, bad deflate data.
GZIP_ERRORS = (EOFError, gzip.BadGzipFile, zlib.error, *_INFLATE_ERRORS)


def gzip_fault(error):
    return f"gzip stream is truncated or corrupt ({error})"


class InputError(ValueError):
    """Bad input: reported as one line, after what was good has been written."""


# --- input -----------------------------------------------------------------------


class Prefixed(io.RawIOBase):
    """A stream that first gives back bytes already taken from it (the magic)."""

    def __init__(self, prefix, stream):
        self.prefix, self.stream = prefix, stream

    def readable(self):
        return True

    def readinto(self, buf):
        if self.prefix:
            n = min(len(buf), len(self.prefix))
            buf[:n], self.prefix = self.prefix[:n], self.prefix[n:]
            return n
        data = self.stream.read1(len(buf))
        buf[: len(data)] = data
        return len(data)


class Source:
    """Decompressed bytes of the input, a chunk at a time."""

    def __init__(self, raw):
        self.raw = raw
        if raw.seekable():  # a file: look at the magic, then start again
            start = raw.tell()
            magic = raw.read(2)
            raw.seek(start)
            stream = raw
        else:  # a pipe: what was read for the magic is given back first
            magic = raw.read(2)
            stream = io.BufferedReader(Prefixed(magic, raw), CHUNK)
        self.gzip = magic == GZIP_MAGIC
        self.stream = gzip_module.GzipFile(fileobj=stream) if self.gzip else stream
        self._read = getattr(self.stream, "read1", self.stream.read)
        self.fault = None
        self.consumed = 0
        self._first = b""

    def close(self):
        if self.stream is not self.raw:
            self.stream.close()

    def first_byte(self):
        data = self._read(CHUNK)
        self._first = data
        return data[:1]

    def read(self):
        """(chunk, fault, position): the next chunk, b"" at the end, what was decoded
        before a gzip fault given first with the fault's message; position is
        the raw (for gzip, compressed) bytes read so far, for progress."""
        parts, size = [], 0
        if self._first:
            parts.append(self._first)
            size, self._first = len(self._first), b""
        try:
            while size < CHUNK:
                # Small steps: a gzip fault loses only the one it happens in.
                data = self._read(CHUNK - size)
                if not data:
                    break
                parts.append(data)
                size += len(data)
        except GZIP_ERRORS as e:
            self.fault = gzip_fault(e)
        self.consumed += size
        return b"".join(parts), self.fault, self.position()

    def position(self):
        try:
            return self.raw.tell()
        except (OSError, ValueError):
            return self.consumed


class Prefetch:
    """Source.read run ahead in a second thread, a few chunks at most.

    Inflating gzip (isal's or zlib's) releases the interpreter lock, so it
    overlaps the parsing and translating of the chunk before.  For plain input
    the handing over between threads costs more than the read it would hide.
    """

    DEPTH = 4

    def __init__(self, source):
        self._source = source
        self._queue = queue.Queue(self.DEPTH)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tavrin-files reader", daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while not self._stop.is_set():
                item = self._source.read()
                self._put(item)
                if not item[0] or item[1]:
                    return
        except BaseException as e:  # an OSError of the input: raised where the chunk is wanted
            self._put(e)

    def _put(self, item):
        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return
            except queue.Full:
                pass

    def read(self):
        item = self._queue.get()
        if isinstance(item, BaseException):
            raise item
        return item

    def close(self):
        """Stop reading ahead; the thread ends after the read it is in (a pipe may
        keep it waiting: it is a daemon, and dies with the process)."""
        self._stop.set()
        self._thread.join(timeout=1)


def chunks(reader, progress):
    """(data, last, fault) for each chunk, with CRLF line ends made LF."""
    held_cr = b""
    while True:
        data, fault, position = reader.read()
        eof = not data
        progress(position)
        data, held_cr = held_cr + data, b""
        # A \r at the end of a chunk may be the first half of a \r\n.
        if data.endswith(b"\r") and not eof and fault is None:
            data, held_cr = data[:-1], b"\r"
        if b"\r" in data:
            data = data.replace(b"\r\n", b"\n")
        last = eof or fault is not None
        yield data, last, fault
        if last:
            return


# --- records ----------------------------------------------------------------------
#
# Records come out in batches of two lists: header lines (with their leading
# '>') and sequences.  Headers are decoded as Latin-1, one character per byte,
# so that they go back out as the very bytes they were.  Where a whole chunk is
# decoded that way (reads, one line per sequence: splitting and joining then
# run as single string operations), a sequence goes to tavrin as that str when
# the chunk is ASCII (its UTF-8 form is the same bytes), else as bytes.


# How sequence letters reach tavrin, as (table, bytes to delete) for
# bytes.translate.  By default as the other tools read them: lower-case bases
# as upper case (soft-masked repeats), U and u as T (RNA), and spaces and tabs
# inside a sequence line dropped rather than shifting the frame.  Other letters
# keep their case: tavrin reads every byte but A, C, G and T as X either way.
# AS_IS hands the bytes over unchanged.  Headers are never touched.
BASES = (bytes(range(256)).translate(bytes.maketrans(b"acgtuU", b"ACGTTT")), b" \t")
AS_IS = (None, b"")
# What BASES changes; a search for each is far quicker than a translate, and
# most sequences hold none of them.
_CHANGED = tuple(bytes([b]) for b in b"acgtuU \t")
_CHANGED_TEXT = tuple(c.decode("latin-1") for c in _CHANGED)


def _needs_change(seq, needles):
    return any(n in seq for n in needles)


def _normal_lines(seqs, letters):
    """The sequences (Latin-1 str) with their letters normalised, all at once."""
    table, dropped = letters
    if table is None or not seqs:
        return seqs
    joined = "\n".join(seqs)
    if not _needs_change(joined, _CHANGED_TEXT):
        return seqs
    return joined.encode("latin-1").translate(table, dropped).decode("latin-1").split("\n")


def _batch(ascii, heads, seqs):
    return heads, (seqs if ascii else [s.encode("latin-1") for s in seqs])


def _starts_all(lines, mark):
    """Whether every line starts with mark: the smallest and largest do, so all between do."""
    return not lines or min(lines)[:1] == mark == max(lines)[:1]


def _starts_none(lines, mark):
    """Whether no line starts with mark; a quick look first, as sequence letters sort above '>'."""
    return not lines or min(lines)[:1] > mark or mark not in {line[:1] for line in lines}


def fasta_batch(block, letters):
    """Headers and sequences of a block of whole FASTA records."""
    # Reads come one sequence line per record: split once into lines, if the
    # first record says so and the lines bear it out.
    header_end = block.find(b"\n")
    seq_end = block.find(b"\n", header_end + 1)
    if header_end >= 0 and (seq_end < 0 or block.startswith(b">", seq_end + 1) or seq_end + 1 == len(block)):
        lines = block.decode("latin-1").split("\n")
        if lines[-1] == "":
            lines.pop()
        heads, seqs = lines[0::2], lines[1::2]
        if len(heads) == len(seqs) and _starts_all(heads, ">") and _starts_none(seqs, ">"):
            return _batch(block.isascii(), heads, _normal_lines(seqs, letters))
    # Otherwise record by record, in bytes (whose replace is the quicker).
    heads, seqs = [], []
    for rec in block[1:].split(b"\n>"):
        header, _, seq = rec.partition(b"\n")
        heads.append(">" + header.decode("latin-1"))
        seqs.append(seq)
    table, dropped = letters
    # One look at the whole block: a look per record costs more than the search.
    if table is not None and _needs_change(b"".join(seqs), _CHANGED):
        dropped += b"\n"
        return heads, [seq.translate(table, dropped) for seq in seqs]
    return heads, [seq.replace(b"\n", b"") for seq in seqs]


def fasta_records(reader, progress, letters):
    """Batches of whole records, chunk by chunk."""
    pending = []  # the start of a record that may go on in the next chunk
    for data, last, fault in chunks(reader, progress):
        if last and not fault:
            cut = len(data)
        else:
            # Cut before the last record start in this chunk.
            cut = data.rfind(b"\n>") + 1
            if cut == 0:
                if fault:
                    raise InputError(fault)
                pending.append(data)  # no record ends here: a long one, held whole
                continue
        block = b"".join([*pending, data[:cut]])
        pending = [data[cut:]]
        if block:
            yield fasta_batch(block, letters)
        if fault:
            # The record that the fault cut off is not written.
            raise InputError(fault)
        if last:
            return


def fastq_records(reader, progress, letters):
    """Batches of whole four-line records, chunk by chunk."""
    carry = b""
    number = 0  # records yielded so far
    for data, last, fault in chunks(reader, progress):
        buf = carry + data if carry else data
        lines = buf.decode("latin-1").split("\n")
        if last and not fault and lines[-1]:
            lines.append("")  # a last line without its line break is whole
        # Whole records only; the rest (the last line is unfinished) waits.
        complete = (len(lines) - 1) // 4 * 4
        carry = "\n".join(lines[complete:]).encode("latin-1")
        heads, seqs, pluses, quals = (lines[i:complete:4] for i in range(4))
        bad = _first_bad_fastq(heads, seqs, pluses, quals)
        good = len(heads) if bad is None else bad
        if good:
            # '@' becomes '>' at the start of each header, nowhere else.
            joined = "\n".join(heads[:good])
            heads_out = (">" + joined[1:].replace("\n@", "\n>")).split("\n")
            yield _batch(buf.isascii(), heads_out, _normal_lines(seqs[:good], letters))
        if bad is not None:
            raise InputError(f"FASTQ record {number + bad + 1} is malformed or cut short")
        number += good
        if fault:
            raise InputError(fault)
        if last:
            if carry.strip(b"\n"):
                raise InputError(f"FASTQ record {number + 1} is cut short")
            return


def _first_bad_fastq(heads, seqs, pluses, quals):
    """Index of the first record that is not @header, sequence, +, quality of its length."""
    if _starts_all(heads, "@") and _starts_all(pluses, "+") and list(map(len, seqs)) == list(map(len, quals)):
        return None
    for i, (h, s, p, q) in enumerate(zip(heads, seqs, pluses, quals)):
        if h[:1] != "@" or p[:1] != "+" or len(s) != len(q):
            return i
    return None


# --- output -----------------------------------------------------------------------


def protein_function(bidi, reduce):
    translate = tavrin.translate_bidi if bidi else tavrin.translate_linear
    if not reduce:
        return translate
    return lambda seq: tavrin.aa_to_reduced(translate(seq))


def write_proteins(batch, protein, out):
    """Write a batch; (records, bases, residues) of it."""
    heads, seqs = batch
    lines = [""] * (2 * len(heads) + 1)  # the last one ends the last protein's line
    lines[0:-1:2] = heads
    lines[1:-1:2] = proteins = list(map(protein, seqs))
    out.write("\n".join(lines).encode("latin-1"))
    return len(seqs), sum(map(len, seqs)), sum(map(len, proteins))


class FileTranslation(collections.namedtuple("FileTranslation", "records bases residues")):
    """What translate_file did: records read, and proteins written (one per
    record); sequence bytes handed to tavrin (after the letters were
    normalised); protein letters written."""

    __slots__ = ()


class Output:
    """The protein FASTA being written: standard output, a file, or gzip (by a .gz name).

    Closing a gzip output, also after a failure, ends its stream properly, so the
    file is valid gzip of what was written.
    """

    def __init__(self, destination):
        self.name = "standard output" if destination in (None, "-") else os.fspath(destination)
        if self.name == "standard output":
            self._file, self.stream = None, sys.stdout.buffer
            return
        self._file = self.stream = open(destination, "wb")
        if self.name.endswith(".gz"):
            try:
                if gzip_module is gzip:
                    self.stream = gzip.GzipFile(filename="", mode="wb", fileobj=self._file,
                                                compresslevel=ZLIB_LEVEL)
                else:  # isal deflates in a thread of its own, without the interpreter lock
                    self.stream = igzip_threaded.open(self._file, "wb", compresslevel=ISAL_LEVEL, threads=1)
            except BaseException:
                self._file.close()
                raise

    def close(self):
        try:
            if self._file is None:
                self.stream.flush()
            elif self.stream is not self._file:
                self.stream.close()  # ends the gzip stream
        finally:
            if self._file is not None:
                self._file.close()


def _same_file(opened, destination):
    """Whether destination is the file already open as `opened` (also through a link)."""
    if destination in (None, "-"):
        return False
    try:
        a, b = os.fstat(opened.fileno()), os.stat(destination)
    except (OSError, ValueError):
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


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


# --- the job ------------------------------------------------------------------------


def translate_file(source, destination=None, *, bidi=False, reduce=False, as_is=False, progress=False):
    """Translate every record of a FASTA or FASTQ file into a protein FASTA.

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes, never by the name.  destination: a
    path (gzip when it ends in .gz), or None or "-" for standard output; it may
    not be the input.  Each record becomes '>' + its whole header line, a line
    break, the protein on one line and a line break.  bidi: translate_bidi
    rather than translate_linear; reduce: each protein through aa_to_reduced;
    as_is: the sequence bytes reach tavrin unchanged, rather than read as the
    other tools read them (lower case as upper case, U as T, spaces and tabs
    dropped); progress: a progress bar on standard error.

    Bad input raises InputError, whose message names the input, after the
    records before the fault have been written.
    """
    name = "standard input" if source == "-" else os.fspath(source)
    try:
        raw = sys.stdin.buffer if source == "-" else open(source, "rb", buffering=0)
    except OSError as e:
        raise InputError(f"{name}: {e.strerror}") from None
    src = reader = None
    try:
        if _same_file(raw, destination):
            raise InputError(f"{os.fspath(destination)}: is the input; not writing over it")
        try:
            total = os.fstat(raw.fileno()).st_size if source != "-" else 0
        except (OSError, ValueError):
            total = 0
        update, close = progress_reporter(progress, total if total > 0 else None)
        try:
            src = Source(raw)
            try:
                first = src.first_byte()
            except GZIP_ERRORS as e:
                raise InputError(f"{name}: {gzip_fault(e)}") from None
            letters = AS_IS if as_is else BASES
            if first == b">":
                parse = fasta_records
            elif first == b"@":
                parse = fastq_records
            elif first == b"":
                parse = None  # no records: an empty protein FASTA
            else:
                raise InputError(f"{name}: neither FASTA nor FASTQ (first byte {first!r})")
            protein = protein_function(bidi, reduce)
            out = Output(destination)
            done = [0, 0, 0]
            try:
                if parse:
                    # Inflating pays for a thread of its own; plain input is read
                    # faster without one.
                    reader = Prefetch(src) if src.gzip else None
                    for batch in parse(reader or src, update, letters):
                        for i, n in enumerate(write_proteins(batch, protein, out.stream)):
                            done[i] += n
            except InputError as e:
                raise InputError(f"{name}: {e}") from None
            finally:
                out.close()
            return FileTranslation(*done)
        finally:
            close()
    finally:
        if reader is not None:
            reader.close()
        if src is not None:
            src.close()
        if raw is not sys.stdin.buffer:
            raw.close()

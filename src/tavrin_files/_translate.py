#!/usr/bin/env python3
"""Translate every record of a FASTA or FASTQ file into a protein FASTA.

    python examples/translate_fasta.py INPUT [-o OUTPUT] [--bidi] [--reduce] [--progress]

INPUT is a path, or - for standard input; FASTA or FASTQ is told by the first
byte, gzip by its magic bytes, never by the file name.  Each record becomes
'>' + its whole header line + a line break + the protein on one line + a line
break.  Line breaks (\\n or \\r\\n) are not part of a sequence; nothing else is
changed, so lower case, N and other letters reach tavrin as they stand.

The file is read in chunks of 256 KiB, and each chunk's proteins are written
before the next is read: memory stays flat however long the file is (a single
record longer than a chunk is held whole).  Bad input ends the run with one
line on standard error and exit status 1; records already written stay.

Optional extras (pip install tqdm isal): tqdm draws the --progress bar
(without it a plain percentage is shown), and isal's gzip reader, when
installed, decompresses faster than the standard library's.
"""

import argparse
import gzip
import io
import os
import sys
import zlib

import tavrin

CHUNK = 256 << 10  # bytes of (decompressed) input per step: small enough to stay in cache
GZIP_MAGIC = b"\x1f\x8b"

try:  # faster inflate, the same interface as gzip
    from isal import igzip as gzip_module
    from isal.igzip_lib import IsalError

    _INFLATE_ERRORS = (IsalError,)
except ImportError:
    gzip_module = gzip

    _INFLATE_ERRORS = ()

# A stream cut short, a bad header, bad deflate data.
GZIP_ERRORS = (EOFError, gzip.BadGzipFile, zlib.error, *_INFLATE_ERRORS)


def gzip_fault(error):
    return f"gzip stream is truncated or corrupt ({error})"


class InputError(Exception):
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

    def first_byte(self):
        data = self._read(CHUNK)
        self._first = data
        return data[:1]

    def read(self):
        """The next chunk, b"" at the end; what was decoded before a gzip fault is given first."""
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
        return b"".join(parts)

    def position(self):
        """Raw (for gzip, compressed) bytes read so far, for progress."""
        try:
            return self.raw.tell()
        except (OSError, ValueError):
            return self.consumed


def chunks(source, progress):
    """(data, last, fault) for each chunk, with CRLF line ends made LF."""
    held_cr = b""
    while True:
        data = source.read()
        eof = not data
        progress(source.position())
        data, held_cr = held_cr + data, b""
        # A \r at the end of a chunk may be the first half of a \r\n.
        if data.endswith(b"\r") and not eof and source.fault is None:
            data, held_cr = data[:-1], b"\r"
        if b"\r" in data:
            data = data.replace(b"\r\n", b"\n")
        last = eof or source.fault is not None
        yield data, last, source.fault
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


def _batch(ascii, heads, seqs):
    return heads, (seqs if ascii else [s.encode("latin-1") for s in seqs])


def _starts_all(lines, mark):
    """Whether every line starts with mark: the smallest and largest do, so all between do."""
    return not lines or min(lines)[:1] == mark == max(lines)[:1]


def _starts_none(lines, mark):
    """Whether no line starts with mark; a quick look first, as sequence letters sort above '>'."""
    return not lines or min(lines)[:1] > mark or mark not in {line[:1] for line in lines}


def fasta_batch(block):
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
            return _batch(block.isascii(), heads, seqs)
    # Otherwise record by record, in bytes (whose replace is the quicker).
    heads, seqs = [], []
    for rec in block[1:].split(b"\n>"):
        header, _, seq = rec.partition(b"\n")
        heads.append(">" + header.decode("latin-1"))
        seqs.append(seq.replace(b"\n", b""))
    return heads, seqs


def fasta_records(source, progress):
    """Batches of whole records, chunk by chunk."""
    pending = []  # the start of a record that may go on in the next chunk
    for data, last, fault in chunks(source, progress):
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
            yield fasta_batch(block)
        if fault:
            # The record that the fault cut off is not written.
            raise InputError(fault)
        if last:
            return


def fastq_records(source, progress):
    """Batches of whole four-line records, chunk by chunk."""
    carry = b""
    number = 0  # records yielded so far
    for data, last, fault in chunks(source, progress):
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
            yield _batch(buf.isascii(), (">" + joined[1:].replace("\n@", "\n>")).split("\n"), seqs[:good])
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
    heads, seqs = batch
    lines = [""] * (2 * len(heads) + 1)  # the last one ends the last protein's line
    lines[0:-1:2] = heads
    lines[1:-1:2] = map(protein, seqs)
    out.write("\n".join(lines).encode("latin-1"))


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


# --- command line -------------------------------------------------------------------


def run(args):
    name = "standard input" if args.input == "-" else args.input
    try:
        raw = sys.stdin.buffer if args.input == "-" else open(args.input, "rb", buffering=0)
    except OSError as e:
        raise InputError(f"{name}: {e.strerror}") from None
    try:
        total = os.fstat(raw.fileno()).st_size if args.input != "-" else 0
    except (OSError, ValueError):
        total = 0
    update, close = progress_reporter(args.progress, total if total > 0 else None)
    try:
        source = Source(raw)
        try:
            first = source.first_byte()
        except GZIP_ERRORS as e:
            raise InputError(f"{name}: {gzip_fault(e)}") from None
        if first == b">":
            records = fasta_records(source, update)
        elif first == b"@":
            records = fastq_records(source, update)
        elif first == b"":
            records = iter(())  # no records: an empty protein FASTA
        else:
            raise InputError(f"{name}: neither FASTA nor FASTQ (first byte {first!r})")
        protein = protein_function(args.bidi, args.reduce)
        out = sys.stdout.buffer if args.output is None else open(args.output, "wb")
        try:
            try:
                for batch in records:
                    write_proteins(batch, protein, out)
            except InputError as e:
                raise InputError(f"{name}: {e}") from None
        finally:
            if out is not sys.stdout.buffer:
                out.close()
            else:
                out.flush()
    finally:
        close()
        if raw is not sys.stdin.buffer:
            raw.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Translate a FASTA or FASTQ file (plain or gzip) into protein FASTA.")
    ap.add_argument("input", help="sequence file, or - for standard input")
    ap.add_argument("-o", "--output", help="protein FASTA to write (default: standard output)")
    ap.add_argument("--bidi", action="store_true", help="translate_bidi instead of translate_linear")
    ap.add_argument("--reduce", action="store_true", help="pass each protein through aa_to_reduced")
    ap.add_argument("--progress", action="store_true", help="show a progress bar on standard error")
    args = ap.parse_args(argv)
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "translate_fasta.py"
    try:
        run(args)
    except InputError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as command-line tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as e:
        print(f"{prog}: {e.filename or ''}{': ' if e.filename else ''}{e.strerror or e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

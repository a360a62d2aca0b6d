"""A deliberately plain Python model of the file job's reading and writing,
which the engine and the command are compared against.

It works on the whole decompressed input at once, one obvious step at a time,
and calls tavrin once per record.
"""

import tavrin

MALFORMED = "is malformed or cut short"
CUT_SHORT = "is cut short"


def fasta_records(data):
    """(header, sequence) of every record; the first byte is the first marker."""
    text = data.replace(b"\r\n", b"\n")
    records = []
    for record in text[1:].split(b"\n>"):
        header, _, seq = record.partition(b"\n")
        records.append((header, seq.replace(b"\n", b"")))
    return records, None


def fastq_records(data):
    """(header, sequence) of every four-line record up to the first bad one, and
    the error for that one (None when there is none).  Blank lines at the end
    are no records; a record's own lines may be blank."""
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    if lines[-1] == b"":  # the last line break ends the last line
        lines.pop()
    text_lines = len(lines)
    while text_lines and lines[text_lines - 1] == b"":
        text_lines -= 1
    records = []
    for start in range(0, text_lines, 4):
        number = start // 4 + 1
        if start + 4 > len(lines):
            return records, f"FASTQ record {number} {CUT_SHORT}"
        header, seq, plus, quality = lines[start : start + 4]
        if not header.startswith(b"@") or not plus.startswith(b"+") or len(seq) != len(quality):
            return records, f"FASTQ record {number} {MALFORMED}"
        records.append((header[1:], seq))
    return records, None


PEERS = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyzU", b"ABCDEFGHIJKLMNOPQRSTTVWXYZT")


def read_as_peers(seq):
    """Lower-case letters as upper case, U as T, spaces and tabs dropped."""
    return seq.translate(PEERS, b" \t")


def protein(seq, bidi=False, reduce=False):
    p = tavrin.translate_bidi(seq) if bidi else tavrin.translate_linear(seq)
    return tavrin.aa_to_reduced(p) if reduce else p


def translate(data, fastq=None, bidi=False, reduce=False, as_is=False):
    """(protein FASTA, (records, bases, residues), error or None) of a
    decompressed input; FASTQ is told by the first byte unless given."""
    if fastq is None:
        fastq = data[:1] == b"@"
    if not data:
        return b"", (0, 0, 0), None
    records, error = (fastq_records if fastq else fasta_records)(data)
    out, bases, residues = [], 0, 0
    for header, seq in records:
        if not as_is:
            seq = read_as_peers(seq)
        p = protein(seq, bidi, reduce).encode()
        out.append(b">" + header + b"\n" + p + b"\n")
        bases += len(seq)
        residues += len(p)
    return b"".join(out), (len(records), bases, residues), error


# The complement as the common tools give it, IUPAC codes included, in either
# case; every other byte is itself.
COMPLEMENT = bytes.maketrans(b"ACGTURYKMBVDHSWNacgturykmbvdhswn", b"TGCAAYRMKVBHDSWNtgcaayrmkvbhdswn")


def reverse_complement(seq):
    return seq.translate(COMPLEMENT)[::-1]


def window_starts(n, window, overlap):
    """The starts of the windows of a record of n bases (one window, at 0, without a window)."""
    if window is None:
        return [0]
    starts, start = [], 0
    while True:
        starts.append(start)
        if start + window >= n:
            return starts
        start += window - overlap


def window_rows(seq, window, overlap, strands="+", min_length=None):
    """(start, strand, bases) of the rows of a record's sequence, as read."""
    rows = []
    for start in window_starts(len(seq), window, overlap):
        bases = seq[start:start + window] if window is not None else seq
        if min_length is not None and len(bases) < min_length:
            continue
        rows.append((start, "+", bases))
        if strands == "both":
            rows.append((start, "-", reverse_complement(bases)))
    return rows

"""Records and the files they make, for the file jobs' tests: generated
records and genomes, FASTA and FASTQ of them in every layout, gzip of
several members, the reads of a larger input, the command line, and what
the translation job must write for them (the plain model's)."""

import gzip
import random
import sys

import pytest
import file_model


def expected(records, bidi=False, reduce=False, as_is=False):
    """What the job must write: one per-record call of the functions."""
    out = []
    for header, seq in records:
        p = file_model.protein(seq if as_is else file_model.read_as_peers(seq), bidi, reduce)
        out.append(b">" + header + b"\n" + p.encode() + b"\n")
    return b"".join(out)


def generated_records(seed, count=60):
    rng = random.Random(seed)
    records = []
    for i in range(count):
        header = rng.choice([b"r%d" % i, b"read %d lane=1\tx" % i, b"", b"\xe9t\xe9 %d" % i, b"a>b @c %d" % i])
        n = rng.choice([0, 0, 1, 2, 3, 5, 30, 150, 151, 400])
        alphabet = rng.choice([b"ACGT", b"ACGTacgtNnUu \t", bytes(range(256))])
        # Line breaks end a line, and a line that starts with '>' is a header.
        seq = bytes(rng.choice(alphabet) for _ in range(n))
        seq = seq.replace(b"\n", b"A").replace(b"\r", b"C").replace(b">", b"G")
        records.append((header, seq))
    return records


def fasta(records, width=None, eol=b"\n"):
    out = []
    for header, seq in records:
        out.append(b">" + header + eol)
        if width and seq:
            out += [seq[i : i + width] + eol for i in range(0, len(seq), width)]
        elif seq or width is None:
            out.append(seq + eol)
    return b"".join(out)


def fastq(records, eol=b"\n"):
    return b"".join(b"@" + h + eol + s + eol + b"+" + eol + b"I" * len(s) + eol for h, s in records)


LAYOUTS = {
    "fasta": lambda r, eol: fasta(r, None, eol),
    "fasta wrapped at 60": lambda r, eol: fasta(r, 60, eol),
    "fasta wrapped at 7": lambda r, eol: fasta(r, 7, eol),
    "fastq": lambda r, eol: fastq(r, eol),
}


def compressions():
    """Plain input; gzip read by the standard library; gzip read by isal where it is installed."""
    params = [pytest.param(None, id="plain"), pytest.param(gzip, id="gzip")]
    try:
        from isal import igzip
    except ImportError:
        return params + [pytest.param(None, id="isal", marks=pytest.mark.skip(reason="isal not installed"))]
    return params + [pytest.param(igzip, id="isal")]


def multi_member(data):
    """gzip of several members, as concatenated .gz files are."""
    third = len(data) // 3
    return b"".join(gzip.compress(data[i:j]) for i, j in [(0, third), (third, 2 * third), (2 * third, None)])


COMMAND = [sys.executable, "-m", "tavrin_bulk"]


# Random bases from random bytes in one pass: quick to make, also under emulation.
_BASES = random.Random(13).randbytes(150 * 12_000).translate(bytes(b"ACGT"[i % 4] for i in range(256)))
READS = [(b"read%d" % i, _BASES[150 * i : 150 * (i + 1)]) for i in range(12_000)]
# Forty short FASTQ reads, and a malformed one to put after them (the 41st record).
GOOD_READS = b"".join(b"@r%d\nACGTACGT\n+\nIIIIIIII\n" % i for i in range(40))
BAD_READ = b"@bad\nACGT\n+\nII\n"


def genome_records(seed, lengths):
    """Records of the given lengths: soft-masked stretches, N runs, IUPAC codes."""
    rng = random.Random(seed)
    out = []
    for i, n in enumerate(lengths):
        seq = bytearray()
        while len(seq) < n:
            kind = rng.random()
            if kind < 0.1:
                seq += rng.choice(b"NNnRYKMSWBDHVU") .to_bytes(1, "big") * rng.randrange(1, 40)
            else:
                bases = bytes(rng.choice(b"ACGT") for _ in range(rng.randrange(1, 80)))
                seq += bases.lower() if kind < 0.5 else bases
        out.append((f"chr{i} len={n}".encode(), bytes(seq[:n])))
    return out


def fasta_text(records, width, line_end=b"\n"):
    out = bytearray()
    for name, seq in records:
        out += b">" + name + line_end
        for i in range(0, len(seq), width):
            out += seq[i:i + width] + line_end
    return bytes(out)


def write_genome(folder, name, data, bgzf):
    """The file, plain or compressed as bgzip compresses it (by pysam)."""
    plain = folder / (name + ".plain")
    plain.write_bytes(data)
    if not bgzf:
        path = folder / name
        plain.rename(path)
        return path
    path = folder / (name + ".gz")
    import pysam

    pysam.tabix_compress(str(plain), str(path), force=True)
    plain.unlink()
    return path


def bgzf(data, cuts):
    """data in BGZF blocks cut at the given offsets, each a gzip member that
    says its size in a 'BC' field as bgzip writes it, then bgzip's empty
    end-of-file block: for reads that start or stop at a block's edge."""
    import struct
    import zlib

    edges = [0, *sorted(set(cuts) - {0, len(data)}), len(data)]
    out = bytearray()
    for a, b in [*zip(edges, edges[1:]), (len(data), len(data))]:
        piece = data[a:b]
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = deflate.compress(piece) + deflate.flush()
        size = 18 + len(body) + 8
        out += b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<H2sHH", 6, b"BC", 2, size - 1) + body
        out += struct.pack("<II", zlib.crc32(piece), len(piece))
    return bytes(out)

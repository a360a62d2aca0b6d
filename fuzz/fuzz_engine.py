"""Coverage-guided fuzzing of the record engine of tavrin_bulk against the
plain Python model of the file job.

    python fuzz/fuzz_engine.py -max_total_time=60

Each input becomes a FASTA or FASTQ stream of arbitrary bytes after its first
marker, the options (bidi, reduce, as-is), the places where the stream is cut
into chunks, how much of a long record is held before it is cut across
blocks, and 1 or 2 threads.  The engine must give what the model gives:
the same protein FASTA and counts, or the same error at the same record.
The same stream, cut into BGZF members (one byte of them changed at times)
and inflated a stretch at a time on 1 to 3 threads, must give what zlib
gives member by member, up to the same member at fault.  A
mismatch stops the run and leaves the input in a crash-* file; such inputs
belong in the regular tests.
"""

import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import file_model

from engine_calls import engine_translate
from tavrin_bulk import _engine

SHAPES = [b"ACGT\n", b"acgtuUN \t\r\n>", b"@+I\nACGT", None]  # alphabets of the stream; None: any byte


def stream(fdp, fastq):
    size = fdp.ConsumeIntInRange(0, 2000)
    alphabet = SHAPES[fdp.ConsumeIntInRange(0, len(SHAPES) - 1)]
    raw = fdp.ConsumeBytes(size)
    if alphabet is not None:
        raw = bytes(alphabet[b % len(alphabet)] for b in raw)
    return (b"@" if fastq else b">") + raw


def members(data, cuts):
    """data as BGZF members cut at `cuts`, as bgzip writes them."""
    import struct
    import zlib

    edges = [0, *sorted({c for c in cuts if 0 < c < len(data)}), len(data)]
    out = bytearray()
    for a, b in zip(edges, edges[1:]):
        piece = data[a:b]
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = deflate.compress(piece) + deflate.flush()
        out += b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<H2sHH", 6, b"BC", 2, 18 + len(body) + 8 - 1) + body
        out += struct.pack("<II", zlib.crc32(piece), len(piece))
    return out


def zlib_members(stream):
    """(data, where the first member that is not BGZF or does not inflate
    starts, or None) by zlib: a member is bgzip's when its header holds a
    two-byte 'BC' subfield first in its extra field, its data after that field."""
    import zlib

    data, at = b"", 0
    while at + 18 <= len(stream):
        head = stream[at:at + 18]
        xlen, size = int.from_bytes(head[10:12], "little"), int.from_bytes(head[16:18], "little") + 1
        if head[:3] != b"\x1f\x8b\x08" or not head[3] & 4 or xlen < 6 or head[12:14] != b"BC" or \
                head[14:16] != b"\x02\x00" or size < 28 or at + size > len(stream):
            return data, at
        try:
            piece = zlib.decompress(bytes(stream[at + 12 + xlen:at + size - 8]), -15)
        except zlib.error:
            return data, at
        if zlib.crc32(piece) != int.from_bytes(stream[at + size - 8:at + size - 4], "little") or \
                len(piece) != int.from_bytes(stream[at + size - 4:at + size], "little"):
            return data, at
        data += piece
        at += size
    return data, (None if at == len(stream) else at)


def engine_members(stream, stretch, threads):
    """What the engine gives of the stream, a stretch at a time, as the BGZF input reads it."""
    data, held, offset, at = b"", b"", 0, 0
    while True:
        more = bytes(stream[at:at + stretch])
        at += len(more)
        piece = held + more
        if not piece:
            return data, None
        out, consumed, other, fault, fault_at = _engine.inflate_bgzf(piece, threads)
        data += bytes(out)
        if fault is not None or other:
            return data, offset + (fault_at if fault is not None else consumed)
        held = piece[consumed:]
        offset += consumed
        if not more:
            return data, (offset if held else None)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    fastq = fdp.ConsumeBool()
    options = {"bidi": fdp.ConsumeBool(), "reduce": fdp.ConsumeBool(), "as_is": fdp.ConsumeBool()}
    threads = fdp.ConsumeIntInRange(1, 2)
    cuts = [fdp.ConsumeIntInRange(0, 2000) for _ in range(fdp.ConsumeIntInRange(0, 8))]
    # How much of a long record is held before it is cut across blocks.
    piece_bytes = fdp.ConsumeIntInRange(0, 64) or None
    text = stream(fdp, fastq)
    got = engine_translate(text, cuts, threads, piece_bytes=piece_bytes, **options)
    want = file_model.translate(text, **options)
    if got != want:
        raise AssertionError(f"{text!r} cut at {cuts}, pieces of {piece_bytes}, {options}, {threads} threads:\n"
                             f"  engine {got!r}\n  model  {want!r}")
    if fdp.ConsumeBool():
        packed = members(text, cuts + [fdp.ConsumeIntInRange(0, 2000) for _ in range(fdp.ConsumeIntInRange(0, 30))])
        if packed and fdp.ConsumeBool():
            packed[fdp.ConsumeIntInRange(0, len(packed) - 1)] ^= fdp.ConsumeIntInRange(1, 255)
        got = engine_members(packed, fdp.ConsumeIntInRange(1, 3000), fdp.ConsumeIntInRange(1, 3))
        want = zlib_members(packed)
        if got != want:
            raise AssertionError(f"BGZF members {bytes(packed)!r}:\n  engine {got!r}\n  zlib   {want!r}")


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

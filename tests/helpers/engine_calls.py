"""The record engine driven in memory, cut where a test says: the same blocks,
threads and ordering as the file job, without files."""

import io

from tavrin_bulk import _engine
from tavrin_bulk._files import blocks as _blocks
from tavrin_bulk._files import input as _input
from tavrin_bulk._files.input import InputError
from tavrin_bulk._jobs import translate as _translate


class Chunks:
    """A source that hands out data cut at the given offsets."""

    def __init__(self, data, cuts=()):
        edges = sorted({0, len(data), *(c for c in cuts if 0 < c < len(data))})
        self.pieces = [data[a:b] for a, b in zip(edges, edges[1:])]
        self.position = 0

    @property
    def chunk(self):
        return _input.CHUNK

    def stalled(self, wait=0.0):
        return False

    def read(self):
        if not self.pieces:
            return [], None, self.position
        piece = self.pieces.pop(0)
        self.position += len(piece)
        return [piece], None, self.position


def engine_translate(data, cuts=(), threads=1, fastq=None, piece_bytes=None, **options):
    """(protein FASTA, (records, bases, residues), error or None), as the model gives them.
    piece_bytes: how much of a long record is held before it is cut across
    blocks (default: a chunk's worth; 1: at every line break held)."""
    if fastq is None:
        fastq = data[:1] == b"@"
    out = io.BytesIO()
    written = _translate._Written(out)
    error = None
    try:
        job = _engine.Translation(fastq=fastq, **options)
        blocks = _blocks.blocks(Chunks(data, cuts), fastq, lambda done: None, job.carry, job.as_is, piece_bytes)
        _blocks.run(blocks, job.run, written.deliver, threads)
    except InputError as e:
        error = str(e)
    return out.getvalue(), (written.records, written.bases, written.residues), error

import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent / "helpers"))


# Lengths that cross every boundary the kernels care about: empty, below and at
# one codon, each residue mod 3, the bidirectional gap thresholds (around 26 to
# 31), and vector block sizes (multiples of 16, 32, 48 and 64 bytes, +-1).
LENGTHS = sorted(
    set(range(0, 40))
    | {b + d for b in (47, 48, 63, 64, 95, 96, 127, 128, 191, 192, 255, 256, 1000, 4096) for d in (-1, 0, 1)}
)


class Sized:
    """Anything with a length, as a sampler takes a dataset."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def partial_of(path):
    """Where a file job keeps what it wrote of `path` until the job is whole."""
    return path.with_name(f".{path.name}.partial")


def fewer_emulated(values, keep, *, fixture=False):
    """The rows of a parameter table, those not in keep marked slow_emulated:
    every row runs natively, under the sanitizers and on the x86-64 wheel;
    the emulated run, there for the other processor's code, takes a sample.
    A tuple is a row of several parameters, but for a fixture's."""
    def row(v):
        return (v,) if fixture or not isinstance(v, tuple) else v
    return [v if v in keep else pytest.param(*row(v), marks=pytest.mark.slow_emulated) for v in values]


def _under_address_sanitizer():
    try:
        return "libasan" in Path("/proc/self/maps").read_text()
    except OSError:
        return False


# Memory figures mean nothing under ASan (shadow memory, quarantine, redzones).
UNDER_ASAN = _under_address_sanitizer()

@pytest.fixture
def dask_port_taken():
    """Dask's default status port, 8787, held by another socket, as on a
    machine where something else runs: no cluster of the tests may need it."""
    import socket

    holder = socket.socket()
    try:
        holder.bind(("0.0.0.0", 8787))
        holder.listen()
    except OSError:
        pass  # taken already, which is just as good
    yield
    holder.close()


NUCLEOTIDE_HEAVY = b"ACGT" * 12 + b"acgtNnU-\x00\xff\xc3\xa9"


def random_bytes(rng, n, alphabet=None):
    if alphabet is None:
        return bytes(rng.randrange(256) for _ in range(n))
    return bytes(rng.choice(alphabet) for _ in range(n))


def generated_sequences(seed, count_per_length=3):
    """bytes, bytearray and str inputs over all byte values and all length classes."""
    rng = random.Random(seed)
    out = []
    for n in LENGTHS:
        for _ in range(count_per_length):
            out.append(random_bytes(rng, n))
            out.append(bytearray(random_bytes(rng, n, NUCLEOTIDE_HEAVY)))
            out.append(random_bytes(rng, n, b"ACGT"))
            # str: ASCII, and text with multi-byte characters
            out.append(random_bytes(rng, n, b"ACGTN").decode())
            out.append("".join(rng.choice("ACGTé→𝔸\x00") for _ in range(n // 2)))
    return out


@pytest.fixture
def recipe():
    """The input module, whose CHUNK (the read and block size) a test may change."""
    from tavrin_bulk._files import input as _input

    return _input


@pytest.fixture(scope="session")
def small_genome(tmp_path_factory):
    """Four records of 3,000, 70,000, 5 and 12,345 bases, soft-masked, with N
    runs and IUPAC codes, in BGZF wrapped at 70."""
    from record_files import fasta_text, genome_records, write_genome

    folder = tmp_path_factory.mktemp("small")
    records = genome_records(11, [3000, 70_000, 5, 12_345])
    return write_genome(folder, "small.fa", fasta_text(records, 70), True)

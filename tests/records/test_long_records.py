"""A record far longer than a block goes through in the memory of a few
blocks: linear translation and windows are cut across blocks, carrying the
bases a codon or window needs from one to the next.  Measured on a fresh
process: its high-water mark of resident memory."""

import gzip
import random
import sys
from pathlib import Path

import pytest

import child
from conftest import UNDER_ASAN

pq = pytest.importorskip("pyarrow.parquet")

PEAK = """
import sys
from tavrin_bulk import cli
main = cli.tokenize_main if sys.argv[1] == "tokenize" else cli.main
assert main(sys.argv[2:]) == 0
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print(int(line.split()[1]) * 1024)
"""

MIB = 1 << 20
LENGTH = 300_000_000
# The runs' threads: a few blocks in flight, however many cores the machine has.
THREADS = "4"


def write_genome(path, compress):
    """One record of 300 Mb, wrapped at 60: a soft-masked, N-holding MiB of
    bases over and over (distinct enough; memory is what is measured)."""
    rng = random.Random(7)
    unit = bytearray(rng.choice(b"ACGT") for _ in range(60 * 17476))  # about a MiB
    unit[1000:5000] = b"N" * 4000
    unit[9000:30000] = unit[9000:30000].lower()
    lines = b"\n".join(bytes(unit[i:i + 60]) for i in range(0, len(unit), 60)) + b"\n"
    copies = LENGTH // len(unit)
    opener = gzip.open(path, "wb", compresslevel=1) if compress else open(path, "wb")
    with opener as f:
        f.write(b">chr1 300 Mb\n")
        for _ in range(copies):
            f.write(lines)
        f.write(b">chr2\nATGGCC\n")
    return copies * len(unit)


def peak(*args):
    proc = child.run([sys.executable, "-c", PEAK, *map(str, args)], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout)


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs Linux /proc")
@pytest.mark.skipif(UNDER_ASAN, reason="resident memory is ASan's under the sanitizer")
@pytest.mark.slow_emulated
@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_a_300_mb_record_in_flat_memory(tmp_path, compress):
    src = tmp_path / ("genome.fa.gz" if compress else "genome.fa")
    bases = write_genome(src, compress)

    out = tmp_path / "protein.fa"
    assert peak("translate", src, "-o", out, "--threads", THREADS) < 64 * MIB
    with open(out, "rb") as f:
        assert f.readline() == b">chr1 300 Mb\n"
        f.seek(-len(b"\n>chr2\nMA\n"), 2)
        assert f.read() == b"\n>chr2\nMA\n"
    assert out.stat().st_size == len(b">chr1 300 Mb\n") + bases // 3 + 1 + len(b">chr2\nMA\n")

    table = tmp_path / "windows.parquet"
    assert peak("tokenize", src, "-k", "6", "--stride", "6", "--window", "6000", "--overlap", "96",
                "--threads", THREADS, "-o", table) < 128 * MIB
    meta = pq.ParquetFile(table).metadata
    step = 6000 - 96
    assert meta.num_rows == -(-(bases - 6000) // step) + 1 + 1  # chr1's windows, then chr2
    last = pq.ParquetFile(table).read_row_group(meta.num_row_groups - 1, columns=["name", "start"]).to_pylist()
    assert last[-2:] == [{"name": "chr1", "start": (meta.num_rows - 2) * step}, {"name": "chr2", "start": 0}]

"""bigWig tracks read at random: values and every statistic against pyBigWig
on tracks it writes (bedGraph runs, fixed and variable steps, gaps, runs over
many data blocks and zoom levels, many chromosomes), bad files, many files
open at once, and a track shared by threads and worker processes."""

import multiprocessing
import random

import child
import pytest
from track_files import write_long_track, write_track

from tavrin_bulk import BigWig, InputError, _engine

np = pytest.importorskip("numpy")
pyBigWig = pytest.importorskip("pyBigWig")

STATS = ("mean", "sum", "min", "max", "coverage", "std")


CHROMS = [("chr1", 250_000), ("chr10", 4_000), ("chr2", 80_000), ("chrM", 16), ("chrUn_short", 1)] + [
    (f"scaffold{j}", 300 + 37 * j) for j in range(40)]


@pytest.fixture(scope="module")
def track(tmp_path_factory):
    path = tmp_path_factory.mktemp("bigwig") / "t.bw"
    write_track(path, 1, CHROMS)
    return path


@pytest.fixture(scope="module")
def long_track(tmp_path_factory):
    path = tmp_path_factory.mktemp("bigwig") / "long.bw"
    write_long_track(path, 3)
    return path


def regions(rng, lengths, count):
    out = []
    names = list(lengths)
    for _ in range(count):
        name = rng.choice(names)
        n = lengths[name]
        start = rng.choice([0, rng.randrange(n), max(n - 10, 0), n - 1])
        end = rng.choice([start + 1, n, min(n, start + rng.randrange(1, 20_000))])
        out.append((name, start, max(end, start + 1)))
    return out


def theirs_f32(values):
    return np.array([np.nan if v is None else v for v in values], dtype=np.float32)


def test_chromosomes_as_pybigwig_lists_them(track):
    ours, theirs = BigWig(track), pyBigWig.open(str(track))
    assert ours.lengths == theirs.chroms() and ours.names == list(theirs.chroms())
    assert "chr2" in ours and "chrX" not in ours


def test_values_are_pybigwigs(track):
    ours, theirs = BigWig(track), pyBigWig.open(str(track))
    for name, start, end in regions(random.Random(2), ours.lengths, 300):
        got = ours.values(name, start, end)
        assert got.dtype == np.float32 and len(got) == end - start
        np.testing.assert_array_equal(got, theirs.values(name, start, end, numpy=True).astype(np.float32))


@pytest.mark.parametrize("stat", STATS)
def test_stats_are_pybigwigs_exact_ones(track, stat):
    ours, theirs = BigWig(track), pyBigWig.open(str(track))
    rng = random.Random(STATS.index(stat))
    for name, start, end in regions(rng, ours.lengths, 150):
        bins = rng.choice([1, 1, 2, 7, 64, 128, end - start, end - start + 3])
        got = ours.stats(name, start, end, bins=bins, stat=stat)
        want = theirs_f32(theirs.stats(name, start, end, type=stat, nBins=bins, exact=True))
        np.testing.assert_array_equal(got, want, err_msg=f"{stat} of {name}:{start}-{end} in {bins} bins")


@pytest.mark.parametrize("which", ["track", "long_track"])
def test_blocks_read_again_are_inflated_as_far_as_a_read_needs(request, which):
    # Every block read whole once (checked), then each read after the cache
    # has let its blocks go: it inflates them only as far as its region,
    # full blocks of uneven density among them.
    path = request.getfixturevalue(which)
    ours, theirs = BigWig(path), pyBigWig.open(str(path))
    for name in ours.names:
        ours.values(name, 0, ours.lengths[name])
    rng = random.Random(7)
    for name, start, end in regions(rng, ours.lengths, 300):
        _engine.drop_track_blocks()
        np.testing.assert_array_equal(ours.values(name, start, end),
                                      theirs.values(name, start, end, numpy=True).astype(np.float32))
        _engine.drop_track_blocks()
        stat, bins = rng.choice(STATS), rng.choice([1, 5, 64])
        np.testing.assert_array_equal(ours.stats(name, start, end, bins=bins, stat=stat),
                                      theirs_f32(theirs.stats(name, start, end, type=stat, nBins=bins, exact=True)))


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.values("chrX", 0, 10), KeyError, "'chrX' is not a chromosome of"),
    (lambda t: t.values("chrM", 0, 17), ValueError, "0-17 is not a region of chrM \\(0 to 16\\)"),
    (lambda t: t.values("chrM", 5, 5), ValueError, "5-5 is not a region of chrM"),
    (lambda t: t.stats("chr1", 0, 10, bins=0), ValueError, "bins must be a positive int"),
    (lambda t: t.stats("chr1", 0, 10, stat="median"), ValueError, "stat must be one of mean, sum"),
])
def test_bad_reads(track, call, error, message):
    with pytest.raises(error, match=message):
        call(BigWig(track))


def _damaged(data, how):
    data = bytearray(data)
    if how == "not a bigWig":
        return b">chr1\nACGT\n"
    if how == "cut short":
        return bytes(data[:len(data) // 3])
    if how == "big-endian":
        return bytes(data[:4][::-1] + data[4:])
    # A byte of the first data block, past its zlib header.
    full_data = int.from_bytes(data[16:24], "little")
    data[full_data + 8 + 20] ^= 0x55
    return bytes(data)


@pytest.mark.parametrize("how, message", [
    ("not a bigWig", "not a bigWig"),
    ("cut short", "cut short|is corrupt"),
    ("big-endian", "big-endian"),
    ("a corrupt block", "the data block at byte [0-9]+ is corrupt"),
])
def test_bad_files_are_one_clear_error(track, tmp_path, how, message):
    path = tmp_path / "bad.bw"
    path.write_bytes(_damaged(track.read_bytes(), how))
    with pytest.raises(InputError, match=f"{path}: .*({message})"):
        bw = BigWig(path)
        for name in bw.names:
            bw.values(name, 0, bw.lengths[name])


def test_thousands_of_tracks_read_under_a_limit_of_descriptors(tmp_path):
    """More tracks open at once than a process may hold descriptors: each is
    opened when read, and the descriptors in use stay bounded."""
    script = f"""
import os, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
from tavrin_bulk import BigWig
before = len(os.listdir("/proc/self/fd"))
tracks = [BigWig({str(tmp_path)!r} + f"/t{{j % 20}}.bw") for j in range(2000)]
sums = [t.values("chr1", 0, 1000).tobytes() for t in tracks]
assert sums[:20] * 100 == sums, "a track read another's values"
held = len(os.listdir("/proc/self/fd")) - before
assert 0 < held <= 128, held
print("ok")
"""
    for j in range(20):
        write_track(tmp_path / f"t{j}.bw", 100 + j, [("chr1", 5000)])
    import sys

    proc = child.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


def _first_values(bw):
    return [bw.values(name, 0, min(bw.lengths[name], 3000)).tobytes() for name in bw.names[:6]]


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_track_pickles_into_workers_and_serves_threads(track, start):
    bw = BigWig(track)
    want = _first_values(bw)
    with multiprocessing.get_context(start).Pool(2) as pool:
        assert pool.map(_first_values, [bw, bw]) == [want, want]
    assert child.in_threads(lambda: _first_values(bw)) == [want] * 4

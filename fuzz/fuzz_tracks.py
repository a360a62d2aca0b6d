"""Coverage-guided fuzzing of the track readers of tavrin_bulk.

    python fuzz/fuzz_tracks.py -max_total_time=60

Each input is either a VCF-like text (tabs, digits, alleles, symbols, header
lines and line ends in any order), plain or gzip, read by Variants and by a
plain model of the parse: the same entries and count left out, or the same
line named; or a bigWig made by pyBigWig at the start with bytes of it
changed, cut short or both, read by BigWig over every chromosome: an
InputError, or values and statistics of the lengths asked for (and the
same values read again once the cache has let the blocks go), never a
crash.  A mismatch stops the run and leaves the input in a crash-* file.
"""

import gzip
import sys
import tempfile
from pathlib import Path

import atheris

from tavrin_bulk import BigWig, InputError, Variants, _engine

WORK = Path(tempfile.mkdtemp(prefix="fuzz-tracks-"))
LETTERS = b"\t\t\t\t\t\n\n\r#123456789000ACGTNacgtnRY<>*.,[]:DEL chr1"
BASES = set(b"ACGTNacgtn")


@atheris.instrument_func  # the engine is not instrumented: the model's paths guide the search
def model(text):
    """(entries, skipped) of a VCF's text, or the line at fault."""
    entries, skipped = [], 0
    for number, line in enumerate(text.split(b"\n"), 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line or line.startswith(b"#"):
            continue
        fields = line.split(b"\t")
        if len(fields) < 8:
            return number
        chrom, pos, id_, ref, alts = fields[:5]
        if not (pos.isdigit() and len(pos) <= 18 and int(pos) > 0) or not chrom:
            return number
        for alt in alts.split(b","):
            if ref and alt and set(ref) <= BASES and set(alt) <= BASES:
                entries.append((chrom.decode(errors="replace"), int(pos) - 1, ref.decode(), alt.decode(),
                                id_.decode(errors="replace")))
            else:
                skipped += 1
    return entries, skipped


@atheris.instrument_func
def check_vcf(fdp):
    squeeze = fdp.ConsumeBool()
    raw = fdp.ConsumeBytes(fdp.remaining_bytes())
    text = bytes(LETTERS[b % len(LETTERS)] for b in raw) if squeeze else raw
    path = WORK / ("v.vcf.gz" if fdp.ConsumeBool() else "v.vcf")
    path.write_bytes(gzip.compress(text, mtime=0) if path.suffix == ".gz" else text)
    want = model(text)
    try:
        got = Variants(path)
    except InputError as e:
        assert isinstance(want, int) and f": line {want}: " in str(e), (text, str(e), want)
        return
    assert not isinstance(want, int), (text, want)
    entries, skipped = want
    assert list(zip(got.names, got.positions.tolist(), got.refs, got.alts, got.ids)) == entries, text
    assert got.skipped == skipped, text


def base_track():
    """A bigWig of every kind of section over a few chromosomes, or None without pyBigWig."""
    try:
        import pyBigWig
    except ImportError:
        return None
    path = WORK / "base.bw"
    bw = pyBigWig.open(str(path), "w")
    bw.addHeader([("chr1", 3000), ("chr2", 900), ("chrM", 40)], maxZooms=2)
    bw.addEntries(["chr1"] * 200, list(range(0, 2000, 10)), ends=list(range(5, 2005, 10)),
                  values=[float(j % 7) for j in range(200)])
    bw.addEntries("chr1", 2100, values=[1.5] * 50, span=5, step=12)
    bw.addEntries("chr2", list(range(0, 800, 9)), values=[-1.0] * 89, span=4)
    bw.addEntries(["chrM"], [3], ends=[30], values=[9.0])
    bw.close()
    return path.read_bytes()


BASE = base_track()


@atheris.instrument_func
def check_bigwig(fdp):
    data = bytearray(BASE)
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        at = fdp.ConsumeIntInRange(0, len(data) - 1)
        data[at] ^= fdp.ConsumeIntInRange(1, 255)
    if fdp.ConsumeIntInRange(0, 3) == 0:
        data = data[:fdp.ConsumeIntInRange(0, len(data))]
    path = WORK / "t.bw"
    path.write_bytes(bytes(data))
    try:
        bw = BigWig(path)
        for name in bw.names[:8]:
            end = min(bw.lengths[name], 500)
            if end == 0:
                continue
            assert len(bw.values(name, 0, end)) == end
            assert len(bw.stats(name, 0, end, bins=7, stat="std")) == 7
            # A region read from the blocks inflated whole (by the read above:
            # they hold every block it overlaps), then again once the cache has
            # let them go, inflated only as far as needed.  (Not compared with
            # the longer read's prefix: an index a byte has changed may give
            # a block another range, so that the two select other blocks.)
            part = max(end // 2, 1)
            whole = bw.values(name, 0, part)
            _engine.drop_track_blocks()
            assert whole.tobytes() == bw.values(name, 0, part).tobytes(), (name, part)
    except (InputError, OSError):
        pass


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    if BASE is not None and fdp.ConsumeIntInRange(0, 2) == 0:
        check_bigwig(fdp)
    else:
        check_vcf(fdp)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

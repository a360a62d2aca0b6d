"""The streaming translation recipe in examples/: files in, protein FASTA out."""

import gzip
import importlib.util
import random
import subprocess
import sys
from pathlib import Path

import pytest
import tavrin
from conftest import UNDER_ASAN

RECIPE = Path(__file__).resolve().parent.parent / "examples" / "translate_fasta.py"


@pytest.fixture
def recipe():
    """A fresh copy of the recipe's module, whose CHUNK a test may change."""
    found = importlib.util.spec_from_file_location("translate_fasta", RECIPE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def expected(records, bidi=False, reduce=False):
    """What the recipe must write: one per-record call of the functions."""
    fn = tavrin.translate_bidi if bidi else tavrin.translate_linear
    out = []
    for header, seq in records:
        protein = fn(seq)
        if reduce:
            protein = tavrin.aa_to_reduced(protein)
        out.append(b">" + header + b"\n" + protein.encode() + b"\n")
    return b"".join(out)


def generated_records(seed, count=60):
    rng = random.Random(seed)
    records = []
    for i in range(count):
        header = rng.choice([b"r%d" % i, b"read %d lane=1\tx" % i, b"", b"\xe9t\xe9 %d" % i, b"a>b @c %d" % i])
        n = rng.choice([0, 0, 1, 2, 3, 5, 30, 150, 151, 400])
        alphabet = rng.choice([b"ACGT", b"ACGTacgtNnU", bytes(range(256))])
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


def run(recipe, tmp_path, data, *flags, name="in"):
    src = tmp_path / name
    src.write_bytes(data)
    out = tmp_path / "out.fa"
    status = recipe.main([str(src), "-o", str(out), *flags])
    return status, out.read_bytes()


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


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("eol", [b"\n", b"\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("reader", compressions())
@pytest.mark.parametrize("chunk", [5, 64, 1 << 18], ids=lambda c: f"chunk{c}")
def test_output_equals_per_record_calls(recipe, tmp_path, monkeypatch, layout, eol, reader, chunk):
    # Small chunks cut records, line ends and \r\n pairs at every place.
    monkeypatch.setattr(recipe, "CHUNK", chunk)
    if reader is not None:
        monkeypatch.setattr(recipe, "gzip_module", reader)
    records = generated_records(seed=f"{layout}{eol}{getattr(reader, '__name__', None)}{chunk}")
    data = LAYOUTS[layout](records, eol)
    if reader is not None:
        data = gzip.compress(data)
    status, out = run(recipe, tmp_path, data)
    assert status == 0
    assert out == expected(records)


@pytest.mark.parametrize("flags, bidi, reduce", [(["--bidi"], True, False), (["--reduce"], False, True),
                                                  (["--bidi", "--reduce"], True, True)])
def test_bidi_and_reduce(recipe, tmp_path, flags, bidi, reduce):
    records = generated_records(seed=7)
    status, out = run(recipe, tmp_path, fasta(records, 60), *flags)
    assert status == 0 and out == expected(records, bidi, reduce)


@pytest.mark.parametrize(
    "data, out",
    [
        (b">r1 desc\there\nATGGCC\nTAA\n>r2\n>r3\r\nATGAAA\r\nTTT\r\n", b">r1 desc\there\nMA*\n>r2\n\n>r3\nMKF\n"),
        (b">only header", b">only header\n\n"),
        (b">a\nATG", b">a\nM\n"),
        (b">a\n\nATG\n\nGCC\n\n>b\nATGG\n", b">a\nMA\n>b\nM_\n"),  # blank lines are line breaks too
        (b"@q1 x\nATGGCCTAA\n+q1 x\nIIIIIIIII\n@q2\nAT\n+\nII", b">q1 x\nMA*\n>q2\n_\n"),
        (b"@\n\n+\n\n", b">\n\n"),
        (b"", b""),
    ],
    ids=["mixed", "header only", "no final break", "blank lines", "fastq", "empty fastq record", "empty file"],
)
def test_worked_examples(recipe, tmp_path, data, out):
    assert run(recipe, tmp_path, data) == (0, out)


def test_long_record_is_held_whole(recipe, tmp_path, monkeypatch):
    monkeypatch.setattr(recipe, "CHUNK", 1000)
    seq = bytes(random.Random(3).choice(b"ACGT") for _ in range(50_001))
    records = [(b"chr", seq), (b"next", b"ATG")]
    assert run(recipe, tmp_path, fasta(records, 70), "--bidi") == (0, expected(records, bidi=True))


def cli(*args, stdin=b""):
    return subprocess.run([sys.executable, str(RECIPE), *args], input=stdin, capture_output=True)


def test_standard_input_and_output():
    records = generated_records(seed=11, count=20)
    proc = cli("-", stdin=gzip.compress(fastq(records)))
    assert proc.returncode == 0 and proc.stderr == b""
    assert proc.stdout == expected(records)


def test_progress_shows_on_standard_error(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(fasta(generated_records(seed=5)))
    out = tmp_path / "out.fa"
    proc = cli(str(src), "-o", str(out), "--progress")
    assert proc.returncode == 0 and proc.stdout == b""
    assert b"100%" in proc.stderr
    assert out.read_bytes() == expected(generated_records(seed=5))


GOOD = [(b"r%d" % i, b"ATGGCCTAA" * 3) for i in range(5)]
_rng = random.Random(13)
READS = [(b"read%d" % i, bytes(_rng.choice(b"ACGT") for _ in range(150))) for i in range(12_000)]


@pytest.mark.parametrize(
    "name, data, message, written",
    [
        ("missing.fa", None, "missing.fa: No such file or directory", 0),
        ("text.txt", b"hello\n", "neither FASTA nor FASTQ", 0),
        ("blank.fa", b"\n>r\nATG\n", "neither FASTA nor FASTQ", 0),
        ("cut.fq", fastq(GOOD) + b"@r5\nATG\n+\n", "FASTQ record 6 is cut short", 5),
        ("short-quality.fq", fastq(GOOD) + b"@r5\nATG\n+\nII\n" + fastq(GOOD), "FASTQ record 6 is malformed", 5),
        ("no-plus.fq", fastq(GOOD[:2]) + b"@r2\nATG\nIII\nIII\n", "FASTQ record 3 is malformed or cut short", 2),
        ("truncated.fa.gz", gzip.compress(fasta(READS))[:300_000], "gzip stream is truncated or corrupt", None),
        ("corrupt.gz", b"\x1f\x8b" + b"x" * 40, "gzip stream is truncated or corrupt", 0),
        ("bad-deflate.gz", gzip.compress(b">r\nATG\n")[:10] + b"\xff" * 40, "gzip stream is truncated or corrupt", 0),
    ],
)
def test_bad_input(tmp_path, name, data, message, written):
    src = tmp_path / name
    if data is not None:
        src.write_bytes(data)
    out = tmp_path / "out.fa"
    proc = cli(str(src), "-o", str(out))
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert message in err and err.count("\n") == 1 and "Traceback" not in err
    got = out.read_bytes() if out.exists() else b""
    if written is not None:
        assert got == expected(GOOD[:written])
    else:
        # Cut mid-stream: the records decoded before the fault stay written, whole.
        whole = expected(READS)
        assert len(whole) // 10 < len(got) < len(whole) and whole.startswith(got) and got.endswith(b"\n")


PEAK = """
import sys
sys.argv = ["translate_fasta.py", {src!r}, "-o", {out!r}]
sys.path.insert(0, {examples!r})
import translate_fasta
assert translate_fasta.main(sys.argv[1:]) == 0
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print(int(line.split()[1]) * 1024)
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs Linux /proc")
@pytest.mark.skipif(UNDER_ASAN, reason="resident memory is ASan's under the sanitizer")
def test_memory_does_not_grow_with_the_input(tmp_path):
    # The high-water mark of a fresh process, which a larger file must not raise
    # by more than noise: records are read and written a chunk at a time.
    rng = random.Random(17)
    reads = b"".join(b">r%d\n%s\n" % (i, bytes(rng.choice(b"ACGT") for _ in range(150))) for i in range(2000))
    peaks = []
    for copies in (10, 100):  # about 3 MB, then 30 MB
        src = tmp_path / f"in{copies}.fa"
        src.write_bytes(reads * copies)
        code = PEAK.format(src=str(src), out=str(tmp_path / "out.fa"), examples=str(RECIPE.parent))
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        peaks.append(int(proc.stdout))
    assert peaks[1] - peaks[0] < 4 << 20, peaks

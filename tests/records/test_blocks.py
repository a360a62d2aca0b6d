"""The record engine (tavrin_bulk._engine) against the plain Python model of
the file job, with the input cut into blocks at every place."""

import random
import sys
import threading
import time

import child
import file_model
import pytest
from conftest import fewer_emulated
from engine_calls import engine_translate
from tavrin_bulk import _engine
from tavrin_bulk._files import blocks as _blocks
from tavrin_bulk._files import input as _input

OPTIONS = [
    {},
    {"bidi": True},
    {"reduce": True},
    {"bidi": True, "reduce": True, "as_is": True},
    {"as_is": True},
]


def fq(header, seq, plus=b"+", quality=None):
    return b"@" + header + b"\n" + seq + b"\n" + plus + b"\n" + (b"I" * len(seq) if quality is None else quality) + b"\n"


# The layouts that real files have, and the edges of the reading rules.
CASES = {
    "fasta blank lines between and at the end": b">a\nATGGCC\n\n\n>b\n\nAAA\n\n>c\nTTT\n\n\n\n",
    "fasta header with no sequence": b">a\n>b desc\n>c\nATG\n>d",
    "fasta > inside a header": b">a>b c>d\nATG\n>x >y\nGCC>\n",
    "fasta no final line break": b">a\nATGGC",
    "fasta header only, no line break": b">only",
    "fasta crlf": b">a x\r\nATG\r\nGCC\r\n>b\r\n\r\nTAA\r\n",
    "fasta lone cr kept": b">a\rb\nAT\rG\n>c\nATG\r",
    "fasta soft-masked and rna": b">s\natggcc uaa\tAUG\n>t\nNNNacgu\n",
    "fasta empty markers": b">\n>\n\n>",
    "fastq quality starting with @ and +": fq(b"r1", b"ATGGCC", quality=b"@@+III") + fq(b"r2", b"AT", quality=b"+@"),
    "fastq + repeats the header": fq(b"r1 x", b"ATGAAA", plus=b"+r1 x") + fq(b"r2", b"", plus=b"+r2"),
    "fastq no final line break": fq(b"a", b"ATG") + b"@b\nAAA\n+\nIII",
    "fastq blank lines at the end": fq(b"a", b"ATG") + b"\n\n\n\n\n\n\n",
    "fastq crlf and blank crlf lines at the end": b"@a\r\nATG\r\n+\r\nIII\r\n\r\n\r\n\r\n\r\n\r\n",
    "fastq empty record": b"@\n\n+\n\n",
    "fastq empty records then blank lines": b"@\n\n+\n\n@\n\n+\n\n\n\n",
    "fastq blank line between records": fq(b"a", b"ATG") + b"\n" + fq(b"b", b"ATG"),
    "fastq four blank lines between records": fq(b"a", b"ATG") + b"\n\n\n\n" + fq(b"b", b"ATG"),
    "fastq cut short": fq(b"a", b"ATG") + b"@b\nATG\n+\n",
    "fastq cut short then blank lines": fq(b"a", b"ATG") + b"@b\nATG\n\n\n",
    "fastq quality too short": fq(b"a", b"ATG") + fq(b"b", b"ATG", quality=b"II") + fq(b"c", b"A"),
    "fastq no plus": fq(b"a", b"ATG") + b"@b\nATG\n-\nIII\n",
    "fastq header without @": fq(b"a", b"ATG") + b"b\nATG\n+\nIII\n",
    "fastq cr at the very end": fq(b"a", b"ATG") + b"@b\nA\n+\nI\r",
    "fastq lowercase, spaces, U": fq(b"a", b"atg gcc\tuaa", quality=b"IIIIIIIIIII"),
}


def compare(data, cuts=(), threads=1, **options):
    """Blocks of whole records, and a long record cut across blocks at every line break held."""
    want = file_model.translate(data, **options)
    for piece_bytes in (None, 1):
        got = engine_translate(data, cuts, threads, piece_bytes=piece_bytes, **options)
        assert got == want, (data, cuts, piece_bytes, options)


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: "-".join(o) or "default")
@pytest.mark.parametrize("name", CASES)
def test_every_cut_of_each_case(name, options):
    data = CASES[name]
    for cut in range(len(data) + 1):
        compare(data, [cut], **options)
    compare(data, range(len(data)), **options)  # a byte at a time


def test_worked_example():
    out, counts, error = engine_translate(b">r1 x\nATGGCC\nTAA\n>r2\n@q\r\nGG\n", [7])
    assert (out, counts, error) == (b">r1 x\nMA*\n>r2\nX_\n", (2, 13, 5), None)


def structured(rng):
    """Records with random headers and sequences, now and then broken."""
    fastq = rng.random() < 0.5
    eol = rng.choice([b"\n", b"\r\n"])
    parts = []
    for _ in range(rng.randrange(0, 30)):
        header = bytes(rng.choice(b"ab >@+\t\r\xff") for _ in range(rng.randrange(0, 6)))
        seq = bytes(rng.choice(b"ACGTacgtuUN \t\r>") for _ in range(rng.choice([0, 1, 2, 3, 7, 60, 200])))
        if fastq:
            quality = b"I" * (len(seq) + (rng.random() < 0.03))
            parts.append(b"@" + header + eol + seq + eol + b"+" + eol + quality + eol)
        else:
            lines = [seq[i : i + 13] for i in range(0, len(seq), 13)] if rng.random() < 0.5 else [seq]
            parts.append(b">" + header + eol + b"".join(line + eol for line in lines))
        if rng.random() < 0.05:
            parts.append(eol * rng.randrange(1, 6))
    data = b"".join(parts)
    if data and rng.random() < 0.2:
        data = data[: rng.randrange(1, len(data) + 1)]  # cut off anywhere
    return data


@pytest.mark.parametrize("seed", fewer_emulated(range(6), keep={0, 1}))
@pytest.mark.parametrize("threads", [1, 2])
def test_generated_inputs_cut_anywhere(seed, threads):
    rng = random.Random(seed)
    for _ in range(150):
        data = structured(rng)
        cuts = [rng.randrange(len(data) + 1) for _ in range(rng.randrange(0, 12))]
        compare(data, cuts, threads, **rng.choice(OPTIONS))


@pytest.mark.parametrize("seed", fewer_emulated(range(3), keep={0}))
def test_arbitrary_bytes(seed):
    # Any bytes after the first marker: an output or an error, the model's.
    rng = random.Random(seed)
    for _ in range(300):
        body = rng.randbytes(rng.randrange(0, 300))
        for marker in (b">", b"@"):
            data = marker + body
            compare(data, [rng.randrange(len(data) + 1) for _ in range(3)], 2, **rng.choice(OPTIONS))


@pytest.mark.parametrize("fastq", [False, True])
def test_record_longer_than_many_blocks(fastq):
    seq = random.Random(5).randbytes(3_000_000).translate(bytes(b"ACGTacgt"[i % 8] for i in range(256)))
    if fastq:
        data = fq(b"long", seq) + fq(b"next", b"ATG")
    else:
        data = b">long\n" + b"\n".join(seq[i : i + 80] for i in range(0, len(seq), 80)) + b"\n>next\nATG\n"
    compare(data, range(0, len(data), 65536), threads=2)


@pytest.mark.parametrize("width", [3, 7])
def test_steady_line_lengths(width):
    """Every line width + 1 bytes long: a line break in the same byte lane of
    every eight-byte word, the most a lane of the line count can take."""
    name, seq = b"n" * (width - 1), b"ACGT" * 2
    record = fq(name, seq[:width], plus=b"+" + name)
    data = record * 400  # thousands of words in one piece
    compare(data)
    compare(data, [len(data) // 2 + 1])


@pytest.mark.parametrize("dropped", [b" ", b"\t"], ids=["space", "tab"])
def test_a_lone_dropped_byte_anywhere_in_a_line(dropped):
    """The one byte to drop, at every place of lines around the eight-byte steps."""
    bases = b"ATGGCCAAATGGCCAAATTTGGCCAAATGGCC"
    for n in (1, 7, 8, 9, 15, 16, 17, 24, 31):
        for at in range(n + 1):
            seq = bases[:at] + dropped + bases[at:n]
            compare(b">r\n" + seq + b"\n")
            compare(fq(b"r", seq))
    compare(b">r\nATGGCCAAAT GGCCAAATTT\n")


@pytest.mark.parametrize("threads", [2, 3, 8, 15, 40])
def test_blocks_in_flight_are_bounded(threads):
    """However slow the work, at most 2 * threads + 1 blocks are held at once,
    and their bytes no more than five chunks' whatever the threads: more
    threads read smaller blocks, and past half a chunk fewer."""
    chunk = _blocks.chunk_bytes(threads)
    assert _input.CHUNK // 2 <= chunk <= _input.CHUNK
    given, delivered, most = [0], [], [0]

    def blocks():
        for i in range(120):
            most[0] = max(most[0], given[0] - len(delivered))
            given[0] += 1
            yield i

    def work(i):
        time.sleep(0.001)
        return i

    _blocks.run(blocks(), work, delivered.append, threads)
    assert delivered == list(range(120))
    held = most[0] + 1  # and the one about to be given
    assert held <= _blocks.depth(threads) <= 2 * threads + 1
    assert held * chunk <= _blocks.IN_FLIGHT_CHUNKS * _input.CHUNK
    if threads <= 2:
        assert chunk == _input.CHUNK  # what two threads keep in flight is the bound


def test_a_stall_delivers_everything_in_flight():
    delivered, at_stall = [], []

    def blocks():
        yield from (1, 2, 3)
        yield _blocks.STALLED
        yield 4

    _blocks.run(blocks(), lambda b: b, delivered.append, 2, lambda: at_stall.append(list(delivered)))
    assert at_stall == [[1, 2, 3]] and delivered == [1, 2, 3, 4]


def test_blocks_end_where_records_end():
    cutter = _engine.Cutter(fastq=True)
    cutter.push(b"@a\nAT\n+\nII\n@b\nA")
    assert cutter.take() is not None and cutter.held == len(b"@b\nA")
    cutter.push(b"T\n+\n")
    assert cutter.take() is None  # no record ends here yet
    cutter.push(b"II\n\n\n\n\n")
    assert len(cutter.take()) == len(b"@b\nAT\n+\nII\n")  # blank lines wait for the end
    assert len(cutter.finish()) == 4 and cutter.finish() is None


def test_outputs_are_read_only_bytes_like():
    cutter = _engine.Cutter(fastq=False)
    cutter.push(b">a\nATG\n")
    out, *counts = _engine.Translation().run(cutter.finish())
    view = memoryview(out)
    assert view.readonly and bytes(view) == bytes(out) == b">a\nM\n" and counts == [1, 3, 1, 0]


@pytest.mark.parametrize("bad", ["text", None, 7, [b"x"]])
def test_push_takes_bytes_like_objects_only(bad):
    with pytest.raises(TypeError):
        _engine.Cutter(fastq=False).push(bad)


def test_push_takes_any_contiguous_buffer():
    cutter = _engine.Cutter(fastq=False)
    cutter.push(memoryview(bytearray(b">a\nATG\n>b\n")))
    assert cutter.take() is not None
    with pytest.raises(BufferError):
        cutter.push(memoryview(b">a\nATG\n")[::2])


def test_one_job_from_many_threads():
    # Blocks translated side by side with the lock released share only the
    # job's options, which nothing changes.
    data = b"".join(b">r%d\n%s\n" % (i, b"ATGGCCAAA" * (i % 50)) for i in range(3000))
    cutter = _engine.Cutter(fastq=False)
    cutter.push(data)
    block = cutter.finish()
    job = _engine.Translation(bidi=True)
    want = bytes(job.run(block)[0])
    results = []
    threads = [threading.Thread(target=lambda: results.append(bytes(job.run(block)[0]))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 8


@pytest.mark.parametrize("first", ["tavrin", "tavrin_bulk._engine"])
def test_each_module_translates_its_own_exceptions_whichever_loads_first(first):
    """Both extension modules raise ValueError, in either order of import: in
    the release wheels each carries its own C++ runtime, and the module loaded
    first once translated the other's exceptions into "Caught an unknown exception!"."""
    code = f"""
import importlib, sys
importlib.import_module({first!r})
import tavrin
from tavrin_bulk import _engine
for call in (lambda: tavrin.tokenize_bytes(b"", 1), lambda: _engine.check_windows(0, 1)):
    try:
        call()
    except ValueError:
        continue
    except BaseException as e:
        sys.exit(f"{{type(e).__name__}}: {{e}}")
    sys.exit("no error")
"""
    proc = child.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr + proc.stdout

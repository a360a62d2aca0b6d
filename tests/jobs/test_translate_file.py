"""The file job, tavrin_bulk: FASTA or FASTQ files in, protein FASTA out, as a
function and as the tavrin-translate command."""

import gzip
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest
import child
import file_model
import tavrin_bulk
from conftest import UNDER_ASAN, partial_of
from record_files import COMMAND, LAYOUTS, READS, compressions, expected, fasta, fastq, generated_records, multi_member
from tavrin_bulk import cli as tavrin_cli
from tavrin_bulk._files import output as _output


def run(tmp_path, data, *flags, name="in"):
    src = tmp_path / name
    src.write_bytes(data)
    out = tmp_path / "out.fa"
    status = tavrin_cli.main([str(src), "-o", str(out), *flags])
    return status, out.read_bytes()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("eol", [b"\n", b"\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("reader", [*compressions(), pytest.param("multi", id="multi-member")])
@pytest.mark.parametrize("chunk", [5, 64, 1 << 20], ids=lambda c: f"chunk{c}")
@pytest.mark.parametrize("as_is", [False, True], ids=["as-peers", "as-is"])
@pytest.mark.parametrize("threads", [1, 2], ids=lambda t: f"threads{t}")
@pytest.mark.slow_emulated
def test_output_equals_the_model(recipe, tmp_path, monkeypatch, layout, eol, reader, chunk, as_is, threads):
    # Small chunks cut records, line ends and \r\n pairs at every place, and
    # make many blocks for the threads to finish out of order.
    monkeypatch.setattr(recipe, "CHUNK", chunk)
    records = generated_records(seed=f"{layout}{eol}{getattr(reader, '__name__', reader)}{chunk}")
    data = LAYOUTS[layout](records, eol)
    compressed = data
    if reader == "multi":
        compressed = multi_member(data)
    elif reader is not None:
        monkeypatch.setattr(recipe, "gzip_module", lambda: reader)
        compressed = gzip.compress(data)
    status, out = run(tmp_path, compressed, *(["--as-is"] if as_is else []), "--threads", str(threads))
    assert status == 0
    assert out == expected(records, as_is=as_is) == file_model.translate(data, as_is=as_is)[0]


@pytest.mark.parametrize("flags, bidi, reduce", [(["--bidi"], True, False), (["--reduce"], False, True),
                                                  (["--bidi", "--reduce"], True, True)])
def test_bidi_and_reduce(recipe, tmp_path, flags, bidi, reduce):
    records = generated_records(seed=7)
    status, out = run(tmp_path, fasta(records, 60), *flags)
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
    assert run(tmp_path, data) == (0, out)


def test_long_record_is_held_whole(recipe, tmp_path, monkeypatch):
    monkeypatch.setattr(recipe, "CHUNK", 1000)
    seq = bytes(random.Random(3).choice(b"ACGT") for _ in range(50_001))
    records = [(b"chr", seq), (b"next", b"ATG")]
    assert run(tmp_path, fasta(records, 70), "--bidi") == (0, expected(records, bidi=True))


def cli(*args, stdin=b""):
    return child.run([*COMMAND, *args], input=stdin, capture_output=True)


def main_in_process(capsys, *args):
    """The command's exit status and what it wrote on standard error, run in this process."""
    status = tavrin_cli.main(list(args))
    return status, capsys.readouterr().err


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
@pytest.mark.parametrize(
    "name, data, message, written",
    [
        ("missing.fa", None, "missing.fa: No such file or directory", 0),
        ("text.txt", b"hello\n", "neither FASTA nor FASTQ", 0),
        ("blank.fa", b"\n>r\nATG\n", "neither FASTA nor FASTQ", 0),
        ("cut.fq", fastq(GOOD) + b"@r5\nATG\n+\n", "FASTQ record 6 is cut short", 5),
        ("short-quality.fq", fastq(GOOD) + b"@r5\nATG\n+\nII\n" + fastq(GOOD), "FASTQ record 6 is malformed", 5),
        ("no-plus.fq", fastq(GOOD[:2]) + b"@r2\nATG\nIII\nIII\n", "FASTQ record 3 is malformed or cut short", 2),
        ("truncated.fa.gz", gzip.compress(fasta(READS), compresslevel=1, mtime=0)[:300_000], "gzip stream is truncated or corrupt", None),
        ("corrupt.gz", b"\x1f\x8b" + b"x" * 40, "gzip stream is truncated or corrupt", 0),
        ("bad-deflate.gz", gzip.compress(b">r\nATG\n", mtime=0)[:10] + b"\xff" * 40, "gzip stream is truncated or corrupt", 0),
    ],
)
def test_bad_input(tmp_path, capsys, name, data, message, written):
    src = tmp_path / name
    if data is not None:
        src.write_bytes(data)
    out = tmp_path / "out.fa"
    status, err = main_in_process(capsys, str(src), "-o", str(out))
    assert status == 1
    assert message in err and err.count("\n") == 1 and "Traceback" not in err
    # A failed run never passes for a finished one: what it wrote is kept
    # under the hidden partial name, which the message names.
    assert not out.exists()
    partial = partial_of(out)
    assert (f"(the output so far is kept in {partial})" in err) == partial.exists()
    got = partial.read_bytes() if partial.exists() else b""
    if written is not None:
        assert got == expected(GOOD[:written])
    else:
        # Cut mid-stream: the records decoded before the fault stay written, whole.
        whole = expected(READS)
        assert len(whole) // 10 < len(got) < len(whole) and whole.startswith(got) and got.endswith(b"\n")


PEAK = """
from tavrin_bulk import cli
assert cli.main([{src!r}, "-o", {out!r}, "--threads", "{threads}"]) == 0
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print(int(line.split()[1]) * 1024)
"""


# The threads of a run whose memory is measured: its pipeline holds 2 x 4 + 1
# blocks, which both inputs fill.
PEAK_THREADS = 4


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs Linux /proc")
@pytest.mark.skipif(UNDER_ASAN, reason="resident memory is ASan's under the sanitizer")
@pytest.mark.slow_emulated
def test_memory_does_not_grow_with_the_input(tmp_path):
    # The high-water mark of a fresh process, which a larger file must not raise
    # by more than noise: a fixed number of blocks is in flight, each about a
    # chunk, whatever the input's size.  Both inputs here fill the pipeline
    # of the threads the runs are given, however many cores the machine has.
    rng = random.Random(17)
    reads = b"".join(b">r%d\n%s\n" % (i, bytes(rng.choice(b"ACGT") for _ in range(150))) for i in range(2000))
    peaks = []
    for copies in (100, 200):  # about 33 MB, then 66 MB
        src = tmp_path / f"in{copies}.fa"
        src.write_bytes(reads * copies)
        code = PEAK.format(src=str(src), out=str(tmp_path / "out.fa"), threads=PEAK_THREADS)
        proc = child.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        peaks.append(int(proc.stdout))
    assert peaks[1] - peaks[0] < 6 << 20, peaks
    assert peaks[1] < 64 << 20, peaks


@pytest.mark.parametrize(
    "data, peers, as_is",
    [
        (b">soft masked\natggccTAA\n", b">soft masked\nMA*\n", b">soft masked\nXX*\n"),
        (b">rna\nAUGGCCUAA\n", b">rna\nMA*\n", b">rna\nXAX\n"),
        (b">rna lower\naugGCcuaa\n", b">rna lower\nMA*\n", b">rna lower\nXXX\n"),
        (b">gaps\nATG GCC\t\nTA A\n", b">gaps\nMA*\n", b">gaps\nMXXX\n"),
        (b"@atg u\natg gcc uaa\n+\nIIIIIIIIIII\n", b">atg u\nMA*\n", b">atg u\nXXX_\n"),
        (b">amb\nCTNnnn\n", b">amb\nXX\n", b">amb\nXX\n"),  # ambiguity codes stay X
    ],
    ids=["soft-masked", "rna", "rna lower", "whitespace", "fastq", "ambiguity"],
)
def test_letters_read_as_the_peers_read_them(tmp_path, data, peers, as_is):
    assert run(tmp_path, data) == (0, peers)
    assert run(tmp_path, data, "--as-is") == (0, as_is)


def test_function_reports_what_it_did(tmp_path):
    records = [(b"a", b"ATGGCCTAA"), (b"b x", b"at g"), (b"c", b"")]
    src, dst = tmp_path / "in.fa", tmp_path / "out.fa"
    src.write_bytes(fasta(records))
    done = tavrin_bulk.translate_file(src, dst, bidi=True)
    assert done == tavrin_bulk.FileTranslation(records=3, bases=9 + 3 + 0, residues=3 + 1 + 0)
    assert dst.read_bytes() == expected(records, bidi=True)


def test_function_names_the_bad_input(tmp_path):
    src = tmp_path / "bad.fq"
    src.write_bytes(fastq(GOOD) + b"@r5\nATG\n")
    with pytest.raises(tavrin_bulk.InputError, match=r"bad\.fq: FASTQ record 6 is cut short"):
        tavrin_bulk.translate_file(str(src), str(tmp_path / "out.fa"))
    assert partial_of(tmp_path / "out.fa").read_bytes() == expected(GOOD)


def same_as_input(src, tmp_path):
    """Ways to name the input as the output."""
    (tmp_path / "link.fa").symlink_to(src)
    os.link(src, tmp_path / "hard.fa")
    return [str(src), str(tmp_path / "." / src.name), str(tmp_path / "link.fa"), str(tmp_path / "hard.fa")]


@pytest.mark.parametrize("way", range(4), ids=["same path", "other spelling", "symlink", "hard link"])
def test_output_that_is_the_input_is_refused(tmp_path, capsys, way):
    src = tmp_path / "big.fa"
    data = fasta(READS[:3000])  # several chunks
    src.write_bytes(data)
    target = same_as_input(src, tmp_path)[way]
    status, err = main_in_process(capsys, str(src), "-o", target)
    assert status == 1
    assert "is the input; not writing over it" in err and err.count("\n") == 1
    assert src.read_bytes() == data


def test_output_that_is_standard_input_is_refused(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(fasta(GOOD))
    with open(src, "rb") as stdin:
        proc = child.run([*COMMAND, "-", "-o", str(src)], stdin=stdin, capture_output=True)
    assert proc.returncode == 1 and b"not writing over it" in proc.stderr
    assert src.read_bytes() == fasta(GOOD)


@pytest.mark.parametrize("writer", compressions()[1:])
def test_gzip_output(tmp_path, monkeypatch, writer):
    monkeypatch.setattr(_output, "gzip_writer",
                        lambda file: writer.GzipFile(filename="", mode="wb", fileobj=file, compresslevel=1))
    records = generated_records(seed=23)
    src, out = tmp_path / "in.fq", tmp_path / "out.fa.gz"
    src.write_bytes(fastq(records))
    assert tavrin_cli.main([str(src), "-o", str(out)]) == 0
    assert gzip.decompress(out.read_bytes()) == expected(records)


def test_failed_run_leaves_valid_gzip_of_what_was_written(tmp_path, capsys):
    src, out = tmp_path / "cut.fq", tmp_path / "out.fa.gz"
    src.write_bytes(fastq(GOOD) + b"@r5\nATG\n+\nII\n")
    status, err = main_in_process(capsys, str(src), "-o", str(out))
    assert status == 1 and "FASTQ record 6" in err
    assert gzip.decompress(partial_of(out).read_bytes()) == expected(GOOD)


def test_broken_pipe_ends_quietly(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(fasta(READS))
    proc = child.run(f"{' '.join(COMMAND)} {src} | head -c 100 > /dev/null", shell=True,
                          capture_output=True)
    assert proc.returncode == 0 and proc.stderr == b""


def test_interrupt_ends_the_run_without_a_traceback():
    # Blocked reading standard input, mid-record, with the reader thread running.
    with child.started([*COMMAND, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE) as proc:
        proc.stdin.write(fasta(READS[:2000]))  # more than a chunk: some proteins come out
        proc.stdin.flush()
        assert child.read_line(proc.stdout).startswith(b">read0")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=child.TIMEOUT)
    assert proc.returncode == 130, err
    assert err == b"tavrin-translate: interrupted\n"


def test_installed_as_a_command():
    path = Path(sys.executable).parent / "tavrin-translate"
    if not path.exists():
        pytest.skip("installed without scripts (pip --target)")
    proc = child.run([path, "-"], input=b">r\natgGCCtaa\n", capture_output=True)
    assert proc.returncode == 0 and proc.stdout == b">r\nMA*\n"
    assert proc.stderr == b""


@pytest.mark.parametrize(
    "argv",
    [
        ["in.fa"],
        ["-"],
        ["in.fa", "-o", "out.fa", "--bidi", "--reduce", "--as-is", "--progress"],
        ["--bidi", "in.fa", "--output", "out.fa.gz"],
        ["in.fa", "--output=out.fa", "--threads", "3"],
        ["in.fa", "-oout.fa", "--threads=1"],
        ["in.fa", "-o", "-"],
        ["in.fa", "-o", "a", "-o", "b"],
    ],
)
def test_quick_argument_parsing_agrees_with_argparse(argv):
    assert tavrin_cli.quick_parse(argv) == vars(tavrin_cli.parser().parse_args(argv))


@pytest.mark.parametrize(
    "argv",
    [[], ["--help"], ["in.fa", "--bid"], ["a.fa", "b.fa"], ["in.fa", "-o"], ["in.fa", "--threads", "0"],
     ["in.fa", "--threads", "-1"], ["in.fa", "--threads", "x"], ["in.fa", "-o", "--bidi"], ["in.fa", "--bidi=1"],
     ["in.fa", "--"], ["-x.fa"]],
)
def test_anything_else_goes_to_argparse(argv):
    assert tavrin_cli.quick_parse(argv) is None


@pytest.mark.parametrize("value", ["0", "-2", "two"])
def test_bad_thread_counts_are_refused(capsys, value):
    with pytest.raises(SystemExit) as stop:
        tavrin_cli.main(["in.fa", "--threads", value])
    assert stop.value.code == 2 and "--threads" in capsys.readouterr().err


@pytest.mark.parametrize("threads", [0, -1, 1.5, "2", True])
def test_function_refuses_bad_thread_counts(tmp_path, threads):
    with pytest.raises(ValueError, match="threads must be a positive int"):
        tavrin_bulk.translate_file(tmp_path / "none.fa", threads=threads)


def bgzf(data, size=65280):
    """data as BGZF, the blocked gzip of bgzip: members of `size` bytes with their
    size in the header's BC field, and the empty member that ends the file."""
    import struct
    import zlib

    def member(piece):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        deflated = c.compress(piece) + c.flush()
        header = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<H2sHH", 6, b"BC", 2, 25 + len(deflated))
        return header + deflated + struct.pack("<II", zlib.crc32(piece), len(piece))

    return b"".join(member(data[i : i + size]) for i in range(0, len(data), size)) + member(b"")


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("size", [100, 65280])
def test_bgzf(tmp_path, threads, size):
    data = fastq(READS[:1500])
    status, out = run(tmp_path, bgzf(data, size), "--threads", str(threads))
    assert status == 0 and out == file_model.translate(data)[0]

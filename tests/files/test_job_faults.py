"""The file jobs under what goes wrong around them: input from named pipes,
the run stopped by a signal, a full disk or a write failing mid-file, memory
running out, and arguments of the wrong type."""

import gzip
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import child
from conftest import partial_of
from tavrin_bulk import cli as tavrin_cli, kmer_ids, tokenize_file, Vocabulary
from tavrin_bulk._files import input as _input, signals as _signals
from tavrin_bulk._jobs import dataset as _dataset
from record_files import COMMAND, READS, expected, fasta, fastq

pq = pytest.importorskip("pyarrow.parquet")

TOKENIZE = [sys.executable, "-c", "import sys; from tavrin_bulk.cli import tokenize_main; sys.exit(tokenize_main())"]


def rows(path):
    return [(r["name"], r["input_ids"]) for r in pq.read_table(path).to_pylist()]


def model_rows(records, k):
    vocab = Vocabulary.kmers(k)
    return [(h.decode().split(" ")[0], kmer_ids(s, k, vocab).tolist()) for h, s in records]


def feed(path, data, first=1, pause=0.0):
    """A thread that writes data into the pipe at `path`: `first` bytes on
    their own (a reader's first read gets just those), then the rest."""
    def write():
        with open(path, "wb", buffering=0) as pipe:
            pipe.write(data[:first])
            time.sleep(pause)
            pipe.write(data[first:])

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


GZ_READS = gzip.compress(fastq(READS[:300]))


@pytest.mark.parametrize("first", [1, 2, 64], ids=lambda n: f"first{n}")
@pytest.mark.parametrize("data", [GZ_READS, fastq(READS[:300])], ids=["gzip", "plain"])
def test_input_from_a_named_pipe(tmp_path, first, data):
    pipe, out = tmp_path / "in.fq", tmp_path / "out.fa"
    os.mkfifo(pipe)
    writer = feed(pipe, data, first, pause=0.05)
    assert tavrin_cli.main([str(pipe), "-o", str(out)]) == 0
    writer.join(child.TIMEOUT)
    assert out.read_bytes() == expected(READS[:300])


@pytest.mark.slow_emulated
def test_process_substitution_with_both_commands(tmp_path):
    src = tmp_path / "in.fq.gz"
    src.write_bytes(GZ_READS)
    translate = " ".join(COMMAND)
    tokenize = " ".join(f"'{a}'" for a in TOKENIZE)
    script = (f"{translate} <(cat {src}) -o {tmp_path / 'out.fa'} && "
              f"{tokenize} <(cat {src}) -k 4 -o {tmp_path / 'out.parquet'}")
    proc = child.run(["bash", "-c", script], capture_output=True)
    assert proc.returncode == 0 and proc.stderr == b""
    assert (tmp_path / "out.fa").read_bytes() == expected(READS[:300])
    assert rows(tmp_path / "out.parquet") == model_rows(READS[:300], 4)


# Small row groups, so that a run stopped early has written some.
# Small blocks as well as small row groups: once the file is past 100 kB, whole
# row groups are in it whatever a slow machine (an emulator, a sanitizer) was
# writing at that moment; one block of 1 MiB would be a row group of 800 kB.
SMALL_GROUPS = ("from tavrin_bulk._jobs import dataset as _dataset; from tavrin_bulk._files import input as _input; "
                "_dataset.LAYOUT_OPTIONS['row_group_ids'] = 5000; "
                "_input.CHUNK = 16 << 10; ")


def stopped_once_written(args, data, partial, least, signum):
    """The command on `data` through a pipe that stays open (the run can only
    end by the signal), stopped by `signum` once `partial` holds more than
    `least` bytes: (exit status, standard error)."""
    with child.started(args, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        proc.stdin.write(data)
        proc.stdin.flush()
        child.wait_until(lambda: partial.exists() and partial.stat().st_size > least, proc)
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=child.TIMEOUT)
    return proc.returncode, err


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
@pytest.mark.slow_emulated
def test_a_signal_leaves_a_parquet_file_that_reads(tmp_path, signum):
    out = tmp_path / "out.parquet"
    partial = partial_of(out)
    args = [TOKENIZE[0], "-c", SMALL_GROUPS + TOKENIZE[2], "-", "-k", "6", "-o", str(out)]
    status, err = stopped_once_written(args, fastq(READS[:6000]), partial, 100_000, signum)
    assert status == 128 + signum, err
    message = "interrupted" if signum == signal.SIGINT else f"stopped by {signum.name}"
    assert err == f"tavrin-tokenize: {message} (the output so far is kept in {partial})\n".encode()
    assert not out.exists()  # a stopped run never passes for a finished one
    got = rows(partial)
    assert 0 < len(got) <= 6000 and got == model_rows(READS[: len(got)], 6)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.slow_emulated
def test_a_signal_leaves_valid_gzip_output(tmp_path, signum):
    out = tmp_path / "out.fa.gz"
    partial = partial_of(out)
    status, err = stopped_once_written([*COMMAND, "-", "-o", str(out)], fasta(READS), partial, 0, signum)
    assert status == 128 + signum, err
    assert not out.exists()
    got = gzip.decompress(partial.read_bytes())
    assert got and expected(READS).startswith(got) and got.endswith(b"\n")


def test_a_signal_while_the_output_closes_waits_for_it(tmp_path, monkeypatch):
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(fasta(READS[:50]))
    real_close = _dataset._ParquetFile.close

    def close(self):
        signal.raise_signal(signal.SIGTERM)  # just as the last row group and the footer are to be written
        real_close(self)

    monkeypatch.setattr(_dataset._ParquetFile, "close", close)
    with pytest.raises(_signals.Stopped) as stopped:
        with _signals.handled():
            tokenize_file(src, out, 4)
    assert stopped.value.signum == signal.SIGTERM
    assert stopped.value.kept == str(partial_of(out))
    assert rows(partial_of(out)) == model_rows(READS[:50], 4)
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL  # the handlers from before, again


@pytest.mark.slow_emulated
def test_a_stall_in_a_pipe_ends_no_row_group(tmp_path):
    """Input arriving in bursts: each pause would otherwise close a row group."""
    read_end, write_end = os.pipe()
    data = fastq(READS[:2000])
    bursts = [data[i : i + 20_000] for i in range(0, len(data), 20_000)]

    def write():
        with open(write_end, "wb", buffering=0) as pipe:
            for burst in bursts:
                pipe.write(burst)
                time.sleep(0.05)  # longer than the engine waits before it calls the pipe stalled

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    out = tmp_path / "out.parquet"
    try:
        tokenize_file(f"/dev/fd/{read_end}", out, 6, threads=2)
    finally:
        os.close(read_end)
        writer.join(child.TIMEOUT)
    assert pq.ParquetFile(out).num_row_groups == 1
    assert rows(out) == model_rows(READS[:2000], 6)


@pytest.mark.parametrize("limit, value", [("row_group_ids", 200), ("row_group_bytes", 3000)])
def test_rows_come_in_bounded_row_groups(tmp_path, monkeypatch, limit, value):
    """Every row group after the first carries its own dictionary page, and
    records with no IDs at all (shorter than k) still end row groups, so what
    is held stays bounded."""
    monkeypatch.setitem(_dataset.LAYOUT_OPTIONS, limit, value)
    k = 6 if limit == "row_group_ids" else 15  # 15: no read has a window
    records = [(b"r%d" % i, READS[i][1][: 5 + i % 10]) for i in range(3000)]
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(fasta(records))
    monkeypatch.setattr("tavrin_bulk._files.input.CHUNK", 4096)
    tokenize_file(src, out, k, threads=2)
    meta = pq.ParquetFile(out).metadata
    assert meta.num_row_groups > 5
    # Bounded by the limit plus one block's pages (4 KiB of input makes at most ~300 rows).
    assert max(meta.row_group(i).num_rows for i in range(meta.num_row_groups)) < value + 400
    assert rows(out) == model_rows(records, k)


def test_the_byte_bound_counts_the_ids(tmp_path, monkeypatch):
    """Rows of many IDs and short names: the IDs' pages end row groups by
    their bytes too, before the count of IDs would."""
    bound = 20_000
    monkeypatch.setitem(_dataset.LAYOUT_OPTIONS, "row_group_bytes", bound)
    monkeypatch.setattr(_input, "CHUNK", 4096)  # a block's pages: a few kB
    records = [(b"r%d" % i, READS[i][1] * 7) for i in range(300)]
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(fasta(records))
    tokenize_file(src, out, 3, threads=2)
    meta = pq.ParquetFile(out).metadata
    sizes = [sum(meta.row_group(i).column(j).total_compressed_size for j in range(meta.num_columns))
             for i in range(meta.num_row_groups)]
    assert len(sizes) > 5 and max(sizes) < bound + 8000, sizes
    assert rows(out) == model_rows(records, 3)


@pytest.mark.parametrize("specials", [(), ("[UNK]",)], ids=["largest-65535", "largest-65536"])
def test_the_dictionary_threshold(tmp_path, specials):
    """IDs up to 65,535 go in a dictionary; one more and they are written plain."""
    vocab = Vocabulary.kmers(8, specials=specials, unk_token=None)
    records = [(b"r0", b"TTTTTTTTAC"), (b"r1", b"ACGTACGTTTTT")]
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(fasta(records))
    tokenize_file(src, out, 8, vocab)
    assert rows(out) == [("r0", kmer_ids(records[0][1], 8, vocab).tolist()),
                         ("r1", kmer_ids(records[1][1], 8, vocab).tolist())]
    assert rows(out)[0][1][0] == len(specials) + 4**8 - 1  # TTTTTTTT, the largest ID


class FailingWrites:
    """os.write that fails (like a full disk) once `budget` bytes are written,
    after a partial write."""

    def __init__(self, budget, error):
        self.budget, self.error, self.real = budget, error, os.write

    def __call__(self, fd, data):
        if self.budget <= 0:
            raise self.error
        n = self.real(fd, bytes(data[: self.budget]))
        self.budget -= n
        return n


@pytest.mark.parametrize("budget", [50_000, 120_000, 200_000, 380_000])
@pytest.mark.parametrize("make_error", [lambda: OSError(28, "No space left on device"), KeyboardInterrupt],
                         ids=["disk-full", "interrupt"])
@pytest.mark.parametrize("threads", [1, 3], ids=["written here", "written behind"])
def test_a_failed_write_leaves_the_row_groups_before_it(tmp_path, monkeypatch, budget, make_error, threads):
    error = make_error()
    monkeypatch.setitem(_dataset.LAYOUT_OPTIONS, "row_group_ids", 20_000)
    monkeypatch.setattr(_input, "CHUNK", 64 << 10)  # a block, and so a row group, every 200 reads
    src, out = tmp_path / "in.fq", tmp_path / "out.parquet"
    src.write_bytes(fastq(READS[:3000]))
    writes = FailingWrites(budget, error)
    monkeypatch.setattr(_dataset.os, "write", writes)
    # The footer goes in the room the failed row group leaves.
    monkeypatch.setattr(_dataset._ParquetFile, "_cut_back", lambda self, at, cut=_dataset._ParquetFile._cut_back: (
        cut(self, at), setattr(writes, "budget", 10_000)))
    with pytest.raises(type(error)) as raised:
        tokenize_file(src, out, 6, threads=threads)
    if isinstance(error, OSError):
        assert raised.value.filename == str(out)
    assert raised.value.kept == str(partial_of(out)) and not out.exists()
    got = rows(partial_of(out))
    assert len(got) < 3000 and got == model_rows(READS[: len(got)], 6)
    assert pq.ParquetFile(partial_of(out)).metadata.num_rows == len(got)


@pytest.mark.parametrize("budget", [100_000, 300_000])
@pytest.mark.parametrize("make_error", [lambda: OSError(28, "No space left on device"), KeyboardInterrupt],
                         ids=["disk-full", "interrupt"])
def test_a_failed_megatron_write_leaves_the_sequences_before_it(tmp_path, monkeypatch, budget, make_error):
    """The .bin is written on a thread of its own: its failure comes back to
    the job, and the index written at the end holds the sequences whose IDs
    are all in the .bin."""
    import megatron_files

    error = make_error()
    monkeypatch.setattr(_input, "CHUNK", 64 << 10)
    src, prefix = tmp_path / "in.fq", tmp_path / "m"
    src.write_bytes(fastq(READS[:3000]))
    monkeypatch.setattr(_dataset.os, "write", FailingWrites(budget, error))
    with pytest.raises(type(error)) as raised:
        tokenize_file(src, prefix, 6, format="megatron")
    if isinstance(error, OSError):
        assert raised.value.filename == str(prefix)
    bin_partial = partial_of(tmp_path / "m.bin")
    assert raised.value.kept == str(bin_partial) and not (tmp_path / "m.bin").exists()
    os.rename(bin_partial, tmp_path / "kept.bin")
    os.rename(partial_of(tmp_path / "m.idx"), tmp_path / "kept.idx")
    got = megatron_files.read(tmp_path / "kept")[1]
    assert 0 < len(got) < 3000 and got == [ids for _, ids in model_rows(READS[:len(got)], 6)]


def test_the_writing_thread_holds_at_most_its_bound():
    gate = threading.Event()
    done = []
    behind = _dataset._Behind(most=100)
    behind.put(40, lambda: (gate.wait(10), done.append(1)))
    behind.put(40, lambda: done.append(2))
    third = threading.Thread(target=behind.put, args=(40, lambda: done.append(3)))
    third.start()
    third.join(0.05)
    assert third.is_alive() and behind._waiting == 80  # 120 bytes would pass the bound: it waits
    gate.set()
    third.join(10)
    behind.put(500, lambda: done.append(4))  # larger than the bound, alone: it goes
    behind.close()
    assert done == [1, 2, 3, 4] and behind._waiting == 0

    failing = _dataset._Behind()
    failing.put(1, lambda: 1 / 0)
    failing.put(1, lambda: done.append(5))
    with pytest.raises(ZeroDivisionError):
        failing.close()
    assert done[-1] == 4  # nothing written after the failure


def test_a_full_disk_names_the_output(tmp_path, capsys):
    src = tmp_path / "in.fa"
    src.write_bytes(fasta(READS[:10]))
    for main, args in [(tavrin_cli.main, []), (tavrin_cli.tokenize_main, ["-k", "3"])]:
        assert main([str(src), "-o", "/dev/full", *args]) == 1
        assert capsys.readouterr().err.endswith(": /dev/full: No space left on device\n")


def test_running_out_of_memory_is_one_line(tmp_path, capsys, monkeypatch):
    src = tmp_path / "in.fa"
    src.write_bytes(fasta(READS[:10]))

    def no_memory(*args):
        raise MemoryError

    monkeypatch.setattr("tavrin_bulk._files.blocks.run", no_memory)
    out = tmp_path / "out.fa"
    assert tavrin_cli.main([str(src), "-o", str(out)]) == 1
    assert capsys.readouterr().err == f"tavrin-translate: out of memory (the output so far is kept in {partial_of(out)})\n"


@pytest.mark.parametrize("call", [
    lambda src, out: tokenize_file(src, out, "6"),
    lambda src, out: tokenize_file(src, out, 6, stride=1.0),
    lambda src, out: kmer_ids("ACGT", "6", Vocabulary.kmers(3)),
])
def test_window_arguments_of_the_wrong_type(tmp_path, call):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    with pytest.raises(TypeError, match=r"^(k|stride) must be an int, not (str|float)$"):
        call(src, tmp_path / "out.parquet")
    assert not (tmp_path / "out.parquet").exists()


def test_the_engine_vocabulary_checks_its_builtin_set():
    from tavrin_bulk import _engine

    with pytest.raises(ValueError, match="between 1 and 15"):
        _engine.Vocabulary().add_kmer_set(16, 0)
    with pytest.raises(ValueError, match="IDs beyond 2147483647"):
        _engine.Vocabulary().add_kmer_set(15, 2**31 - 4**15 + 1)
    assert _engine.Vocabulary().add_kmer_set(15, 2**31 - 4**15)


def engine_vocabulary(tokens, unknown):
    """An engine vocabulary of {bytes: id}, and its overlapping rule for k = 2."""
    from tavrin_bulk import _engine

    native = _engine.Vocabulary()
    for token, id_ in tokens.items():
        native.add(token, id_)
    native.unknown = unknown
    rule = _engine.TokenRule(scheme="overlapping", k=2, stride=1, as_is=False, vocabulary=native, prefix=[],
                             suffix=[])
    return native, lambda seq: _engine.encode(rule, seq, "int32", False).tolist()


def test_the_unknown_token_is_fixed_once_the_vocabulary_is_used():
    native, ids = engine_vocabulary({b"AC": 0, b"[UNK]": 7}, 7)
    assert ids("ACGT") == [0, 7, 7]  # the dense table for k = 2 is made here
    with pytest.raises(RuntimeError, match="complete once it has been used"):
        native.unknown = 9
    with pytest.raises(RuntimeError, match="complete once it has been used"):
        native.add(b"GT", 2)
    assert ids("ACGT") == [0, 7, 7]


@pytest.mark.parametrize("interrupted", [1, 3])
def test_a_row_group_taken_but_not_written_is_left_out(tmp_path, monkeypatch, interrupted):
    """A signal's exception can come the moment the layout has counted a row
    group, before a byte of it is written: the footer must not name it."""
    from tavrin_bulk import _engine

    layout = _engine.ParquetLayout

    class Interrupted:
        """The engine's layout, whose n-th row group is stopped right after it is taken."""

        def __init__(self, **options):
            self._layout = layout(**options)
            self._taken = 0

        def __getattr__(self, name):
            return getattr(self._layout, name)

        def row_group(self, position):
            runs = self._layout.row_group(position)
            self._taken += bool(runs)
            if self._taken == interrupted and runs:
                raise KeyboardInterrupt
            return runs

    monkeypatch.setattr(_engine, "ParquetLayout", Interrupted)
    monkeypatch.setitem(_dataset.LAYOUT_OPTIONS, "row_group_ids", 20_000)
    monkeypatch.setattr(_input, "CHUNK", 64 << 10)  # a block, and so a row group, every 200 reads
    src, out = tmp_path / "in.fq", tmp_path / "out.parquet"
    src.write_bytes(fastq(READS[:3000]))
    with pytest.raises(KeyboardInterrupt):
        tokenize_file(src, out, 6, threads=1)
    got = rows(partial_of(out))
    assert got == model_rows(READS[:len(got)], 6)
    assert (len(got) > 0) == (interrupted > 1)

"""The dataset job: FASTA or FASTQ files in, Parquet rows of (name, input_ids)
out, as tokenize_file and as the tavrin-tokenize command; compared record by
record with the plain models of the file reading and of the IDs."""

import gzip
import sys
from pathlib import Path

import pytest

import child
import file_model
from conftest import partial_of
import token_model
from tavrin_bulk import InputError, Vocabulary, cli as tavrin_cli, kmer_ids, tokenize_file
from record_files import BAD_READ, GOOD_READS, LAYOUTS, generated_records, multi_member

pq = pytest.importorskip("pyarrow.parquet")


def rows(path):
    table = pq.read_table(path)
    assert table.schema.names == ["name", "input_ids"]
    return [(r["name"], r["input_ids"]) for r in table.to_pylist()]


def name_of(header):
    return header.replace(b"\t", b" ").split(b" ")[0].decode(errors="replace")


def model_rows(data, k, model, unk, stride=1, as_is=False):
    """(rows, error) as the file reading and the ID models give them."""
    fastq = data[:1] == b"@"
    records, error = (file_model.fastq_records if fastq else file_model.fasta_records)(data) if data else ([], None)
    out = []
    for header, seq in records:
        if not as_is:
            seq = file_model.read_as_peers(seq)
        out.append((name_of(header), token_model.kmer_ids(seq, k, model, unk, stride, as_is)))
    return out, error


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("compression", ["plain", "gzip", "multi-member"])
@pytest.mark.parametrize("chunk", [5, 1 << 20], ids=lambda c: f"chunk{c}")
@pytest.mark.parametrize("threads", [1, 2], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("k,stride,as_is", [(3, 1, False), (6, 6, True)])
@pytest.mark.slow_emulated
def test_rows_equal_the_model(recipe, tmp_path, monkeypatch, layout, compression, chunk, threads, k, stride,
                              as_is):
    monkeypatch.setattr(recipe, "CHUNK", chunk)
    records = generated_records(seed=f"{layout}{compression}{chunk}{k}")
    data = LAYOUTS[layout](records, b"\n")
    src = tmp_path / "in"
    src.write_bytes({"plain": data, "gzip": gzip.compress(data), "multi-member": multi_member(data)}[compression])
    out = tmp_path / "out.parquet"
    done = tokenize_file(src, out, k, stride=stride, as_is=as_is, threads=threads)
    want, error = model_rows(data, k, token_model.kmer_set(k), 1, stride, as_is)
    assert error is None
    assert rows(out) == want
    assert done == (len(records), len(want), sum(len(ids) for _, ids in want))


def test_rows_equal_kmer_ids_per_record(tmp_path):
    """The Parquet output record by record against the function on the same sequences."""
    records = [(b"r%d desc" % i, b"ACGTNacgu"[: i % 10] * (i % 7)) for i in range(300)]
    src = tmp_path / "in.fa"
    src.write_bytes(b"".join(b">" + h + b"\n" + s + b"\n" for h, s in records))
    vocab = Vocabulary.kmers(4)
    tokenize_file(src, tmp_path / "out.parquet", 4, vocab)
    got = rows(tmp_path / "out.parquet")
    assert [name for name, _ in got] == [f"r{i}" for i in range(300)]
    assert [ids for _, ids in got] == [kmer_ids(s, 4, vocab).tolist() for _, s in records]


def test_a_vocabulary_file_and_its_unknown_token(tmp_path):
    (tmp_path / "vocab.txt").write_text("[PAD]\n[UNK]\nACG\nCGT\nNNN\n")
    src = tmp_path / "in.fq"
    src.write_bytes(b"@a x\nACGTNNNT\n+\nIIIIIIII\n@b\nAC\n+\nII\n")
    out = tmp_path / "out.parquet"
    assert tavrin_cli.tokenize_main([str(src), "-k", "3", "--vocab", str(tmp_path / "vocab.txt"), "-o", str(out)]) == 0
    assert rows(out) == [("a", [2, 3, 1, 1, 4, 1]), ("b", [])]


def test_fault_leaves_a_readable_file_of_the_rows_before(recipe, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(recipe, "CHUNK", 64)
    good = GOOD_READS
    src = tmp_path / "in.fq"
    src.write_bytes(good + BAD_READ + good)
    out = tmp_path / "out.parquet"
    assert tavrin_cli.tokenize_main([str(src), "-k", "4", "-o", str(out)]) == 1
    assert capsys.readouterr().err == (f"tavrin-tokenize: {src}: FASTQ record 41 is malformed or cut short (the output "
                                       f"so far is kept in {partial_of(out)})\n")
    assert not out.exists()
    got = rows(partial_of(out))
    assert len(got) == 40 and got[0] == ("r0", kmer_ids("ACGTACGT", 4, Vocabulary.kmers(4)).tolist())


def test_a_window_without_an_id_stops_the_run(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n>b\nACGA\n")
    vocab = Vocabulary({"ACG": 0, "CGT": 1})
    with pytest.raises(InputError, match=r"in.fa: record 2: the window at 1 is not in the vocabulary, which has no "
                                         r"unknown token \(the output so far is kept in .*/\.out\.parquet\.partial\)$"):
        tokenize_file(src, tmp_path / "out.parquet", 3, vocab)
    assert rows(partial_of(tmp_path / "out.parquet")) == [("a", [0, 1])]


def test_empty_input_gives_an_empty_table(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(b"")
    assert tokenize_file(src, tmp_path / "out.parquet", 3) == (0, 0, 0)
    assert rows(tmp_path / "out.parquet") == []


def test_names_that_are_not_utf8_are_replaced(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(b">\xff\xfeabc def\nACGT\n>ok\nACGT\n")
    tokenize_file(src, tmp_path / "out.parquet", 2)
    assert [name for name, _ in rows(tmp_path / "out.parquet")] == ["\ufffd\ufffdabc", "ok"]


@pytest.mark.parametrize("args,status,message", [
    (["-k", "0"], 2, "argument -k: not a positive whole number: '0'"),
    (["-k", "3", "--stride", "0"], 2, "argument --stride: not a positive whole number: '0'"),
    (["-k", "40"], 1, "tavrin-tokenize: k must be between 1 and 32\n"),
    (["-k", "16"], 1, "tavrin-tokenize: k must be between 1 and 15 for the built-in set of k-mers\n"),
    (["--scheme", "words"], 2, "argument --scheme: invalid choice: 'words'"),
    (["--scheme", "bytes", "-k", "6"], 1, "tavrin-tokenize: k and stride are for the k-mer schemes, not bytes\n"),
    (["--scheme", "nonoverlapping"], 1, "tavrin-tokenize: the nonoverlapping scheme needs k\n"),
])
def test_bad_arguments(tmp_path, capsys, args, status, message):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    try:
        got = tavrin_cli.tokenize_main([str(src), *args, "-o", str(tmp_path / "out.parquet")])
    except SystemExit as e:  # argparse's own
        got = e.code
    assert got == status
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out.parquet").exists()


def test_bad_vocabulary_file_is_one_line(tmp_path, capsys):
    (tmp_path / "vocab.txt").write_text("A\nC\nA\n")
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    status = tavrin_cli.tokenize_main([str(src), "-k", "1", "--vocab", str(tmp_path / "vocab.txt"), "-o",
                                       str(tmp_path / "out.parquet")])
    assert status == 1
    assert capsys.readouterr().err == f"tavrin-tokenize: {tmp_path / 'vocab.txt'}: line 3 repeats the token 'A' of line 1\n"


def test_output_that_is_the_input_is_refused(tmp_path, capsys):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    (tmp_path / "link.parquet").symlink_to(src)
    assert tavrin_cli.tokenize_main([str(src), "-k", "2", "-o", str(tmp_path / "link.parquet")]) == 1
    assert "is the input; not writing over it" in capsys.readouterr().err
    assert src.read_bytes() == b">a\nACGT\n"


def test_the_command_needs_no_pyarrow(tmp_path):
    """The engine writes the Parquet file itself; pyarrow is only for reading it."""
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    code = ("import sys; sys.modules['pyarrow'] = None; from tavrin_bulk.cli import tokenize_main; "
            f"sys.exit(tokenize_main([{str(src)!r}, '-k', '2', '-o', {str(tmp_path / 'o.parquet')!r}]))")
    proc = child.run([sys.executable, "-c", code], capture_output=True)
    assert proc.returncode == 0 and proc.stderr == b""
    assert rows(tmp_path / "o.parquet") == [("a", [6, 11, 16])]


def test_installed_as_a_command(tmp_path):
    path = Path(sys.executable).parent / "tavrin-tokenize"
    if not path.exists():
        pytest.skip("installed without scripts (pip --target)")
    src = tmp_path / "in.fa.gz"
    src.write_bytes(gzip.compress(b">r1 x\nACGTT\n"))
    proc = child.run([path, str(src), "-k", "5", "-o", str(tmp_path / "o.parquet")], capture_output=True)
    assert proc.returncode == 0 and proc.stderr == b""
    assert rows(tmp_path / "o.parquet") == [("r1", [5 + 0b0001101111])]


@pytest.mark.slow_emulated
def test_datasets_loads_the_output(tmp_path, monkeypatch):
    datasets = pytest.importorskip("datasets")
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    src = tmp_path / "in.fq"
    src.write_bytes(b"@a\nACGTAC\n+\nIIIIII\n@b\nGG\n+\nII\n")
    tokenize_file(src, tmp_path / "out.parquet", 3)
    ds = datasets.load_dataset("parquet", data_files=str(tmp_path / "out.parquet"), split="train",
                               cache_dir=str(tmp_path / "cache"))
    assert ds["name"] == ["a", "b"]
    assert ds["input_ids"] == [kmer_ids("ACGTAC", 3, Vocabulary.kmers(3)).tolist(), []]


@pytest.mark.parametrize("argv", [
    ["in.fq", "-k", "6", "-o", "out.parquet"],
    ["-k6", "in.fq", "-oout.parquet", "--stride=6", "--as-is", "--progress"],
    ["in.fq", "--output=o.parquet", "-k", "3", "--vocab", "vocab.txt", "--threads", "2"],
    ["-", "-k", "1", "--output", "o.parquet", "--stride", "2", "--threads=1", "--vocab=tok.json"],
])
def test_quick_argument_parsing_agrees_with_argparse(argv):
    assert tavrin_cli.quick_parse(argv, tavrin_cli.TOKENIZE) == vars(tavrin_cli.tokenize_parser().parse_args(argv))


@pytest.mark.parametrize("argv", [
    ["in.fq", "-k", "6"], ["in.fq", "-k", "0", "-o", "x"], ["in.fq", "-k=6", "-o", "x"],
    ["in.fq", "-k", "6", "-o", "x", "--bidi"], ["--help"], ["in.fq", "-k", "6", "-o", "x", "--stride", "-1"],
])
def test_anything_else_goes_to_argparse(argv):
    assert tavrin_cli.quick_parse(argv, tavrin_cli.TOKENIZE) is None

"""Records cut into windows, on one strand or both, with short rows left out:
the Parquet rows of tokenize_file and tavrin-tokenize against a plain model
(slices of the record as it is read, the reverse complement by a table)."""

import gzip
import random

import pytest

import file_model
import token_model
from conftest import partial_of
from tavrin_bulk import Vocabulary, cli as tavrin_cli, kmer_ids, tokenize_file
from record_files import fasta, fastq, genome_records

pq = pytest.importorskip("pyarrow.parquet")

def model_rows(data, k, window=None, overlap=0, strands="+", min_length=None, as_is=False, stride=1):
    fastq_input = data[:1] == b"@"
    records, error = (file_model.fastq_records if fastq_input else file_model.fasta_records)(data)
    assert error is None
    vocab = token_model.KmerSet(k)
    out = []
    for header, seq in records:
        if not as_is:
            seq = file_model.read_as_peers(seq)
        name = header.replace(b"\t", b" ").split(b" ")[0].decode(errors="replace")
        for start, strand, bases in file_model.window_rows(seq, window, overlap, strands, min_length):
            out.append((name, start, strand, token_model.kmer_ids(bases, k, vocab, 1, stride, as_is)))
    return out


def table_rows(path, window, strands):
    table = pq.read_table(path)
    names = ["name"] + (["start"] if window is not None or strands == "both" else []) + \
        (["strand"] if strands == "both" else []) + ["input_ids"]
    assert table.schema.names == names
    return [(r["name"], r.get("start", 0), r.get("strand", "+"), r["input_ids"]) for r in table.to_pylist()]


LENGTHS = [0, 1, 5, 6, 7, 59, 60, 61, 150, 1000, 4097, 20000]


# (window, overlap, the longest record): windows starting every base or two
# make rows of many IDs each, so their records are shorter.
@pytest.mark.parametrize("window,overlap,longest", [
    (1, 0, 20000), (2, 1, 20000), (5, 0, 20000), (7, 3, 20000), (60, 0, 20000), (60, 59, 1000), (150, 10, 20000),
    (1000, 100, 20000), (3000, 2999, 3100), (6000, 100, 20000), (None, 0, 20000),
])
@pytest.mark.parametrize("k", [1, 6, 9])
@pytest.mark.parametrize("strands", ["+", "both"])
@pytest.mark.slow_emulated
def test_windows_equal_the_model(tmp_path, window, overlap, longest, k, strands):
    records = genome_records(f"{window} {overlap} {k}", [n for n in LENGTHS if n <= longest] + [longest])
    data = fasta(records, 60)
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(data)
    done = tokenize_file(src, out, k, window=window, overlap=overlap, strands=strands)
    want = model_rows(data, k, window, overlap, strands)
    assert table_rows(out, window, strands) == want
    assert done == (len(records), len(want), sum(len(ids) for *_, ids in want))
    assert (done.records, done.rows, done.ids) == done


@pytest.mark.parametrize("min_length", [1, 6, 7, 60, 5000])
@pytest.mark.parametrize("window", [None, 60])
@pytest.mark.slow_emulated
def test_min_length_leaves_short_rows_out(tmp_path, min_length, window):
    records = genome_records(f"min {min_length}", LENGTHS * 2)
    data = fastq(records)
    src, out = tmp_path / "in.fq", tmp_path / "out.parquet"
    src.write_bytes(data)
    tokenize_file(src, out, 6, window=window, min_length=min_length, strands="both")
    assert table_rows(out, window, "both") == model_rows(data, 6, window, 0, "both", min_length)


@pytest.mark.parametrize("compression", ["plain", "gzip"])
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("as_is", [False, True])
@pytest.mark.slow_emulated
def test_many_blocks_and_threads(recipe, tmp_path, monkeypatch, compression, threads, as_is):
    monkeypatch.setattr(recipe, "CHUNK", 4096)  # records of many chunks, blocks cut between every few
    records = genome_records("blocks", [random.Random(i).randrange(0, 30000) for i in range(40)])
    data = fasta(records, 61)
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(gzip.compress(data) if compression == "gzip" else data)
    tokenize_file(src, out, 4, window=500, overlap=37, strands="both", as_is=as_is, threads=threads)
    assert table_rows(out, 500, "both") == model_rows(data, 4, 500, 37, "both", as_is=as_is)


def test_the_reverse_complement_of_every_letter(tmp_path):
    """One window of every byte value: its '-' row is the IDs of the complement
    reversed, for a vocabulary of single letters (IUPAC codes among them)."""
    letters = [bytes([b]) for b in range(256) if b not in b"\n\r>\t "]
    vocab = Vocabulary([b"[UNK]"] + letters)
    seq = b"".join(letters)
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(b">all\n" + seq + b"\n")
    tokenize_file(src, out, 1, vocab, strands="both", as_is=True)
    plus, minus = [r["input_ids"] for r in pq.read_table(out).to_pylist()]
    ids = {letter: vocab.get(letter) for letter in letters}
    assert minus == [ids[bytes([b])] for b in file_model.reverse_complement(seq)]
    assert plus == [ids[letter] for letter in letters]


@pytest.mark.parametrize("args, message", [
    (["--window", "10", "--overlap", "10"], "--overlap"),
    (["--window", "10", "--overlap", "11"], "--overlap"),
    (["--overlap", "3"], "--overlap"),
    (["--window", "0"], "--window"),
    (["--window", "-5"], "--window"),
    (["--min-length", "0"], "--min-length"),
    (["--strand", "-"], "--strand"),
    (["--strand", "minus"], "--strand"),
])
def test_usage_errors_name_the_option(tmp_path, capsys, args, message):
    src = tmp_path / "in.fa"
    src.write_bytes(b">r\nACGT\n")
    with pytest.raises(SystemExit) as stop:
        tavrin_cli.tokenize_main([str(src), "-k", "2", "-o", str(tmp_path / "o.parquet"), *args])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "o.parquet").exists()


@pytest.mark.parametrize("kwargs", [
    {"window": 10, "overlap": 10}, {"window": 0}, {"overlap": 2}, {"strands": "-"}, {"min_length": 0},
    {"window": 2.5},
])
def test_bad_keywords(tmp_path, kwargs):
    src = tmp_path / "in.fa"
    src.write_bytes(b">r\nACGT\n")
    with pytest.raises(ValueError, match=next(iter(kwargs))):
        tokenize_file(src, tmp_path / "o.parquet", 2, **kwargs)
    assert not (tmp_path / "o.parquet").exists()


def test_the_command(tmp_path, capsys):
    records = genome_records("command", [0, 100, 2500])
    data = fasta(records, 60)
    src, out = tmp_path / "in.fa.gz", tmp_path / "out.parquet"
    src.write_bytes(gzip.compress(data))
    status = tavrin_cli.tokenize_main([str(src), "-k", "6", "-o", str(out), "--window", "1000", "--overlap",
                                       "100", "--strand", "both", "--min-length", "50"])
    assert status == 0, capsys.readouterr().err
    assert table_rows(out, 1000, "both") == model_rows(data, 6, 1000, 100, "both", 50)


def test_a_window_without_an_id_ends_the_file_at_the_record_before(tmp_path):
    vocab = Vocabulary(["AC", "CG", "GT", "TA", "CA", "GC", "TG", "AT"], unk_token=None)
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(b">a\nACGTACGT\n>b\nACGTNACG\n>c\nACGT\n")
    with pytest.raises(ValueError, match="record 2: the window at 3 "):
        tokenize_file(src, out, 2, vocab, window=3, overlap=1)
    assert not out.exists()
    assert [r["name"] for r in pq.read_table(partial_of(out)).to_pylist()] == ["a"] * 4


# Pieces of a long record held to a few bases each (a quarter of the chunk;
# one base a line), so that across the record a piece boundary falls on every
# base of a window, and pieces shorter than the carry a window needs come in
# runs: each window takes the bases before its part from the carry, topped up
# from the carry before it.
@pytest.mark.parametrize("piece_bases", [1, 2, 3, 5, 6, 7, 8, 13])
@pytest.mark.parametrize("window,overlap", [(7, 0), (7, 6), (7, 3), (2, 1)])
def test_windows_across_pieces_of_every_size(recipe, tmp_path, monkeypatch, piece_bases, window, overlap):
    monkeypatch.setattr(recipe, "CHUNK", 4 * 2 * piece_bases)
    data = fasta(genome_records(f"pieces {piece_bases}", [700]), 1) + b">tail\nACGTACGTAC\n"
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(data)
    tokenize_file(src, out, 3, window=window, overlap=overlap, strands="both", threads=2)
    assert table_rows(out, window, "both") == model_rows(data, 3, window, overlap, "both")


# Records long enough that the engine cuts them into pieces of its own size:
# windows starting at every base (the carry a window needs is window - 1
# bases, no fewer), and windows longer than a piece (the carry is topped up
# from the carry before it).
@pytest.mark.parametrize("length,k,window,overlap", [(600_000, 3, 3, 2), (1_200_000, 12, 400_000, 0)])
@pytest.mark.slow_emulated
def test_long_record_windows_equal_their_slices(tmp_path, length, k, window, overlap):
    rng = random.Random(length)
    seq = bytes(rng.choice(b"ACGT") for _ in range(length))
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(fasta([(b"chr", seq)], 60))
    tokenize_file(src, out, k, window=window, overlap=overlap, threads=1)
    table = pq.read_table(out)
    step = window - overlap
    starts = list(range(0, length - window + 1, step))
    assert table.column("start").to_pylist() == starts
    vocab = Vocabulary.kmers(k)
    if window == k:  # a window is one k-mer: the rows are the record's k-mers in turn
        assert table.column("input_ids").combine_chunks().flatten().to_numpy().tolist() == \
            kmer_ids(seq, k, vocab).tolist()
    else:
        for start, ids in zip(starts, table.column("input_ids").to_pylist()):
            assert ids == kmer_ids(seq[start:start + window], k, vocab).tolist(), start

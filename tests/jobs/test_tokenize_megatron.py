"""The dataset job's other outputs: Megatron's indexed dataset (a sequence a
row, a document a record) and shards (rows dealt to N files in turn), each
against the plain model of the rows and a plain reader of the format, and
against megatron-core's own reader where it is installed."""

import os

import pytest

import file_model
import megatron_files
import token_model
from conftest import partial_of
from record_files import BAD_READ, GOOD_READS, fasta, fastq, genome_records
from tavrin_bulk import InputError, Tokenizer, cli as tavrin_cli, tokenize_file

pq = pytest.importorskip("pyarrow.parquet")

LENGTHS = [0, 1, 5, 6, 7, 60, 61, 1000, 4097, 20000]


def model(data, k, window=None, overlap=0, strands="+", min_length=None):
    """Each row as (record number, name, start, strand, IDs)."""
    records, error = (file_model.fastq_records if data[:1] == b"@" else file_model.fasta_records)(data)
    assert error is None
    vocab = token_model.kmer_set(k)
    out = []
    for r, (header, seq) in enumerate(records):
        name = header.replace(b"\t", b" ").split(b" ")[0].decode(errors="replace")
        for start, strand, bases in file_model.window_rows(file_model.read_as_peers(seq), window, overlap, strands,
                                                           min_length):
            out.append((r, name, start, strand, token_model.kmer_ids(bases, k, vocab, 1)))
    return out


def dealt(rows, shards):
    return [rows[j::shards] for j in range(shards)]


@pytest.mark.parametrize("k", [3, 9], ids=["uint16", "int32"])
@pytest.mark.parametrize("window,overlap,strands,min_length", [
    (None, 0, "+", None), (60, 0, "both", None), (1000, 100, "+", 50), (7, 3, "both", 7),
])
@pytest.mark.parametrize("threads,chunk", [(1, 1 << 20), (3, 4096)], ids=["one block", "many blocks"])
@pytest.mark.slow_emulated
def test_megatron_holds_the_rows_a_document_a_record(tmp_path, recipe, monkeypatch, k, window, overlap, strands,
                                                      min_length, threads, chunk):
    """Small chunks cut the long records across blocks: a document goes on
    from block to block, and a record with no row is no document."""
    monkeypatch.setattr(recipe, "CHUNK", chunk)
    data = fasta(genome_records(f"m{k}{window}", LENGTHS), 60)
    src = tmp_path / "in.fa"
    src.write_bytes(data)
    want = model(data, k, window, overlap, strands, min_length)
    done = tokenize_file(src, tmp_path / "m", k, window=window, overlap=overlap, strands=strands,
                         min_length=min_length, threads=threads, format="megatron")
    dtype, sequences, bounds = megatron_files.read(tmp_path / "m")
    assert dtype == ("uint16" if k == 3 else "int32")
    assert sequences == [ids for *_, ids in want]
    assert bounds == megatron_files.bounds_of([r for r, *_ in want])
    assert done == (len(LENGTHS), len(want), sum(len(ids) for *_, ids in want))
    # The same rows as the Parquet file of the same job.
    tokenize_file(src, tmp_path / "p.parquet", k, window=window, overlap=overlap, strands=strands,
                  min_length=min_length, threads=threads)
    assert pq.read_table(tmp_path / "p.parquet").column("input_ids").to_pylist() == sequences
    assert sorted(os.listdir(tmp_path)) == ["in.fa", "m.bin", "m.idx", "p.parquet"]


@pytest.mark.parametrize("shards", [1, 2, 3, 7, 40])
@pytest.mark.parametrize("format", ["parquet", "megatron"])
@pytest.mark.parametrize("threads,chunk", [(1, 1 << 20), (3, 2048)], ids=["one block", "many blocks"])
def test_shards_take_the_rows_in_turn(tmp_path, recipe, monkeypatch, shards, format, threads, chunk):
    monkeypatch.setattr(recipe, "CHUNK", chunk)
    data = fastq(genome_records(f"s{shards}", [150] * 25 + [0, 3, 700]))
    src = tmp_path / "in.fq"
    src.write_bytes(data)
    want = model(data, 6, 40, 0, "both")
    tokenize_file(src, tmp_path / "out", 6, window=40, strands="both", threads=threads, format=format, shards=shards)
    names = [f"part-{j:05d}-of-{shards:05d}" for j in range(shards)]
    suffixes = [".parquet"] if format == "parquet" else [".bin", ".idx"]
    assert sorted(os.listdir(tmp_path / "out")) == sorted(n + s for n in names for s in suffixes)
    assert [p for p in os.listdir(tmp_path) if p.startswith(".")] == []
    for name, rows in zip(names, dealt(want, shards)):
        path = tmp_path / "out" / name
        if format == "parquet":
            table = pq.read_table(f"{path}.parquet").to_pylist()
            assert [(t["name"], t["start"], t["strand"], t["input_ids"]) for t in table] == [r[1:] for r in rows]
        else:
            _, sequences, bounds = megatron_files.read(path)
            assert sequences == [ids for *_, ids in rows]
            assert bounds == megatron_files.bounds_of([r for r, *_ in rows])
    counts = [len(rows) for rows in dealt(want, shards)]
    assert max(counts) - min(counts) <= 1


def test_ids_from_outside_the_engine(tmp_path):
    """A tokenizer the tokenizers library runs hands its IDs back to the
    engine, which writes them as Megatron's sequences and deals them as the
    engine's own."""
    import bpe_cases

    vocab = {"A": 0, "C": 1, "G": 2, "T": 3, "N": 4, "AC": 5, "GT": 6, "ACGT": 7}
    path = tmp_path / "tokenizer.json"
    path.write_text(bpe_cases.small_bpe(vocab, ["A C", "G T", "AC GT"]))
    tokenizer = Tokenizer.from_file(path, backend="library")
    data = fasta(genome_records("library", [0, 9, 100, 2500]), 60)
    src = tmp_path / "in.fa"
    src.write_bytes(data)
    records, _ = file_model.fasta_records(data)
    want = [tokenizer.encode(file_model.read_as_peers(seq).decode()).tolist() for _, seq in records]
    tokenizer.tokenize_file(src, tmp_path / "m", format="megatron")
    assert megatron_files.read(tmp_path / "m")[1:] == (want, list(range(len(want) + 1)))
    tokenizer.tokenize_file(src, tmp_path / "s", format="megatron", shards=3)
    for j in range(3):
        assert megatron_files.read(tmp_path / "s" / f"part-{j:05d}-of-00003")[1] == want[j::3]


def test_megatron_core_reads_it(tmp_path):
    indexed = pytest.importorskip("megatron.core.datasets.indexed_dataset")
    data = fasta(genome_records("core", LENGTHS), 60)
    src = tmp_path / "in.fa"
    src.write_bytes(data)
    tokenize_file(src, tmp_path / "m", 6, window=100, strands="both", format="megatron")
    dataset = indexed.IndexedDataset(str(tmp_path / "m"))
    dtype, sequences, bounds = megatron_files.read(tmp_path / "m")
    assert [dataset[i].tolist() for i in range(len(dataset))] == sequences
    assert dataset.document_indices.tolist() == bounds and dataset.index.dtype == dtype


def test_a_stopped_run_keeps_its_files_under_partial_names(tmp_path, recipe, monkeypatch, capsys):
    monkeypatch.setattr(recipe, "CHUNK", 64)
    good = GOOD_READS
    src = tmp_path / "in.fq"
    src.write_bytes(good + BAD_READ + good)
    prefix = tmp_path / "m"
    # An earlier run's index, of other sequences: it must not stay beside the new .bin.
    (tmp_path / "m.idx").write_bytes(b"old")
    assert tavrin_cli.tokenize_main([str(src), "-k", "4", "-o", str(prefix), "--format", "megatron"]) == 1
    bin_partial, idx_partial = partial_of(tmp_path / "m.bin"), partial_of(tmp_path / "m.idx")
    assert capsys.readouterr().err == (f"tavrin-tokenize: {src}: FASTQ record 41 is malformed or cut short (the output "
                                       f"so far is kept in {bin_partial})\n")
    assert not (tmp_path / "m.bin").exists() and (tmp_path / "m.idx").read_bytes() == b"old"
    os.rename(bin_partial, tmp_path / "kept.bin")
    os.rename(idx_partial, tmp_path / "kept.idx")
    assert megatron_files.read(tmp_path / "kept")[1] == [token_model.kmer_ids(b"ACGTACGT", 4, token_model.kmer_set(4), 1)] * 40
    # Whole, the new pair replaces the old.
    src.write_bytes(good)
    assert tavrin_cli.tokenize_main([str(src), "-k", "4", "-o", str(prefix), "--format", "megatron"]) == 0
    assert len(megatron_files.read(prefix)[1]) == 40
    # Shards: the folder is a partial one until whole.
    src.write_bytes(good + BAD_READ)
    assert tavrin_cli.tokenize_main([str(src), "-k", "4", "-o", str(tmp_path / "dir"), "--shards", "2"]) == 1
    assert not (tmp_path / "dir").exists()
    kept = tmp_path / ".dir.partial"
    assert sum(pq.read_table(kept / f"part-0000{j}-of-00002.parquet").num_rows for j in range(2)) == 40


def test_a_folder_of_shards_is_replaced_and_nothing_else(tmp_path):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGTACGT\n>b\nAC\n>c\nGGGG\n")
    out = tmp_path / "out"
    tokenize_file(src, out, 3, shards=3)
    tokenize_file(src, out, 3, shards=2)  # shards of an earlier run are replaced, all of them
    assert sorted(os.listdir(out)) == ["part-00000-of-00002.parquet", "part-00001-of-00002.parquet"]
    (out / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="holds files other than shards"):
        tokenize_file(src, out, 3, shards=2)
    assert (out / "notes.txt").read_text() == "mine"
    with pytest.raises(FileExistsError, match="is not a folder"):
        tokenize_file(src, src, 3, shards=2)


@pytest.mark.parametrize("kwargs,message", [
    ({"shards": 0}, "shards must be an int of at least 1"),
    ({"shards": True}, "shards must be an int"),
    ({"format": "arrow"}, "format must be one of 'parquet', 'megatron'"),
])
def test_bad_output_settings(tmp_path, kwargs, message):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    with pytest.raises(ValueError, match=message):
        tokenize_file(src, tmp_path / "out", 3, **kwargs)
    assert os.listdir(tmp_path) == ["in.fa"]


def test_megatron_needs_a_prefix_and_ids_that_fit(tmp_path):
    from tavrin_bulk._jobs import dataset

    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    with pytest.raises(ValueError, match="give their prefix"):
        tokenize_file(src, "-", 3, format="megatron")
    with pytest.raises(ValueError, match="hold IDs as int32"):
        dataset.check_output("megatron", None, 1 << 31)


def test_the_command_line(tmp_path, capsys):
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGTACGTAA\n>b\nAC\n")
    assert tavrin_cli.tokenize_main([str(src), "-k", "3", "-o", str(tmp_path / "d"), "--format", "megatron",
                                     "--shards", "2", "--window", "4"]) == 0
    # Windows ACGT ACGT AA of a, AC of b: the first shard has two rows of a
    # (one document), the second a row of each.
    acgt = [11, 32]
    assert megatron_files.read(tmp_path / "d" / "part-00000-of-00002")[1:] == ([acgt, []], [0, 2])
    assert megatron_files.read(tmp_path / "d" / "part-00001-of-00002")[1:] == ([acgt, []], [0, 1, 2])
    with pytest.raises(SystemExit):
        tavrin_cli.tokenize_main([str(src), "-o", str(tmp_path / "e"), "--shards", "0"])
    assert "not a positive whole number: '0'" in capsys.readouterr().err

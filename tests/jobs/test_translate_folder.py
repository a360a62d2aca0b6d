"""The folder example: one Dask task per file on a local cluster of worker processes."""

import gzip
import random
import sys
from pathlib import Path

import pytest

from conftest import partial_of

from tavrin_bulk import InputError, tokenize_file, translate_file

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))


@pytest.fixture
def translate_folder():
    """The example, imported when a test runs: Dask takes long to import,
    the more so under emulation, where the cluster tests do not run."""
    pytest.importorskip("dask.distributed")
    import translate_folder

    return translate_folder


def local_cluster():
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0")
    return cluster, Client(cluster)


def reads(seed, n):
    rng = random.Random(seed)
    return [(f"r{seed}.{i} x".encode(), bytes(rng.choice(b"ACGTacgtN") for _ in range(rng.randrange(0, 300))))
            for i in range(n)]


def fasta(records):
    return b"".join(b">" + h + b"\n" + s + b"\n" for h, s in records)


def fastq(records):
    return b"".join(b"@" + h + b"\n" + s + b"\n+\n" + b"I" * len(s) + b"\n" for h, s in records)


@pytest.fixture
def folder(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    (src / "a.fa").write_bytes(fasta(reads(1, 500)))
    (src / "b.fq.gz").write_bytes(gzip.compress(fastq(reads(2, 800))))
    (src / "c.fastq").write_bytes(fastq(reads(3, 50)))
    (src / "bad.fq").write_bytes(fastq(reads(4, 30)) + b"@cut\nACGT\n+\n")
    (src / "notes.txt").write_text("not a sequence file\n")
    return src


@pytest.mark.slow_emulated
@pytest.mark.usefixtures("dask_port_taken")
def test_every_file_on_a_local_cluster(folder, tmp_path, translate_folder):
    out = tmp_path / "out"
    cluster, client = local_cluster()
    with cluster, client:
        results = translate_folder.translate_folder(client, folder, out, gz=True, show_progress=False)
        logs = str(client.get_worker_logs())
    # Reported once, by the example, not also as a failed task in the workers' logs.
    assert "Compute Failed" not in logs and "Traceback" not in logs
    assert sorted(p.name for p in results) == ["a.fa", "b.fq.gz", "bad.fq", "c.fastq"]
    error = results[folder / "bad.fq"]
    assert isinstance(error, InputError) and "bad.fq: FASTQ record 31 is cut short" in str(error)
    # The others are whole: what the function gives for each file alone.
    for name in ["a.fa", "b.fq.gz", "c.fastq"]:
        alone = tmp_path / f"{name}.alone.fa"
        assert results[folder / name] == translate_file(folder / name, alone)
        assert gzip.decompress(translate_folder.output_path(folder / name, out, gz=True).read_bytes()) == \
            alone.read_bytes()
    # The bad file's output is kept, hidden, with the records before the fault, as valid gzip.
    alone = tmp_path / "bad.alone.fa"
    with pytest.raises(InputError):
        translate_file(folder / "bad.fq", alone)
    assert not (out / "bad.faa.gz").exists()
    assert gzip.decompress((out / ".bad.faa.gz.partial").read_bytes()) == partial_of(alone).read_bytes()


@pytest.mark.slow_emulated
def test_outputs_that_would_clash_are_refused(tmp_path, translate_folder):
    (tmp_path / "x.fa").write_bytes(b">a\nATG\n")
    (tmp_path / "x.fq").write_bytes(b"@a\nATG\n+\nIII\n")
    with pytest.raises(ValueError, match="same output"):
        translate_folder.translate_folder(None, tmp_path, tmp_path / "out", show_progress=False)


@pytest.mark.slow_emulated
@pytest.mark.usefixtures("dask_port_taken")
def test_a_folder_becomes_one_dataset(folder, tmp_path, monkeypatch, translate_folder):
    datasets = pytest.importorskip("datasets")
    pq = pytest.importorskip("pyarrow.parquet")
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    genome = b">chr1 x\n" + b"\n".join([b"ACGTNNacgtRY" * 5] * 40) + b"\n>chr2\nACGTACGTAC\n"
    (folder / "genome.fna.gz").write_bytes(gzip.compress(genome))
    out = tmp_path / "dataset"
    options = {"window": 100, "overlap": 10, "strands": "both", "min_length": 20}
    cluster, client = local_cluster()
    with cluster, client:
        results = translate_folder.tokenize_folder(client, folder, out, 6, show_progress=False, **options)
    error = results[folder / "bad.fq"]
    assert isinstance(error, InputError) and "bad.fq: FASTQ record 31 is cut short" in str(error)
    # The failed file is kept out of the dataset, with the rows before its fault.
    assert sorted(p.name for p in out.iterdir()) == [".bad.parquet.partial", "a.parquet", "b.parquet", "c.parquet",
                                                      "genome.parquet"]
    with pytest.raises(InputError):
        tokenize_file(folder / "bad.fq", tmp_path / "bad.alone.parquet", 6, **options)
    assert pq.read_table(out / ".bad.parquet.partial").equals(pq.read_table(tmp_path / ".bad.alone.parquet.partial"))
    rows = 0
    for name in ["a.fa", "b.fq.gz", "c.fastq", "genome.fna.gz"]:
        alone = tmp_path / f"{name}.parquet"
        assert results[folder / name] == tokenize_file(folder / name, alone, 6, **options)
        assert pq.read_table(translate_folder.dataset_path(folder / name, out)).equals(pq.read_table(alone))
        rows += results[folder / name].rows
    ds = datasets.load_dataset("parquet", data_dir=str(out), split="train", cache_dir=str(tmp_path / "cache"))
    assert ds.num_rows == rows and ds.column_names == ["name", "start", "strand", "input_ids"]

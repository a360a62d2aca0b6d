"""Parallel use: the functions pickle by reference and run in worker processes."""

import pickle
import random
import sys
from collections import Counter
from pathlib import Path

import pytest
import tavrin

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import scale_out  # noqa: E402
from demo import read_fasta  # noqa: E402


@pytest.mark.parametrize("name", [n for n in vars(tavrin) if not n.startswith("__")])
def test_functions_pickle_by_reference(name):
    fn = getattr(tavrin, name)
    assert pickle.loads(pickle.dumps(fn)) is fn


@pytest.fixture(scope="module")
def fasta(tmp_path_factory):
    rng = random.Random(11)
    path = tmp_path_factory.mktemp("fasta") / "reads.fa"
    with path.open("w") as f:
        for i in range(600):
            seq = "".join(rng.choice("ACGTACGTACGTn") for _ in range(rng.randrange(0, 400)))
            f.write(f">read{i}\n")
            for start in range(0, len(seq), 60):  # wrapped lines, as FASTA files have them
                f.write(seq[start : start + 60] + "\n")
    return path


def serial(path):
    seqs = [seq for _, seq in read_fasta(path)]
    return [tavrin.translate_bidi(s) for s in seqs], sum(map(scale_out.kmer_counts, seqs), Counter())


@pytest.mark.slow_emulated
def test_process_pool_gives_the_serial_result(fasta):
    assert scale_out.with_process_pool(fasta, workers=2) == serial(fasta)


@pytest.mark.slow_emulated
@pytest.mark.usefixtures("dask_port_taken")
def test_dask_cluster_gives_the_serial_result(fasta):
    pytest.importorskip("dask.bag")
    pytest.importorskip("distributed")
    assert scale_out.with_dask(fasta, workers=2) == serial(fasta)

"""Spread tavrin over processes: a standard-library pool, or a Dask cluster.

Every call holds the interpreter lock, so threads do not add throughput; worker
processes do.  The functions pickle by reference (by module and name), so they
can be handed to a pool or a Dask bag directly.

    python examples/scale_out.py examples/sample.fa
"""

import multiprocessing
import sys
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import tavrin

sys.path.insert(0, str(Path(__file__).parent))
from demo import read_fasta  # noqa: E402


def kmer_counts(seq, k=6):
    """6-mer counts of one sequence (nothing for a sequence shorter than k)."""
    return Counter(tavrin.tokenize_bytes(seq, k)) if len(seq) >= k else Counter()


def with_process_pool(path, workers=2):
    """Proteins of every record and the 6-mer counts of the whole file."""
    seqs = [seq for _, seq in read_fasta(path)]
    # forkserver: safe in a process that already runs threads (fork is not).
    with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("forkserver")) as pool:
        proteins = list(pool.map(tavrin.translate_bidi, seqs, chunksize=256))
        counts = sum(pool.map(kmer_counts, seqs, chunksize=256), Counter())
    return proteins, counts


def with_dask(path, workers=2):
    """The same job on a local Dask cluster of worker processes."""
    import dask.bag as db
    from dask.distributed import Client, LocalCluster

    seqs = [seq for _, seq in read_fasta(path)]
    # The status page on a free port: Dask's default, 8787, may be taken.
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster):
        bag = db.from_sequence(seqs, npartitions=4 * workers)
        proteins = bag.map(tavrin.translate_bidi).compute()
        counts = bag.map(kmer_counts).fold(lambda a, b: a + b, initial=Counter()).compute()
    return proteins, counts


if __name__ == "__main__":
    fasta = sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_name("sample.fa")
    proteins, counts = with_process_pool(fasta)
    print(f"{len(proteins)} proteins; most common 6-mers: {counts.most_common(3)}")

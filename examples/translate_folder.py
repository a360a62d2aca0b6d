"""Translate every FASTA or FASTQ file (plain or gzip) in a folder, or make a
dataset of them, one Dask task per file.

    python examples/translate_folder.py INPUT_DIR OUTPUT_DIR [--scheduler ADDRESS] [--workers N]
                                        [--bidi] [--reduce] [--gzip]
    python examples/translate_folder.py INPUT_DIR DATASET_DIR --tokenize K [--window W [--overlap O]]
                                        [--strand +|both] [--min-length L] [...]

Each input NAME.fa, .fasta, .fna, .fq or .fastq (each also with .gz) becomes
OUTPUT_DIR/NAME.faa (NAME.faa.gz with --gzip), written by tavrin_bulk.translate_file
on a worker.  With --tokenize K it becomes DATASET_DIR/NAME.parquet instead,
written by tavrin_bulk.tokenize_file with the same options for every file, so
that the folder is one dataset of one schema:
datasets.load_dataset("parquet", data_dir=DATASET_DIR) reads it whole.

Without --scheduler a local cluster of worker processes runs the files on this
machine; with it, the same code runs on a cluster whose workers see the same
paths (a shared file system).  A file that fails is reported by name with its
error, after the others have been written in full; the exit status is then 1.
tavrin_bulk writes each file under a hidden name (.NAME.partial) and renames it
once whole, so a file that failed is left as .NAME.faa.partial or
.NAME.parquet.partial (what came before the fault, readable), which the
dataset's readers skip.  Needs Dask: pip install "tavrin[scale]".
"""

import argparse
import sys
from pathlib import Path

import cloudpickle
from dask.distributed import Client, LocalCluster, progress, wait
from tavrin_bulk import InputError, tokenize_file, translate_file

SEQUENCE_SUFFIXES = (".fa", ".fasta", ".fna", ".fq", ".fastq")


def sequence_files(folder):
    """The FASTA and FASTQ files of a folder, by name."""
    return [p for p in sorted(Path(folder).iterdir())
            if p.is_file() and p.name.removesuffix(".gz").endswith(SEQUENCE_SUFFIXES)]


def output_path(path, out_dir, gz=False):
    stem = path.name.removesuffix(".gz").rsplit(".", 1)[0]
    return Path(out_dir) / f"{stem}.faa{'.gz' if gz else ''}"


def translate_one(source, destination, **options):
    """translate_file on a worker.  Bad input comes back as the task's result,
    not as a failed task: it is expected, and this example reports it once, in
    a line of its own, where Dask would also log the task's traceback."""
    try:
        return translate_file(source, destination, **options)
    except InputError as e:
        return e


def dataset_path(path, out_dir):
    stem = path.name.removesuffix(".gz").rsplit(".", 1)[0]
    return Path(out_dir) / f"{stem}.parquet"


def tokenize_one(source, destination, k, **options):
    """tokenize_file on a worker (which writes a hidden .NAME.parquet.partial
    and renames it to NAME.parquet once whole: a dataset folder holds only
    complete files).  Bad input comes back as the task's result, as in
    translate_one."""
    try:
        return tokenize_file(source, destination, k, **options)
    except InputError as e:
        return e


def run_folder(client, in_dir, out_dir, output, task, show_progress=True, **options):
    """task(input, output(input), **options) on the client's cluster, one task per file.

    Returns {input path: the task's result, or the exception it raised}.
    """
    inputs = sequence_files(in_dir)
    outputs = [output(p) for p in inputs]
    clash = {o for o in outputs if outputs.count(o) > 1}
    if clash:
        raise ValueError(f"two inputs would write the same output: {', '.join(sorted(map(str, clash)))}")
    Path(out_dir).mkdir(parents=True, exist_ok=True)
    if task.__module__ != "__main__":  # imported: workers may not find this file
        cloudpickle.register_pickle_by_value(sys.modules[task.__module__])
    # pure=False: a task per file run, even when the same paths were seen before.
    futures = client.map(task, list(map(str, inputs)), list(map(str, outputs)), **options, pure=False)
    if show_progress:
        progress(futures)
    wait(futures)
    return {path: (f.exception() if f.status == "error" else f.result()) for path, f in zip(inputs, futures)}


def translate_folder(client, in_dir, out_dir, *, bidi=False, reduce=False, gz=False, show_progress=True):
    """Translate the folder's files on the client's cluster, one task per file.

    Returns {input path: FileTranslation, or the exception its task raised}.
    """
    return run_folder(client, in_dir, out_dir, lambda p: output_path(p, out_dir, gz), translate_one,
                      show_progress, bidi=bidi, reduce=reduce)


def tokenize_folder(client, in_dir, out_dir, k, *, show_progress=True, **options):
    """The folder's files as one dataset folder of NAME.parquet files, one task per file.

    options: those of tokenize_file (vocab, stride, window, overlap, strands,
    min_length, as_is).  Returns {input path: FileTokenization, or the
    exception its task raised}.
    """
    return run_folder(client, in_dir, out_dir, lambda p: dataset_path(p, out_dir), tokenize_one, show_progress,
                      k=k, **options)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("input_dir")
    ap.add_argument("output_dir")
    ap.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    ap.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    ap.add_argument("--bidi", action="store_true")
    ap.add_argument("--reduce", action="store_true")
    ap.add_argument("--gzip", action="store_true", help="write NAME.faa.gz")
    ap.add_argument("--tokenize", type=int, metavar="K", help="write a dataset: NAME.parquet of k-mer IDs")
    ap.add_argument("--window", type=int, metavar="W", help="with --tokenize: a row per window of W bases")
    ap.add_argument("--overlap", type=int, default=0, metavar="O", help="with --window: windows overlap by O bases")
    ap.add_argument("--strand", choices=["+", "both"], default="+", help="with --tokenize: both strands")
    ap.add_argument("--min-length", type=int, metavar="L", help="with --tokenize: no row of fewer than L bases")
    args = ap.parse_args(argv)
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        # The status page on a free port: Dask's default, 8787, may be taken.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
        if args.tokenize is not None:
            results = tokenize_folder(client, args.input_dir, args.output_dir, args.tokenize, window=args.window,
                                      overlap=args.overlap, strands=args.strand, min_length=args.min_length)
        else:
            results = translate_folder(client, args.input_dir, args.output_dir,
                                       bidi=args.bidi, reduce=args.reduce, gz=args.gzip)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = 0
    for path, result in results.items():
        if isinstance(result, BaseException):
            failed += 1
            print(f"failed: {result}", file=sys.stderr)  # the message names the partial file
        elif args.tokenize is not None:
            print(f"{path.name}: {result.rows} rows, {result.ids} IDs")
        else:
            print(f"{path.name}: {result.records} records, {result.bases} bases, {result.residues} residues")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

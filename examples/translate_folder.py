"""Translate every FASTA or FASTQ file (plain or gzip) in a folder, one Dask task per file.

    python examples/translate_folder.py INPUT_DIR OUTPUT_DIR [--scheduler ADDRESS] [--workers N]
                                        [--bidi] [--reduce] [--gzip]

Each input NAME.fa, .fasta, .fna, .fq or .fastq (each also with .gz) becomes
OUTPUT_DIR/NAME.faa (NAME.faa.gz with --gzip), written by tavrin_bulk.translate_file
on a worker.  Without --scheduler a local cluster of worker processes runs the
files on this machine; with it, the same code runs on a cluster whose workers
see the same paths (a shared file system).  A file that fails is reported by
name with its error, after the others have been written in full; the exit
status is then 1.  Needs Dask: pip install "tavrin[scale]".
"""

import argparse
import sys
from pathlib import Path

import cloudpickle
from dask.distributed import Client, LocalCluster, progress, wait
from tavrin_bulk import InputError, translate_file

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


def translate_folder(client, in_dir, out_dir, *, bidi=False, reduce=False, gz=False, show_progress=True):
    """Translate the folder's files on the client's cluster, one task per file.

    Returns {input path: FileTranslation, or the exception its task raised}.
    """
    inputs = sequence_files(in_dir)
    outputs = [output_path(p, out_dir, gz) for p in inputs]
    clash = {o for o in outputs if outputs.count(o) > 1}
    if clash:
        raise ValueError(f"two inputs would write the same output: {', '.join(sorted(map(str, clash)))}")
    Path(out_dir).mkdir(parents=True, exist_ok=True)
    if translate_one.__module__ != "__main__":  # imported: workers may not find this file
        cloudpickle.register_pickle_by_value(sys.modules[translate_one.__module__])
    # pure=False: a task per file run, even when the same paths were seen before.
    futures = client.map(translate_one, list(map(str, inputs)), list(map(str, outputs)),
                         bidi=bidi, reduce=reduce, pure=False)
    if show_progress:
        progress(futures)
    wait(futures)
    return {path: (f.exception() if f.status == "error" else f.result()) for path, f in zip(inputs, futures)}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("input_dir")
    ap.add_argument("output_dir")
    ap.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    ap.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    ap.add_argument("--bidi", action="store_true")
    ap.add_argument("--reduce", action="store_true")
    ap.add_argument("--gzip", action="store_true", help="write NAME.faa.gz")
    args = ap.parse_args(argv)
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        # The status page on a free port: Dask's default, 8787, may be taken.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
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
            print(f"failed: {result}", file=sys.stderr)
        else:
            print(f"{path.name}: {result.records} records, {result.bases} bases, {result.residues} residues")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

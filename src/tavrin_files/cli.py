"""tavrin-translate INPUT [-o OUTPUT] [--bidi] [--reduce] [--as-is] [--threads N] [--progress]

Every record of a FASTA or FASTQ file (plain or gzip) as a protein FASTA (plain,
or gzip when OUTPUT ends in .gz).  A fault ends the run with one line on
standard error and exit status 1; the records before it stay written.
"""

import argparse
import os
import signal
import sys

from ._input import InputError
from ._job import translate_file

PROG = "tavrin-translate"


def threads(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return n


def parser():
    ap = argparse.ArgumentParser(
        prog=PROG, description="Translate a FASTA or FASTQ file (plain or gzip) into protein FASTA.")
    ap.add_argument("input", help="sequence file, or - for standard input")
    ap.add_argument("-o", "--output", help="protein FASTA to write, gzip if it ends in .gz (default: standard output)")
    ap.add_argument("--bidi", action="store_true", help="translate_bidi instead of translate_linear")
    ap.add_argument("--reduce", action="store_true", help="pass each protein through aa_to_reduced")
    ap.add_argument("--as-is", action="store_true",
                    help="hand sequence bytes to tavrin unchanged (by default lower case is read as upper "
                         "case, U as T, and spaces and tabs in sequence lines are dropped)")
    ap.add_argument("--threads", type=threads, metavar="N",
                    help="threads that translate (default: the cores this process may use)")
    ap.add_argument("--progress", action="store_true", help="show a progress bar on standard error")
    return ap


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        translate_file(args.input, args.output, bidi=args.bidi, reduce=args.reduce, as_is=args.as_is,
                       progress=args.progress, threads=args.threads)
    except InputError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as command-line tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{PROG}: {where}{e.strerror or e}", file=sys.stderr)
        return 1
    return 0

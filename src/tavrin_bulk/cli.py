"""The commands.

tavrin-translate INPUT [-o OUTPUT] [--bidi] [--reduce] [--as-is] [--threads N] [--progress]
    Every record of a FASTA or FASTQ file (plain or gzip) as a protein FASTA
    (plain, or gzip when OUTPUT ends in .gz).

tavrin-tokenize INPUT -o OUTPUT.parquet [--tokenizer FILE] [--scheme NAME] [-k K] [--stride N]
                [--add-special-tokens] [--window W [--overlap O]] [--strand +|both] [--min-length L]
                [--as-is] [--threads N] [--progress]
    Every record (or window of a record, on one strand or both) as a Parquet
    row: its name and its IDs, by the rule of a model family.

A fault ends a run with one line on standard error and exit status 1; the
records before it stay written.  Ctrl-C, SIGTERM and SIGHUP end it with one
line and status 128 + the signal, the output closed properly first.
"""

import os
import signal
import sys

from . import _signals
from ._input import InputError
from ._job import translate_file

PROG = "tavrin-translate"
TOKENIZE_PROG = "tavrin-tokenize"


class Spellings:
    """A command's plain spellings, for quick_parse: flags and options taking
    a value (by name -> destination), the destinations that are positive
    numbers, the one-letter options a value may follow at once (-oX), what
    must be given, and the defaults."""

    def __init__(self, flags, values, numbers, short, required, defaults):
        self.flags, self.values, self.numbers = flags, values, numbers
        self.short, self.required, self.defaults = short, required, defaults


TRANSLATE = Spellings(
    flags={"--bidi": "bidi", "--reduce": "reduce", "--as-is": "as_is", "--progress": "progress"},
    values={"-o": "output", "--output": "output", "--threads": "threads"},
    numbers={"threads"}, short={"-o"}, required={"input"},
    defaults={"input": None, "output": None, "bidi": False, "reduce": False, "as_is": False, "threads": None,
              "progress": False})
TOKENIZE = Spellings(
    flags={"--as-is": "as_is", "--progress": "progress", "--add-special-tokens": "add_special_tokens"},
    values={"-o": "output", "--output": "output", "--threads": "threads", "-k": "k", "--vocab": "tokenizer",
            "--tokenizer": "tokenizer", "--scheme": "scheme", "--stride": "stride", "--window": "window",
            "--min-length": "min_length"},
    numbers={"threads", "k", "stride", "window", "min_length"}, short={"-o", "-k"}, required={"input", "output"},
    defaults={"input": None, "as_is": False, "threads": None, "progress": False, "k": None, "output": None,
              "tokenizer": None, "scheme": None, "add_special_tokens": False, "stride": 1, "window": None,
              "overlap": 0, "strand": "+", "min_length": None})
# The rules by name (the full parser's choices; kept here so that the
# command need not import the engine to check them).
SCHEMES = ("overlapping", "nonoverlapping", "chars", "bytes")


def positive(text):
    """A whole number of at least 1 (--threads N, -k K), or ValueError."""
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise ValueError(f"not a positive whole number: {text!r}")
    return n


def count_argument(text):
    """A whole number of 0 or more (--overlap O), for argparse."""
    import argparse

    try:
        n = int(text)
    except ValueError:
        n = -1
    if n < 0:
        raise argparse.ArgumentTypeError(f"not a whole number of 0 or more: {text!r}")
    return n


def positive_argument(text):
    """positive() for argparse."""
    import argparse

    try:
        return positive(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_input_arguments(ap, work):
    """The arguments both commands take: the input, how its letters are read, threads, progress."""
    ap.add_argument("input", help="sequence file, or - for standard input")
    ap.add_argument("--as-is", action="store_true",
                    help="hand sequence bytes on unchanged (by default lower case is read as upper "
                         "case, U as T, and spaces and tabs in sequence lines are dropped)")
    ap.add_argument("--threads", type=positive_argument, metavar="N",
                    help=f"threads that {work} (default: the cores this process may use)")
    ap.add_argument("--progress", action="store_true", help="show a progress bar on standard error")


def parser():
    import argparse

    ap = argparse.ArgumentParser(
        prog=PROG, description="Translate a FASTA or FASTQ file (plain or gzip) into protein FASTA.")
    add_input_arguments(ap, "translate")
    ap.add_argument("-o", "--output", help="protein FASTA to write, gzip if it ends in .gz (default: standard output)")
    ap.add_argument("--bidi", action="store_true", help="translate_bidi instead of translate_linear")
    ap.add_argument("--reduce", action="store_true", help="pass each protein through aa_to_reduced")
    return ap


def quick_parse(argv, spellings=TRANSLATE):
    """The options as the full parser gives them, for the plain spellings
    (INPUT, -o X, -oX, --output X, --output=X, the flags, --threads N, ...);
    None for anything else (--help, abbreviations, mistakes), which is the
    full parser's to handle.  argparse alone takes longer to import than a
    small file takes to translate."""
    args = dict(spellings.defaults)
    rest = iter(argv)
    for arg in rest:
        if arg == "-" or not arg.startswith("-"):
            if args["input"] is not None:
                return None
            args["input"] = arg
            continue
        if arg in spellings.flags:
            args[spellings.flags[arg]] = True
            continue
        name, eq, value = arg.partition("=")
        if not eq and name[:2] in spellings.short and len(name) > 2:
            name, value = name[:2], name[2:]
        elif not eq:
            value = next(rest, None)
            if value is None or (value.startswith("-") and value != "-"):
                return None
        if name not in spellings.values or (eq and name in spellings.short):
            return None
        if spellings.values[name] in spellings.numbers:
            try:
                value = positive(value)
            except ValueError:
                return None
        args[spellings.values[name]] = value
    return args if all(args[name] is not None for name in spellings.required) else None


def parse(argv):
    args = quick_parse(argv)
    return args if args is not None else vars(parser().parse_args(argv))


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    return run_command(PROG, lambda: translate_file(
        args["input"], args["output"], bidi=args["bidi"], reduce=args["reduce"], as_is=args["as_is"],
        progress=args["progress"], threads=args["threads"]))


def run_command(prog, call):
    """call(), its faults as one line on standard error; the exit status."""
    try:
        with _signals.handled():
            call()
    except InputError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as command-line tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except _signals.Stopped as e:
        print(f"{prog}: stopped by {signal.Signals(e.signum).name}", file=sys.stderr)
        return 128 + e.signum
    except MemoryError:
        print(f"{prog}: out of memory", file=sys.stderr)
        return 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{prog}: {where}{e.strerror or e}", file=sys.stderr)
        return 1
    return 0



def tokenize_parser():
    import argparse

    ap = argparse.ArgumentParser(
        prog=TOKENIZE_PROG,
        description="The token IDs of every record of a FASTA or FASTQ file (plain or gzip), as a Parquet table "
                    "with one row per record (or per window and strand): name (string), [start (int64), strand "
                    "(string),] input_ids (list<int32>).")
    add_input_arguments(ap, "tokenize")
    ap.add_argument("-o", "--output", required=True, help="Parquet file to write")
    ap.add_argument("--tokenizer", "--vocab", metavar="FILE",
                    help="what the model ships: a vocab.txt (one token a line, IDs from 0), read by --scheme, or a "
                         "tokenizer.json (WordLevel: read by --scheme; BPE or any other model: run by the "
                         "tokenizers library). Default: the scheme's own vocabulary ([PAD] [UNK] [CLS] [SEP] "
                         "[MASK] and every k-mer over ACGT in sorted order, for overlapping)")
    ap.add_argument("--scheme", choices=SCHEMES, metavar="NAME",
                    help="overlapping (k-mer windows, DNABERT; the default), nonoverlapping (k-mers with single "
                         "letters where none fits, the Nucleotide Transformer), chars (a token a letter, HyenaDNA), "
                         "bytes (the byte's value, Evo)")
    ap.add_argument("-k", type=positive_argument, help="k-mer length, 1 to 32 (default: the vocabulary's)")
    ap.add_argument("--stride", type=positive_argument, default=1, metavar="N",
                    help="every N-th window of overlapping k-mers (default 1)")
    ap.add_argument("--add-special-tokens", action="store_true",
                    help="each row between the model's special tokens ([CLS] ... [SEP], <cls> ..., ... [SEP], or "
                         "a tokenizer.json's post-processor)")
    ap.add_argument("--window", type=positive_argument, metavar="W",
                    help="cut each record into windows of W bases, each a row with its start (default: a record "
                         "is one row)")
    ap.add_argument("--overlap", type=count_argument, default=0, metavar="O",
                    help="windows start every W - O bases (default 0; below W)")
    ap.add_argument("--strand", choices=["+", "both"], default="+",
                    help="both: after each row, the row of its reverse complement, with a strand column")
    ap.add_argument("--min-length", type=positive_argument, metavar="L", help="write no row of fewer than L bases")
    return ap


def tokenize_main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = quick_parse(argv, TOKENIZE)
    if args is not None and args["scheme"] not in (None, *SCHEMES):
        args = None  # the full parser names the rules there are
    if args is None:
        ap = tokenize_parser()
        args = vars(ap.parse_args(argv))
        if args["overlap"] and args["window"] is None:
            ap.error("argument --overlap: needs --window")
        if args["window"] is not None and args["overlap"] >= args["window"]:
            ap.error(f"argument --overlap: must be below --window ({args['overlap']} >= {args['window']})")

    def call():
        from ._dataset import tokenize_file
        from ._tokenizer import Tokenizer

        try:
            options = {"k": args["k"], "stride": args["stride"], "as_is": args["as_is"]}
            if args["tokenizer"] is None:
                tokenizer = Tokenizer(args["scheme"] or "overlapping", **options)
            else:
                tokenizer = Tokenizer.from_file(args["tokenizer"], args["scheme"], **options)
            tokenize_file(args["input"], args["output"], tokenizer=tokenizer,
                          add_special_tokens=args["add_special_tokens"], window=args["window"],
                          overlap=args["overlap"], strands=args["strand"], min_length=args["min_length"],
                          progress=args["progress"], threads=args["threads"])
        except InputError:
            raise
        except ValueError as e:  # the tokenizer's file, or k
            raise InputError(str(e)) from None

    return run_command(TOKENIZE_PROG, call)

"""The commands.

tavrin-translate INPUT [-o OUTPUT] [--bidi] [--reduce] [--as-is] [--threads N] [--progress]
    Every record of a FASTA or FASTQ file (plain or gzip) as a protein FASTA
    (plain, or gzip when OUTPUT ends in .gz).

tavrin-tokenize INPUT -o OUTPUT.parquet [--tokenizer FILE [--backend engine|library]] [--scheme NAME] [-k K]
                [--stride N] [--add-special-tokens] [--window W [--overlap O]] [--strand +|both]
                [--min-length L] [--as-is] [--threads N] [--progress] [--verbose]
    Every record (or window of a record, on one strand or both) as a Parquet
    row: its name and its IDs, by the rule of a model family.

An output file is written under a hidden name beside it (.NAME.partial) and
renamed once whole.  A fault ends a run with one line on standard error and
exit status 1; the records before it stay written in the partial file, which
the line names.  Ctrl-C, SIGTERM and SIGHUP end it with one line and status
128 + the signal, the output closed properly first.
"""

import os
import signal
import sys

from ._files import signals as _signals
from ._files.input import InputError
from ._files.run import kept_note
from ._jobs.translate import translate_file

PROG = "tavrin-translate"
TOKENIZE_PROG = "tavrin-tokenize"
# The rules by name (the --scheme choices; kept here so that the command
# need not import the engine to check them, and checked against the
# tokenizer's own list by the tests).
SCHEMES = ("overlapping", "nonoverlapping", "chars", "bytes")


class Option:
    """One option of a command, for both of its parsers: its spellings (the
    first a long one, or the positional's name), where it goes, what it
    takes (flag, text, a positive number, a count of 0 or more, one of
    `choices`), its default, and its help."""

    def __init__(self, names, dest, kind, help, default=None, choices=None, metavar=None, required=False):
        self.names, self.dest, self.kind, self.help = names, dest, kind, help
        self.default, self.choices, self.metavar, self.required = default, choices, metavar, required

    def value(self, text):
        """text as this option takes it, or ValueError."""
        if self.kind == "positive":
            return positive(text)
        if self.kind == "count":
            return count(text)
        if self.choices is not None and text not in self.choices:
            raise ValueError(f"not one of {', '.join(self.choices)}: {text!r}")
        return text


def input_options(work):
    """The options both commands take: the input, how its letters are read, threads, progress."""
    return [
        Option(("input",), "input", "positional", "sequence file, or - for standard input", required=True),
        Option(("--as-is",), "as_is", "flag", "hand sequence bytes on unchanged (by default lower case is read as "
               "upper case, U as T, and spaces and tabs in sequence lines are dropped)", default=False),
        Option(("--threads",), "threads", "positive",
               f"threads that {work} (default: the cores this process may use)", metavar="N"),
        Option(("--progress",), "progress", "flag", "show a progress bar on standard error", default=False),
    ]


TRANSLATE = input_options("translate") + [
    Option(("-o", "--output"), "output", "text",
           "protein FASTA to write, gzip if it ends in .gz (default: standard output)"),
    Option(("--bidi",), "bidi", "flag", "translate_bidi instead of translate_linear", default=False),
    Option(("--reduce",), "reduce", "flag", "pass each protein through aa_to_reduced", default=False),
]
TOKENIZE = input_options("tokenize") + [
    Option(("-o", "--output"), "output", "text",
           "what to write: the Parquet file; Megatron's PREFIX (PREFIX.bin and PREFIX.idx); with --shards, "
           "the folder", required=True),
    Option(("--format",), "format", "choice",
           "parquet (the default), or megatron: Megatron's indexed dataset, a sequence per row and a document "
           "per record, as megatron-core's IndexedDataset reads it", default="parquet",
           choices=("parquet", "megatron"), metavar="NAME"),
    Option(("--shards",), "shards", "positive",
           "deal the rows in turn to N files in the folder -o, part-00000-of-0000N.parquet (or .bin and .idx) "
           "and on", metavar="N"),
    Option(("--tokenizer", "--vocab"), "tokenizer", "text",
           "what the model ships: a vocab.txt (one token a line, IDs from 0), read by --scheme, or a "
           "tokenizer.json (WordLevel: read by --scheme; BPE: on the engine where it reproduces every part, as "
           "--verbose says; any other model: run by the tokenizers library). "
           "Default: the scheme's own vocabulary ([PAD] [UNK] [CLS] [SEP] [MASK] and every k-mer over ACGT in "
           "sorted order, for overlapping)", metavar="FILE"),
    Option(("--scheme",), "scheme", "choice",
           "overlapping (k-mer windows, DNABERT; the default), nonoverlapping (k-mers with single letters where "
           "none fits, the Nucleotide Transformer), chars (a token a letter, HyenaDNA), bytes (the byte's value, "
           "Evo)", choices=SCHEMES, metavar="NAME"),
    Option(("-k",), "k", "positive", "k-mer length, 1 to 32 (default: the vocabulary's)"),
    Option(("--stride",), "stride", "positive", "every N-th window of overlapping k-mers (default 1)", default=1,
           metavar="N"),
    Option(("--add-special-tokens",), "add_special_tokens", "flag",
           "each row between the model's special tokens ([CLS] ... [SEP], <cls> ..., ... [SEP], or a "
           "tokenizer.json's post-processor)", default=False),
    Option(("--window",), "window", "positive",
           "cut each record into windows of W bases, each a row with its start (default: a record is one row)",
           metavar="W"),
    Option(("--overlap",), "overlap", "count", "windows start every W - O bases (default 0; below W)", default=0,
           metavar="O"),
    Option(("--strand",), "strand", "choice",
           "both: after each row, the row of its reverse complement, with a strand column", default="+",
           choices=("+", "both")),
    Option(("--min-length",), "min_length", "positive", "write no row of fewer than L bases", metavar="L"),
    Option(("--backend",), "backend", "choice",
           "for a tokenizer.json: engine (refused, with the part it lacks, where the engine does not reproduce "
           "it) or library (the tokenizers library, for comparison); default: the engine where it can",
           choices=("engine", "library"), metavar="NAME"),
    Option(("--verbose",), "verbose", "flag", "say on standard error which tokenizer runs, and how",
           default=False),
]


def positive(text):
    """A whole number of at least 1 (--threads N, -k K), or ValueError."""
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise ValueError(f"not a positive whole number: {text!r}")
    return n


def count(text):
    """A whole number of 0 or more (--overlap O), or ValueError."""
    try:
        n = int(text)
    except ValueError:
        n = -1
    if n < 0:
        raise ValueError(f"not a whole number of 0 or more: {text!r}")
    return n


def build_parser(prog, description, options):
    """The full parser of a command, from its option table."""
    import argparse

    def checked(option):
        def parse(text):
            try:
                return option.value(text)
            except ValueError as e:
                raise argparse.ArgumentTypeError(str(e)) from None
        return parse

    ap = argparse.ArgumentParser(prog=prog, description=description)
    for option in options:
        if option.kind == "positional":
            ap.add_argument(option.dest, help=option.help)
        elif option.kind == "flag":
            ap.add_argument(*option.names, dest=option.dest, action="store_true", help=option.help)
        elif option.kind == "choice":
            ap.add_argument(*option.names, dest=option.dest, choices=option.choices, default=option.default,
                            metavar=option.metavar, help=option.help)
        else:
            ap.add_argument(*option.names, dest=option.dest, default=option.default, metavar=option.metavar,
                            required=option.required, help=option.help,
                            type=None if option.kind == "text" else checked(option))
    return ap


def parser():
    return build_parser(PROG, "Translate a FASTA or FASTQ file (plain or gzip) into protein FASTA.", TRANSLATE)


def tokenize_parser():
    return build_parser(
        TOKENIZE_PROG,
        "The token IDs of every record of a FASTA or FASTQ file (plain or gzip), as a Parquet table with one row "
        "per record (or per window and strand): name (string), [start (int64), strand (string),] input_ids "
        "(list<int32>); or as Megatron's indexed dataset (--format megatron); in one file or dealt to shards.",
        TOKENIZE)


def quick_parse(argv, options=TRANSLATE):
    """The options as the full parser gives them, for the plain spellings
    (INPUT, -o X, -oX, --output X, --output=X, the flags, --threads N, ...);
    None for anything else (--help, abbreviations, mistakes), which is the
    full parser's to handle.  argparse alone takes longer to import than a
    small file takes to translate."""
    args = {option.dest: option.default for option in options}
    by_name = {name: option for option in options for name in option.names if name.startswith("-")}
    positional = next(option for option in options if option.kind == "positional")
    rest = iter(argv)
    for arg in rest:
        if arg == "-" or not arg.startswith("-"):
            if args[positional.dest] is not None:
                return None
            args[positional.dest] = arg
            continue
        if arg in by_name and by_name[arg].kind == "flag":
            args[by_name[arg].dest] = True
            continue
        name, eq, value = arg.partition("=")
        short = len(name) > 2 and name[:2] in by_name and not name.startswith("--")
        if not eq and short:
            name, value = name[:2], name[2:]
        elif not eq:
            value = next(rest, None)
            if value is None or (value.startswith("-") and value != "-"):
                return None
        option = by_name.get(name)
        if option is None or option.kind == "flag" or (eq and len(name) == 2):
            return None
        try:
            args[option.dest] = option.value(value)
        except ValueError:
            return None
    return args if all(args[o.dest] is not None for o in options if o.required) else None


def parse(argv):
    args = quick_parse(argv)
    return args if args is not None else vars(parser().parse_args(argv))


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    return run_command(PROG, lambda: translate_file(
        args["input"], args["output"], bidi=args["bidi"], reduce=args["reduce"], as_is=args["as_is"],
        progress=args["progress"], threads=args["threads"]))


def kept(error):
    """The note naming the partial file a failed run left, if it left one."""
    partial = getattr(error, "kept", None)
    return kept_note(partial) if partial else ""


def run_command(prog, call):
    """call(), its faults as one line on standard error (naming the partial
    file a failed run keeps); the exit status."""
    try:
        with _signals.handled():
            call()
    except InputError as e:  # its message names the partial file already
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as command-line tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt as e:
        print(f"{prog}: interrupted{kept(e)}", file=sys.stderr)
        return 128 + signal.SIGINT
    except _signals.Stopped as e:
        print(f"{prog}: stopped by {signal.Signals(e.signum).name}{kept(e)}", file=sys.stderr)
        return 128 + e.signum
    except MemoryError as e:
        print(f"{prog}: out of memory{kept(e)}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{prog}: {where}{e.strerror or e}{kept(e)}", file=sys.stderr)
        return 1
    return 0


def tokenize_main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = quick_parse(argv, TOKENIZE)
    if args is None:
        args = vars(tokenize_parser().parse_args(argv))
    from ._jobs.dataset import check_rows

    try:
        check_rows(args["window"], args["overlap"], args["strand"], args["min_length"])
    except ValueError as e:
        tokenize_parser().error(f"argument --overlap: {e}")

    def call():
        from ._tokens.tokenizer import Tokenizer

        try:  # what the command line and the vocabulary file say; a fault of ours stays a traceback
            options = {"k": args["k"], "stride": args["stride"], "as_is": args["as_is"]}
            if args["tokenizer"] is None:
                if args["backend"] == "library":
                    raise ValueError("--backend library is for a tokenizer.json given with --tokenizer")
                tokenizer = Tokenizer(args["scheme"] or "overlapping", **options)
            else:
                tokenizer = Tokenizer.from_file(args["tokenizer"], args["scheme"], backend=args["backend"], **options)
        except ValueError as e:
            raise InputError(str(e)) from None
        if args["verbose"]:
            print(f"{TOKENIZE_PROG}: {tokenizer!r}", file=sys.stderr)
        done = tokenizer.tokenize_file(args["input"], args["output"], add_special_tokens=args["add_special_tokens"],
                                       window=args["window"], overlap=args["overlap"], strands=args["strand"],
                                       min_length=args["min_length"], progress=args["progress"],
                                       threads=args["threads"], format=args["format"], shards=args["shards"])
        if done.records == 0:
            name = "standard input" if args["input"] == "-" else args["input"]
            print(f"{TOKENIZE_PROG}: {name} holds no records; wrote an empty dataset to {args['output']}",
                  file=sys.stderr)

    return run_command(TOKENIZE_PROG, call)

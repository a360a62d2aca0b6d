"""Coverage-guided fuzzing of the k-mer IDs of tavrin_bulk against the plain
Python model.

    python fuzz/fuzz_kmer_ids.py -max_total_time=60

Each input becomes a sequence of arbitrary bytes (or of letters the reading
folds), k, stride, as-is and an ID type, and a vocabulary of one of the kinds
the engine looks windows up in (the built-in set, tokens over ACGT with or
without an unknown token, tokens with other bytes); kmer_ids and the padded
batch must give what the model gives, or the same error.  The same bytes also
go through the dataset job as a FASTA or FASTQ file (the FASTA's lines of a
few bases or one line, cut into pieces as small as one line, so that a piece
can end on any base of a window), read back from Parquet: names, starts,
strands and IDs; and, where the file is whole, as Megatron's files, in one
or dealt to a few shards, read back by a plain reader of the format.  A
mismatch stops the run and leaves the input in a crash-* file.
"""

import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import file_model
    import megatron_files
    import token_model

import pyarrow.parquet as pq
from tavrin_bulk import InputError, Vocabulary, kmer_ids, kmer_ids_batch, tokenize_file
from tavrin_bulk._files import input as _input

CHUNK = _input.CHUNK

WORK = Path(tempfile.mkdtemp(prefix="fuzz-kmer-ids-"))
SOURCE, TABLE, MEGATRON = WORK / "in", WORK / "out.parquet", WORK / "megatron"
PARTIAL = WORK / ".out.parquet.partial"  # what a failed run keeps
DTYPES = ["int32", "int64", "uint16"]

ALPHABETS = [b"ACGT", b"ACGTacgtuUN", b"ACGTN\n>@+ \t", b"NNNNNNNNNACGTnRy\n", None]  # None: any byte
# Letters of the tokens of a vocabulary: k-mers over ACGT only, with N and
# lower case, with IUPAC codes (numbered four bits a letter), with more
# letters than that takes (looked up by text).
TOKEN_LETTERS = [b"ACGT", b"ACGTNa", b"ACGTNRY", b"ACGTNRYKMSWBDHVX-*"]
KS = [1, 2, 3, 4, 6, 7, 10, 11, 13, 16, 31, 32]


def vocabulary(fdp, k):
    """(Vocabulary, model dict-like, unknown ID or None)."""
    kind = fdp.ConsumeIntInRange(0, len(TOKEN_LETTERS))
    if kind == 0 and k <= 15:
        return Vocabulary.kmers(k), token_model.KmerSet(k), 1
    count = fdp.ConsumeIntInRange(0, 40)
    letters = TOKEN_LETTERS[max(kind - 1, 0)]
    tokens = {}
    for _ in range(count):
        token = bytes(letters[b % len(letters)] for b in fdp.ConsumeBytes(k)).ljust(k, b"A")
        tokens.setdefault(token, len(tokens) + 3)
    with_unk = fdp.ConsumeBool()
    if with_unk:
        tokens[b"[UNK]"] = 0
    tokens[b"[PAD]"], tokens[b"[CLS]"] = 1, 2
    return Vocabulary(tokens, sep_token="[CLS]"), tokens, (0 if with_unk else None)


def outcome(call):
    try:
        return call()
    except (ValueError, token_model.Missing) as e:
        return ("error", getattr(e, "start", None) if isinstance(e, token_model.Missing) else str(e))


def missing_start(message):
    return ("error", int(message.split("the window at ")[1].split()[0]))


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    k = KS[fdp.ConsumeIntInRange(0, len(KS) - 1)]
    stride = fdp.ConsumeIntInRange(1, 4) if fdp.ConsumeBool() else k
    as_is = fdp.ConsumeBool()
    vocab, model, unk = vocabulary(fdp, k)
    alphabet = ALPHABETS[fdp.ConsumeIntInRange(0, len(ALPHABETS) - 1)]
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 600))
    seq = raw if alphabet is None else bytes(alphabet[b % len(alphabet)] for b in raw)

    dtype = DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)]
    want = outcome(lambda: token_model.kmer_ids(seq, k, model, unk, stride, as_is))
    if dtype == "uint16" and vocab.max_id > 0xFFFF:
        want = ("error", f"uint16 holds IDs up to 65535; this vocabulary's largest is {vocab.max_id}")

    def engine_ids():
        ids = kmer_ids(seq, k, vocab, stride=stride, as_is=as_is, dtype=dtype)
        assert ids.dtype.name == dtype, ids.dtype
        return ids.tolist()

    got = outcome(engine_ids)
    if isinstance(got, tuple) and "the window at" in got[1]:
        got = missing_start(got[1])
    if got != want:
        raise AssertionError(f"{seq!r} k={k} stride={stride} as_is={as_is}:\n  engine {got!r}\n  model  {want!r}")

    pieces = [seq[i:i + 50] for i in range(0, len(seq), 50)]
    if not isinstance(want, tuple):
        rows = [token_model.kmer_ids(p, k, model, unk, stride, as_is) for p in pieces]
        batch = kmer_ids_batch(pieces, k, vocab, stride=stride, as_is=as_is)
        ids, mask = token_model.padded(rows, vocab.pad_id)
        if batch["input_ids"].tolist() != ids or batch["attention_mask"].tolist() != mask:
            raise AssertionError(f"batch of {pieces!r} k={k} stride={stride} as_is={as_is}")

    fastq = fdp.ConsumeBool()
    width = 0 if fastq else fdp.ConsumeIntInRange(0, 8)
    if width:  # a header, then the sequence in lines of `width`
        text = b">r\n" + b"\n".join(seq[i:i + width] for i in range(0, len(seq), width))
    else:
        text = (b"@" if fastq else b">") + seq
    SOURCE.write_bytes(text)
    # Windows (with a vocabulary that has an unknown token: a window without
    # an ID may stop a record cut across blocks after some of its rows),
    # both strands, short rows left out, and blocks as small as a few bytes.
    rows = {}
    if unk is not None and fdp.ConsumeBool():
        window = fdp.ConsumeIntInRange(1, 40)
        rows = {"window": window, "overlap": fdp.ConsumeIntInRange(0, window - 1),
                "strands": "both" if fdp.ConsumeBool() else "+", "min_length": fdp.ConsumeIntInRange(0, 8) or None}
    _input.CHUNK = fdp.ConsumeIntInRange(1, 64) if fdp.ConsumeBool() else CHUNK
    has_kmers = isinstance(model, token_model.KmerSet) or any(
        len(t) == k and not t.strip(b"ACGT") for t in model)
    try:
        tokenize_file(SOURCE, TABLE, k, vocab, stride=stride, as_is=as_is, threads=1, **rows)
        error = None
    except InputError as e:
        # A vocabulary without k-mers of length k is refused before anything is read.
        if f"no token is a {k}-mer" in str(e):
            if has_kmers:
                raise
            return
        error = str(e)
    finally:
        _input.CHUNK = CHUNK
    table = pq.read_table(PARTIAL if error is not None else TABLE).to_pylist()
    got_rows = [(row["name"], row.get("start", 0), row.get("strand", "+"), row["input_ids"]) for row in table]
    records, model_error = (file_model.fastq_records if fastq else file_model.fasta_records)(text)
    expect = []
    for header, s in records:
        name = header.replace(b"\t", b" ").split(b" ")[0].decode(errors="replace")
        try:
            s = s if as_is else file_model.read_as_peers(s)
            for start, strand, bases in file_model.window_rows(s, rows.get("window"), rows.get("overlap", 0),
                                                               rows.get("strands", "+"), rows.get("min_length")):
                expect.append((name, start, strand, token_model.kmer_ids(bases, k, model, unk, stride, as_is)))
        except token_model.Missing as e:
            model_error = f"record {len(expect) + 1}: the window at {e.start} is not in the vocabulary"
            break
    if got_rows != expect or (error is None) != (model_error is None) or (
            error is not None and model_error.split(" is not")[0] not in error):
        raise AssertionError(f"records of {text!r} k={k} stride={stride} as_is={as_is} {rows}:\n"
                             f"  engine {got_rows!r} {error}\n  model  {expect!r} {model_error}")
    if error is None and fdp.ConsumeBool():
        shards = fdp.ConsumeIntInRange(0, 4) or None
        _input.CHUNK = fdp.ConsumeIntInRange(1, 64) if fdp.ConsumeBool() else CHUNK
        try:
            tokenize_file(SOURCE, MEGATRON, k, vocab, stride=stride, as_is=as_is, threads=1, format="megatron",
                          shards=shards, **rows)
        finally:
            _input.CHUNK = CHUNK
        ids = [row[3] for row in got_rows]
        for j in range(shards or 1):
            prefix = MEGATRON / f"part-{j:05d}-of-{shards:05d}" if shards else MEGATRON
            got = megatron_files.read(prefix)[1]
            if got != ids[j::shards or 1]:
                raise AssertionError(f"Megatron's shard {j} of {shards} of {text!r} k={k} {rows}:\n"
                                     f"  engine {got!r}\n  model  {ids[j::shards or 1]!r}")


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

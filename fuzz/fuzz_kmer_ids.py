"""Coverage-guided fuzzing of the k-mer IDs of tavrin_bulk against the plain
Python model.

    python fuzz/fuzz_kmer_ids.py -max_total_time=60

Each input becomes a sequence of arbitrary bytes (or of letters the reading
folds), k, stride and as-is, and a vocabulary of one of the kinds the engine
looks windows up in (the built-in set, tokens over ACGT with or without an
unknown token, tokens with other bytes); kmer_ids and the padded batch must
give what the model gives, or the same error.  The same bytes also go
through the dataset job as a FASTA or FASTQ file, read back from Parquet.  A mismatch
stops the run and leaves the input in a crash-* file.
"""

import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports():
    import file_model
    import token_model

import pyarrow.parquet as pq
from tavrin_bulk import InputError, Vocabulary, _input, kmer_ids, kmer_ids_batch, tokenize_file

CHUNK = _input.CHUNK

WORK = Path(tempfile.mkdtemp(prefix="fuzz-kmer-ids-"))
SOURCE, TABLE = WORK / "in", WORK / "out.parquet"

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

    want = outcome(lambda: token_model.kmer_ids(seq, k, model, unk, stride, as_is))
    got = outcome(lambda: kmer_ids(seq, k, vocab, stride=stride, as_is=as_is).tolist())
    if isinstance(got, tuple):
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
        error = str(e)
    except ValueError as e:  # a vocabulary without k-mers of length k is refused before anything is read
        if has_kmers or f"no token is a {k}-mer" not in str(e):
            raise
        return
    finally:
        _input.CHUNK = CHUNK
    got_rows = [row["input_ids"] for row in pq.read_table(TABLE).to_pylist()]
    records, model_error = (file_model.fastq_records if fastq else file_model.fasta_records)(text)
    expect = []
    for _, s in records:
        try:
            s = s if as_is else file_model.read_as_peers(s)
            for _, _, bases in file_model.window_rows(s, rows.get("window"), rows.get("overlap", 0),
                                                      rows.get("strands", "+"), rows.get("min_length")):
                expect.append(token_model.kmer_ids(bases, k, model, unk, stride, as_is))
        except token_model.Missing as e:
            model_error = f"record {len(expect) + 1}: the window at {e.start} is not in the vocabulary"
            break
    if got_rows != expect or (error is None) != (model_error is None) or (
            error is not None and model_error.split(" is not")[0] not in error):
        raise AssertionError(f"records of {text!r} k={k} stride={stride} as_is={as_is} {rows}:\n"
                             f"  engine {got_rows!r} {error}\n  model  {expect!r} {model_error}")


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

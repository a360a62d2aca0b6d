"""Coverage-guided fuzzing of the model families' rules (non-overlapping
k-mers, characters, bytes) against the plain Python models.

    python fuzz/fuzz_families.py -max_total_time=60

Each input becomes a rule, a vocabulary (the single letters and k-mers the
rule needs, all of them or some, and tokens of other lengths and bytes), a
sequence of arbitrary bytes, and whether special tokens go around rows; one
sequence, the flat form and a padded batch (either side, cut or not; rows
of a few bases or many, up to hundreds of them, so that a batch runs on
several threads) must give what the model gives, or the error of the
earliest row the model refuses.  The same bytes also go
through the file job as FASTA (in lines of a few bases or one) or FASTQ, in
windows on both strands, read back from Parquet: names, starts, strands and
IDs.  A mismatch stops the run and leaves the input in a crash-*
file.
"""

import itertools
import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

with atheris.instrument_imports():
    import file_model
    import token_model

import pyarrow.parquet as pq
from tavrin_bulk import InputError, Tokenizer, Vocabulary
from tavrin_bulk._files import input as _input

CHUNK = _input.CHUNK
WORK = Path(tempfile.mkdtemp(prefix="fuzz-families-"))
SOURCE, TABLE = WORK / "in", WORK / "out.parquet"
PARTIAL = WORK / ".out.parquet.partial"  # what a failed run keeps

SCHEMES = ("nonoverlapping", "chars", "bytes")
ALPHABETS = [b"ACGT", b"ACGTacgtuUN", b"ACGTNRY- \t\x1c<>", b"NNNNNNNNNACGTnRy\n", None]  # None: any byte
TOKEN_LETTERS = [b"ACGT", b"NRY", b"ACGTN-", b"<>\xff\x80 a"]


def vocabulary(fdp, scheme, k):
    """{token: ID} with what the rule needs and more; the unknown ID or None."""
    tokens = {}
    if scheme == "nonoverlapping":
        kmers = [bytes(p) for p in itertools.product(b"ACGT", repeat=k)]
        every = fdp.ConsumeBool() and k <= 5
        for kmer in kmers if every else kmers[:1] + [kmers[fdp.ConsumeIntInRange(0, len(kmers) - 1)]
                                                     for _ in range(fdp.ConsumeIntInRange(0, 20))]:
            tokens.setdefault(kmer, len(tokens))
    for letter in b"ACGTN":
        tokens.setdefault(bytes([letter]), len(tokens))
    for _ in range(fdp.ConsumeIntInRange(0, 10)):
        letters = TOKEN_LETTERS[fdp.ConsumeIntInRange(0, len(TOKEN_LETTERS) - 1)]
        raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, (k or 1) + 3))
        if raw:
            tokens.setdefault(bytes(letters[b % len(letters)] for b in raw), len(tokens))
    unk = None
    if fdp.ConsumeBool():
        unk = tokens.setdefault(b"[UNK]", len(tokens))
    for special in (b"[PAD]", b"[CLS]", b"[SEP]"):
        tokens.setdefault(special, len(tokens))
    return tokens, unk


def model_ids(scheme, seq, tokens, unk, as_is):
    if scheme == "nonoverlapping":
        return token_model.longest_match_ids(seq, tokens, unk, as_is)
    data = seq if as_is else seq.translate(token_model.FOLD)
    if scheme == "bytes":
        return list(data)
    out = []
    for i, b in enumerate(data):
        id_ = tokens.get(bytes([b]), unk)
        if id_ is None:
            raise token_model.Missing(i)
        out.append(id_)
    return out


def outcome(call):
    try:
        return call()
    except token_model.Missing as e:
        return ("error", e.start)
    except ValueError as e:
        return ("error", int(str(e).split("the window at ")[1].split()[0]))


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    scheme = SCHEMES[fdp.ConsumeIntInRange(0, len(SCHEMES) - 1)]
    k = fdp.ConsumeIntInRange(1, 8) if scheme == "nonoverlapping" else None
    as_is = fdp.ConsumeBool()
    if scheme == "bytes":
        tokens, unk = {}, None
        tokenizer = Tokenizer.bytes(as_is=as_is)
        pad, prefix, suffix = 1, [], []
    else:
        tokens, unk = vocabulary(fdp, scheme, k)
        vocab = Vocabulary(tokens, unk_token="[UNK]" if unk is not None else None)
        tokenizer = Tokenizer(scheme, vocab, k, as_is=as_is)
        pad = tokens[b"[PAD]"]
        prefix, suffix = list(tokenizer.prefix), list(tokenizer.suffix)
    specials = fdp.ConsumeBool()
    alphabet = ALPHABETS[fdp.ConsumeIntInRange(0, len(ALPHABETS) - 1)]
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 400))
    seq = raw if alphabet is None else bytes(alphabet[b % len(alphabet)] for b in raw)

    def around(ids):
        return prefix + ids + suffix if specials else ids

    want = outcome(lambda: around(model_ids(scheme, seq, tokens, unk, as_is)))
    got = outcome(lambda: tokenizer.encode(seq, add_special_tokens=specials).tolist())
    if got != want:
        raise AssertionError(f"{scheme} {seq!r} k={k} as_is={as_is}:\n  engine {got!r}\n  model  {want!r}")

    # Rows of a few bases or many, repeated up to hundreds of rows: a batch
    # then runs on several threads, each a run of rows.
    size = fdp.ConsumeIntInRange(1, 64)
    pieces = [seq[i:i + size] for i in range(0, len(seq), size)] * fdp.ConsumeIntInRange(1, 8)
    rows = [outcome(lambda p=p: around(model_ids(scheme, p, tokens, unk, as_is))) for p in pieces]
    failing = [j for j, r in enumerate(rows) if not isinstance(r, list)]
    if failing:  # the earliest row without an ID is the one named, whichever thread meets it
        named = f"sequence {failing[0]}: the window at {rows[failing[0]][1]} "
        for call in (lambda: tokenizer.encode_flat(pieces, add_special_tokens=specials),
                     lambda: tokenizer.encode_batch(pieces, add_special_tokens=specials)):
            try:
                call()
            except ValueError as e:
                if not str(e).startswith(named):
                    raise AssertionError(f"{scheme} {pieces!r}: {e} where the model has {named}") from None
            else:
                raise AssertionError(f"{scheme} {pieces!r}: no error where the model has {named}")
    else:
        ids, offsets = tokenizer.encode_flat(pieces, add_special_tokens=specials)
        if [ids[a:b].tolist() for a, b in itertools.pairwise(offsets)] != rows:
            raise AssertionError(f"flat {scheme} {pieces!r}")
        left = fdp.ConsumeBool()
        max_length = fdp.ConsumeIntInRange(len(prefix + suffix) if specials else 0, 40) if fdp.ConsumeBool() else None
        cut = [r if max_length is None or len(r) <= max_length
               else (r[:len(prefix)] + r[len(prefix):][:max_length - len(prefix + suffix)] + suffix if specials
                     else r[:max_length])
               for r in rows]
        width = max(map(len, cut), default=0) if max_length is None else max_length
        batch = tokenizer.encode_batch(pieces, add_special_tokens=specials, max_length=max_length,
                                       padding_side="left" if left else "right")
        padded = [[pad] * (width - len(r)) + r if left else r + [pad] * (width - len(r)) for r in cut]
        if batch["input_ids"].tolist() != padded:
            raise AssertionError(f"batch {scheme} {pieces!r} left={left} max_length={max_length}")

    fastq = fdp.ConsumeBool()
    width = 0 if fastq else fdp.ConsumeIntInRange(0, 8)
    if width:  # lines of a few bases: pieces of a long record can end on any base of a window
        text = b">r\n" + b"\n".join(seq[i:i + width] for i in range(0, len(seq), width))
    else:
        text = (b"@" if fastq else b">") + seq
    SOURCE.write_bytes(text)
    window = fdp.ConsumeIntInRange(1, 40) if fdp.ConsumeBool() else None
    shape = {"window": window, "overlap": fdp.ConsumeIntInRange(0, window - 1) if window else 0,
             "strands": "both" if fdp.ConsumeBool() else "+"}
    _input.CHUNK = fdp.ConsumeIntInRange(1, 64) if fdp.ConsumeBool() else CHUNK
    try:
        tokenizer.tokenize_file(SOURCE, TABLE, add_special_tokens=specials, threads=1, **shape)
        error = None
    except InputError as e:
        error = str(e)
    finally:
        _input.CHUNK = CHUNK
    table = pq.read_table(PARTIAL if error is not None else TABLE).to_pylist()
    got_rows = [(row["name"], row.get("start", 0), row.get("strand", "+"), row["input_ids"]) for row in table]
    records, model_error = (file_model.fastq_records if fastq else file_model.fasta_records)(text)
    expect, most = [], []
    for header, s in records:
        name = header.replace(b"\t", b" ").split(b" ")[0].decode(errors="replace")
        s = s if as_is else file_model.read_as_peers(s)
        result = [(name, start, strand, outcome(lambda b=bases: around(model_ids(scheme, b, tokens, unk, as_is))))
                  for start, strand, bases in file_model.window_rows(s, window, shape["overlap"], shape["strands"])]
        if any(isinstance(r[3], tuple) for r in result):
            model_error = "is not in the vocabulary"
            # The record's rows are rolled back; cut across blocks, those of earlier blocks are kept.
            most = expect + list(itertools.takewhile(lambda r: isinstance(r[3], list), result))
            break
        expect += result
    most = most or expect
    if (error is None) != (model_error is None) or (error is None and got_rows != expect) or (
            error is not None and (len(got_rows) < len(expect) or got_rows != most[:len(got_rows)])):
        raise AssertionError(f"records of {text!r} {scheme} k={k} as_is={as_is} {shape}:\n"
                             f"  engine {got_rows!r} {error}\n  model  {expect!r} {model_error}")


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

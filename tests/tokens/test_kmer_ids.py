"""kmer_ids and its batch forms against the plain model, on generated inputs:
every byte value, every length class around k, each kind of lookup the
engine makes (the built-in set's ranks, a dense table, a hash for long k,
tokens with other bytes), every stride, every argument type and dtype."""

import random
import threading

import numpy as np
import pytest

import file_model
import token_model
from conftest import LENGTHS, fewer_emulated
from tavrin_bulk import Vocabulary, kmer_ids, kmer_ids_batch, kmer_ids_flat


def random_vocab(rng, k, with_unk=True, others=True):
    """Some k-mers over ACGT (not all), some tokens with N or lower case, specials."""
    tokens = ["[PAD]", "[CLS]", "[SEP]"] + (["[UNK]"] if with_unk else [])
    kmers = {"".join(rng.choice("ACGT") for _ in range(k)) for _ in range(300)}
    tokens += sorted(kmers)
    if others:
        tokens += sorted({"".join(rng.choice("ACGTNacgt") for _ in range(k)) for _ in range(50)} - kmers)
    ids = rng.sample(range(len(tokens) * 3), len(tokens))  # IDs need not be dense
    return dict(zip(tokens, ids))


def model_of(vocab):
    return {t.encode(): i for t, i in vocab.items()}, vocab.get("[UNK]")


def sequences(rng, k):
    """Around k, and long ones, over ACGT, over the letters the reading folds, and over every byte."""
    lengths = sorted({n for n in LENGTHS if n < 300} | {k - 1, k, k + 1, 2 * k, 5000})
    out = []
    for n in lengths:
        if n < 0:
            continue
        for alphabet in (b"ACGT", b"ACGTacgtUuN", bytes(range(256))):
            out.append(bytes(rng.choice(alphabet) for _ in range(n)))
    return out


KINDS = [  # (k, the vocabulary) for each way the engine answers a window
    (1, "kmers"), (3, "kmers"), (6, "kmers"), (15, "kmers"),
    (2, "dense"), (6, "dense"), (10, "dense"),
    (11, "sparse"), (16, "sparse"), (32, "sparse"),
]


@pytest.mark.parametrize("k,kind", fewer_emulated(KINDS, keep={(1, "kmers"), (15, "kmers"), (6, "dense"), (32, "sparse")}))
@pytest.mark.parametrize("as_is", [False, True])
def test_kmer_ids_match_the_model(k, kind, as_is):
    rng = random.Random(k * 7 + as_is)
    if kind == "kmers":
        vocab = Vocabulary.kmers(k)
        model, unk = token_model.KmerSet(k), 1
        known = [bytes(rng.choice(b"ACGT") for _ in range(k)) for _ in range(50)]
    else:
        tokens = random_vocab(rng, k)
        vocab = Vocabulary(tokens)
        model, unk = model_of(tokens)
        known = [t for t in model if len(t) == k]
    seqs = sequences(rng, k)
    # Windows the vocabulary holds, so that not every long one is unknown.
    seqs += [b"".join(rng.choice(known) for _ in range(40)) for _ in range(5)]
    for seq in seqs:
        for stride in (1, 2, k, k + 3):
            want = token_model.kmer_ids(seq, k, model, unk, stride, as_is)
            got = kmer_ids(seq, k, vocab, stride=stride, as_is=as_is)
            assert got.dtype == np.int32 and got.tolist() == want, (seq, stride)


def runs(rng, k):
    """Stretches of bases between runs of one other byte (N, n, an IUPAC code,
    any byte), each run from 1 to a few windows long, so that windows start
    and end at every place in and around a run."""
    parts = []
    for _ in range(rng.randrange(1, 12)):
        parts.append(bytes(rng.choice(b"ACGTacgt") for _ in range(rng.randrange(0, 2 * k + 2))))
        parts.append(bytes([rng.choice(b"NNNnRyk\x00\xff")]) * rng.randrange(1, 3 * k + 20))
        if rng.random() < 0.3:
            parts.append(bytes(rng.choice(b"NnRYSWKMacgtBDHV") for _ in range(rng.randrange(1, k + 2))))
    return b"".join(parts)


def other_tokens(rng, k, letters):
    """Tokens of length k over `letters`, N runs among them."""
    tokens = {"N" * k, "A" + "N" * (k - 1), "N" * (k - 1) + "T"}
    tokens |= {"".join(rng.choice(letters) for _ in range(k)) for _ in range(60)}
    return sorted(t for t in tokens if t.strip("ACGT"))


# Vocabularies whose k-mers with other letters are answered each way: none
# at all, few letters (numbered four bits a byte), too many letters for that
# or k past 16 (looked up by text).  With the built-in set at k = 5 and 6 the
# special tokens are such k-mers, and no token has an N.
OTHERS = [
    (5, "none", ""), (6, "none", ""), (12, "none", ""), (20, "none", ""),
    (3, "few", "ACGTN"), (6, "few", "ACGTNRYKMSW"), (12, "few", "ACGTN"), (16, "few", "ACGTNRY"),
    (6, "many", "ACGTNRYKMSWBDHVX-*"), (20, "few", "ACGTN"),
]


@pytest.mark.parametrize("k,kind,letters", OTHERS)
@pytest.mark.parametrize("base", ["kmers", "tokens"])
@pytest.mark.parametrize("as_is", [False, True])
def test_runs_of_other_bytes_match_the_model(k, kind, letters, base, as_is):
    rng = random.Random(f"{k} {kind} {base} {as_is}")
    if base == "kmers" and k <= 15:
        specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
        extra = other_tokens(rng, k, letters) if letters else []
        vocab = Vocabulary.kmers(k, specials + extra)
        model = token_model.KmerSet(k, specials + extra)
        unk = 1
    else:
        tokens = random_vocab(rng, k, others=False)
        for token in other_tokens(rng, k, letters) if letters else []:
            tokens.setdefault(token, len(tokens) * 3 + 1000)
        vocab = Vocabulary(tokens)
        model, unk = model_of(tokens)
    for _ in range(30):
        seq = runs(rng, k)
        for stride in (1, 2, k):
            want = token_model.kmer_ids(seq, k, model, unk, stride, as_is)
            got = kmer_ids(seq, k, vocab, stride=stride, as_is=as_is)
            assert got.tolist() == want, (seq, stride)


@pytest.mark.parametrize("k,kind", KINDS)
def test_gaps_of_n_alone(k, kind):
    """Bases and N only, as assemblies are: the N's are found by another search."""
    rng = random.Random(f"gaps {k} {kind}")
    tokens = random_vocab(rng, k, others=False)
    tokens.setdefault("N" * k, 7777)
    vocab = Vocabulary.kmers(k) if kind == "kmers" else Vocabulary(tokens)
    model, unk = (token_model.KmerSet(k), 1) if kind == "kmers" else model_of(tokens)
    for _ in range(20):
        seq = b"".join(bytes(rng.choice(b"ACGT") for _ in range(rng.randrange(0, 3 * k + 5))) +
                       b"N" * rng.choice([0, 1, 1, 2, k - 1, k, k + 1, 5 * k]) for _ in range(rng.randrange(1, 8)))
        for stride in (1, 3):
            for as_is in (False, True):
                want = token_model.kmer_ids(seq, k, model, unk, stride, as_is)
                assert kmer_ids(seq, k, vocab, stride=stride, as_is=as_is).tolist() == want, (seq, stride)


@pytest.mark.parametrize("letter", list("nrykmswbdhvx"))
def test_every_lower_case_letter_is_read_as_upper_case(letter):
    vocab = Vocabulary(["[UNK]", letter.upper() * 3, "ACG"])
    assert kmer_ids(letter * 3 + "acg", 3, vocab).tolist() == [1, 0, 0, 2]
    assert kmer_ids(letter * 3, 3, vocab, as_is=True).tolist() == [0]


@pytest.mark.parametrize("make", [bytes, bytearray, lambda b: b.decode("latin-1"), memoryview,
                                  lambda b: np.frombuffer(b, np.uint8)])
def test_every_kind_of_sequence_argument(make):
    seq = b"ACGTNACGTTGCAacgu"
    vocab = Vocabulary.kmers(3)
    model = token_model.kmer_set(3)
    data = make(seq)
    want = token_model.kmer_ids(data.encode() if isinstance(data, str) else seq, 3, model, 1)
    assert kmer_ids(data, 3, vocab).tolist() == want


def test_a_str_counts_its_utf8_bytes():
    vocab = Vocabulary({"AC": 0, "[UNK]": 1})
    # é is two bytes: windows AC, C\xc3, \xc3\xa9, \xa9A, AC
    assert kmer_ids("ACéAC", 2, vocab).tolist() == [0, 1, 1, 1, 0]


@pytest.mark.parametrize("dtype", ["int32", "int64", "uint16", np.int64, np.dtype("uint16")])
def test_dtypes(dtype):
    vocab = Vocabulary.kmers(4)
    seq = "ACGTTGCANNACGT" * 10
    base = kmer_ids(seq, 4, vocab)
    got = kmer_ids(seq, 4, vocab, dtype=dtype)
    assert got.dtype == np.dtype(dtype) and (got == base).all()
    batch = kmer_ids_batch([seq, seq[:9]], 4, vocab, dtype=dtype)
    assert batch["input_ids"].dtype == np.dtype(dtype) and batch["attention_mask"].dtype == np.dtype(dtype)
    ids, offsets = kmer_ids_flat([seq, seq[:9]], 4, vocab, dtype=dtype)
    assert ids.dtype == np.dtype(dtype) and offsets.dtype == np.int64


def test_shorter_than_k_is_empty_not_an_error():
    vocab = Vocabulary.kmers(6)
    for seq in ("", "ACGTA", b"", bytearray(b"A")):
        out = kmer_ids(seq, 6, vocab)
        assert out.shape == (0,) and out.dtype == np.int32


@pytest.mark.parametrize("k,stride,message", [
    (0, 1, "k must be between 1 and 32"), (-5, 1, "k must be between 1 and 32"), (33, 1, "k must be between 1 and 32"),
    (3, 0, "stride must be at least 1"), (3, -2, "stride must be at least 1"),
])
def test_bad_k_and_stride(k, stride, message):
    vocab = Vocabulary.kmers(3)
    for call in (lambda: kmer_ids("ACGTACGT", k, vocab, stride=stride),
                 lambda: kmer_ids_batch(["ACGTACGT"], k, vocab, stride=stride),
                 lambda: kmer_ids_flat(["ACGTACGT"], k, vocab, stride=stride)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()


@pytest.mark.parametrize("bad", [7, None, ["ACGT"], 2.5])
def test_bad_sequence_type(bad):
    with pytest.raises(TypeError):
        kmer_ids(bad, 3, Vocabulary.kmers(3))


def test_bad_dtype_and_vocab():
    vocab = Vocabulary.kmers(3)
    for dtype in ("int8", "float32", np.uint32, "nonsense"):
        with pytest.raises(ValueError, match="dtype must be int32, int64 or uint16"):
            kmer_ids("ACGT", 3, vocab, dtype=dtype)
    with pytest.raises(ValueError, match="uint16 holds IDs up to 65535; this vocabulary's largest is 65540"):
        kmer_ids("ACGTACGT", 8, Vocabulary.kmers(8), dtype="uint16")
    assert kmer_ids("ACGTACG", 7, Vocabulary.kmers(7), dtype="uint16").tolist() == [5 + 0b00011011000110]
    with pytest.raises(TypeError, match="vocab must be a Vocabulary, not dict"):
        kmer_ids("ACGT", 3, {"ACG": 1})


def test_without_an_unknown_token_the_first_missing_window_is_named():
    vocab = Vocabulary({"ACG": 0, "CGT": 1, "GTA": 2, "TAC": 3})
    assert vocab.unk_id is None
    assert kmer_ids("ACGTAC", 3, vocab).tolist() == [0, 1, 2, 3]
    with pytest.raises(ValueError, match="^the window at 2 is not in the vocabulary, which has no unknown token$"):
        kmer_ids("ACGTNACG", 3, vocab)
    with pytest.raises(ValueError, match="^the window at 3 is not in the vocabulary"):
        kmer_ids("ACGTAG", 3, vocab)  # a window of bases only
    with pytest.raises(ValueError, match="^sequence 1: the window at 0 is not in the vocabulary"):
        kmer_ids_batch(["ACGT", "TTTT"], 3, vocab)
    with pytest.raises(ValueError, match="^sequence 2: the window at 2 is not in the vocabulary"):
        kmer_ids_flat(["ACGT", "", "ACGTTT"], 3, vocab)


def batch_model(seqs, k, vocab, model, unk, specials=False, max_length=None, stride=1):
    rows = []
    for seq in seqs:
        ids = token_model.kmer_ids(seq, k, model, unk, stride)
        if specials:
            room = None if max_length is None else max_length - 2
            ids = [vocab.cls_id] + ids[:room] + [vocab.sep_id]
        rows.append(ids)
    return rows


@pytest.mark.parametrize("specials", [False, True])
@pytest.mark.parametrize("max_length", [None, 2, 3, 10, 40])
@pytest.mark.parametrize("stride", [1, 3])
def test_padded_batch_matches_the_model(specials, max_length, stride):
    rng = random.Random(max_length or 0)
    k = 4
    vocab = Vocabulary.kmers(k)
    model = token_model.kmer_set(k)
    seqs = [bytes(rng.choice(b"ACGTN") for _ in range(rng.choice([0, 1, 3, 4, 5, 9, 20, 37, 60])))
            for _ in range(30)]
    rows = batch_model(seqs, k, vocab, model, 1, specials, max_length, stride)
    want_ids, want_mask = token_model.padded(rows, vocab.pad_id, max_length)
    got = kmer_ids_batch(seqs, k, vocab, stride=stride, add_special_tokens=specials, max_length=max_length)
    assert set(got) == {"input_ids", "attention_mask"}
    assert got["input_ids"].tolist() == want_ids
    assert got["attention_mask"].tolist() == want_mask
    assert got["input_ids"].flags.c_contiguous and got["input_ids"].shape == (30, len(want_ids[0]))
    ids, offsets = kmer_ids_flat(seqs, k, vocab, stride=stride, add_special_tokens=specials)
    rows = batch_model(seqs, k, vocab, model, 1, specials, None, stride)
    assert offsets.tolist() == [0, *np.cumsum([len(r) for r in rows]).tolist()]
    assert ids.tolist() == [i for r in rows for i in r]


def test_batch_edges():
    vocab = Vocabulary.kmers(3)
    empty = kmer_ids_batch([], 3, vocab)
    assert empty["input_ids"].shape == (0, 0)
    ids, offsets = kmer_ids_flat([], 3, vocab)
    assert ids.shape == (0,) and offsets.tolist() == [0]
    # Every read shorter than k: a batch of padding, and of CLS SEP.
    assert kmer_ids_batch(["AC", ""], 3, vocab)["input_ids"].shape == (2, 0)
    assert kmer_ids_batch(["AC", ""], 3, vocab, add_special_tokens=True)["input_ids"].tolist() == [[2, 3], [2, 3]]
    # Any iterable of sequences.
    assert kmer_ids_batch((s for s in ["ACGT"]), 3, vocab)["input_ids"].tolist() == [[11, 32]]
    with pytest.raises(ValueError, match="^sequence 0 makes 4 tokens, more than max_length 3, and truncation is off$"):
        kmer_ids_batch(["ACGTAC"], 3, vocab, max_length=3, truncation=False)
    with pytest.raises(ValueError, match="^max_length must leave room for the special tokens$"):
        kmer_ids_batch(["ACGTAC"], 3, vocab, max_length=1, add_special_tokens=True)
    with pytest.raises(ValueError, match="max_length must be a non-negative int or None"):
        kmer_ids_batch(["ACGTAC"], 3, vocab, max_length=-1)
    plain = Vocabulary({"ACG": 0, "CGT": 1, "[UNK]": 2})
    with pytest.raises(ValueError, match="^the vocabulary has no CLS token$"):
        kmer_ids_batch(["ACGT"], 3, plain, add_special_tokens=True)
    with pytest.raises(ValueError, match="^the vocabulary has no padding token$"):
        kmer_ids_batch(["ACGT", "ACG"], 3, plain)
    assert kmer_ids_batch(["ACGT", "CGTA"], 3, plain)["input_ids"].tolist() == [[0, 1], [1, 2]]


def test_a_torch_style_batch_from_numpy():
    """The arrays are what torch.from_numpy takes: C-contiguous, writable, native order."""
    batch = kmer_ids_batch(["ACGTACGT", "ACG"], 3, Vocabulary.kmers(3), dtype="int64")
    for a in batch.values():
        assert a.flags.c_contiguous and a.flags.writeable and a.dtype.isnative


def test_one_vocabulary_from_many_threads():
    """Lookups made on first use, from threads that run without the interpreter lock."""
    rng = random.Random(5)
    seqs = [bytes(rng.choice(b"ACGTN") for _ in range(2000)) for _ in range(8)]
    tokens = random_vocab(rng, 7)
    model, unk = model_of(tokens)
    for _ in range(3):
        vocab = Vocabulary(tokens)
        results, errors = {}, []

        def run(i):
            try:
                results[i] = [kmer_ids(s, k, vocab).tolist() for s in seqs for k in (7, 12)]
            except BaseException as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        want = [token_model.kmer_ids(s, k, model, unk) for s in seqs for k in (7, 12)]
        assert all(r == want for r in results.values())



@pytest.mark.parametrize("as_is", [False, True])
@pytest.mark.parametrize("make", [bytes, bytearray, lambda b: b.decode("latin-1")])
def test_both_strands_in_memory(as_is, make):
    rng = random.Random(f"strands {as_is}")
    k, vocab = 3, Vocabulary.kmers(3, ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "NNN", "RYN"])
    model = token_model.KmerSet(3, ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "NNN", "RYN"])
    seqs = [bytes(rng.choice(b"ACGTacgtNnRYKMSWBDHVUu\x00\xff") for _ in range(n)) for n in (0, 2, 3, 4, 50, 151)]
    seqs = [s for s in seqs if all(b < 0x80 for b in s)] if make is not bytes else seqs
    want = [(token_model.kmer_ids(s, k, model, 1, 1, as_is),
             token_model.kmer_ids(file_model.reverse_complement(s), k, model, 1, 1, as_is)) for s in seqs]
    for seq, (plus, minus) in zip(seqs, want):
        got = kmer_ids(make(seq), k, vocab, as_is=as_is, strands="both")
        assert got.shape == (2, len(plus)) and got.tolist() == [plus, minus]
    rows = [row for pair in want for row in pair]
    ids, offsets = kmer_ids_flat([make(s) for s in seqs], k, vocab, as_is=as_is, strands="both")
    assert [ids[a:b].tolist() for a, b in zip(offsets, offsets[1:])] == rows
    batch = kmer_ids_batch([make(s) for s in seqs], k, vocab, as_is=as_is, strands="both")
    assert batch["input_ids"].tolist() == token_model.padded(rows, vocab.pad_id)[0]


@pytest.mark.parametrize("call", [
    lambda v: kmer_ids("ACGT", 2, v, strands="-"),
    lambda v: kmer_ids_batch(["ACGT"], 2, v, strands="minus"),
    lambda v: kmer_ids_flat(["ACGT"], 2, v, strands=None),
])
def test_bad_strands(call):
    with pytest.raises(ValueError, match="strands must be"):
        call(Vocabulary.kmers(2))


@pytest.mark.parametrize("specials,fits", [((), True), (("[UNK]",), False)], ids=["largest-65535", "largest-65536"])
def test_uint16_takes_ids_up_to_65535_and_no_more(specials, fits):
    vocab = Vocabulary.kmers(8, specials=specials)
    if fits:
        assert kmer_ids("TTTTTTTT", 8, vocab, dtype="uint16").tolist() == [65535]
        return
    for call in (lambda: kmer_ids("TTTTTTTT", 8, vocab, dtype="uint16"),
                 lambda: kmer_ids_batch(["TTTTTTTT"], 8, vocab, dtype="uint16"),
                 lambda: kmer_ids_flat(["TTTTTTTT"], 8, vocab, dtype="uint16")):
        with pytest.raises(ValueError, match="^uint16 holds IDs up to 65535; this vocabulary's largest is 65536$"):
            call()

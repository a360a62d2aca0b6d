"""Each family of DNA models, ID for ID against the library that family uses:
non-overlapping k-mers against transformers' EsmTokenizer over the vocabulary
laid out as the Nucleotide Transformer ships it; characters against a
character-level WordLevel tokenizers model laid out as HyenaDNA ships it,
padded on the left; bytes against the bytes; BPE against the tokenizers
library, with a tokenizer.json trained here.  In memory and through Parquet
files, with windows and both strands."""

import gzip
import itertools
import os
import random

import pytest

import file_model
import token_model
from conftest import partial_of
from tavrin_bulk import InputError, Tokenizer, Vocabulary, cli as tavrin_cli, tokenize_file

np = pytest.importorskip("numpy")
pq = pytest.importorskip("pyarrow.parquet")
tokenizers = pytest.importorskip("tokenizers")
os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")

NT_SPECIALS = ["<unk>", "<pad>", "<mask>", "<cls>", "<eos>", "<bos>"]
HYENA_SPECIALS = ["[CLS]", "[SEP]", "[BOS]", "[MASK]", "[PAD]", "[RESERVED]", "[UNK]"]


def nt_vocab_file(tmp_path, k):
    """The non-overlapping family's vocab.txt, as shipped."""
    kmers = ["".join(p) for p in itertools.product("ATCG", repeat=k)]
    path = tmp_path / f"vocab{k}.txt"
    path.write_text("\n".join(NT_SPECIALS + kmers + list("ATCGN")) + "\n")
    return path


def esm(path):
    """transformers' EsmTokenizer of a vocab.txt (transformers imported only
    here: it takes long, the more so under emulation, where these
    comparisons do not run)."""
    transformers = pytest.importorskip("transformers")
    return transformers.EsmTokenizer(str(path), eos_token=None)


def generated(seed, n=150):
    """Sequences aimed at the rule's corners: base runs around multiples of
    k, N runs, IUPAC codes, lower case, U, runs of other bytes, whitespace,
    tails shorter than k, sequences shorter than k and empty ones."""
    rng = random.Random(seed)
    pieces = ["ACGT", "N", "NNNNNNN", "R", "RY", "ykm", "acgtn", "u", "X-*", " ", "\t", "<", "A" * 6, "CCCCCCG"]
    out = ["", "A", "ACGTA", "ACGTAC", "NNNNNN", "RYRYRY", "  ", "acgt"]
    for _ in range(n):
        parts = []
        for _ in range(rng.randrange(0, 9)):
            if rng.random() < 0.5:
                parts.append("".join(rng.choice("ACGT") for _ in range(rng.choice([1, 5, 6, 7, 11, 12, 13, 40]))))
            else:
                parts.append(rng.choice(pieces))
        out.append("".join(parts))
    return out


def read(seq):
    """Letters as the rules read them unless as_is: upper case, U as T."""
    return seq.upper().replace("U", "T")


def kinds(seqs):
    """The same sequences as str, bytes and bytearray, in turn."""
    return [[s, s.encode(), bytearray(s.encode())][i % 3] for i, s in enumerate(seqs)]


# -- non-overlapping k-mers ------------------------------------------------------


@pytest.mark.parametrize("k", [6, 3])
@pytest.mark.parametrize("specials", [False, True])
@pytest.mark.parametrize("as_is", [False, True])
@pytest.mark.slow_emulated
def test_nonoverlapping_equals_esm_tokenizer(tmp_path, k, specials, as_is):
    path = nt_vocab_file(tmp_path, k)
    ours = Tokenizer.from_file(path, "nonoverlapping", as_is=as_is)
    theirs = esm(path)
    seqs = generated(k)
    texts = seqs if as_is else [read(s) for s in seqs]
    want = [theirs(t, add_special_tokens=specials)["input_ids"] for t in texts]
    assert [ours.encode(s, add_special_tokens=specials).tolist() for s in kinds(seqs)] == want
    ids, offsets = ours.encode_flat(kinds(seqs), add_special_tokens=specials)
    assert [ids[a:b].tolist() for a, b in itertools.pairwise(offsets)] == want
    batch = ours.encode_batch(seqs, add_special_tokens=specials)
    padded = theirs(texts, add_special_tokens=specials, padding=True)
    assert batch["input_ids"].tolist() == padded["input_ids"]
    assert batch["attention_mask"].tolist() == padded["attention_mask"]
    assert 0 in itertools.chain(*want)  # runs of other letters met


@pytest.mark.slow_emulated
@pytest.mark.parametrize("max_length", [1, 2, 7, 20])
def test_nonoverlapping_truncation_equals_esm_tokenizer(tmp_path, max_length):
    path = nt_vocab_file(tmp_path, 6)
    seqs = [read(s) for s in generated("cut", 60)]
    batch = Tokenizer.from_file(path, "nonoverlapping").encode_batch(seqs, add_special_tokens=True,
                                                                     max_length=max_length)
    theirs = esm(path)(seqs, add_special_tokens=True, padding="max_length", truncation=True, max_length=max_length)
    assert batch["input_ids"].tolist() == theirs["input_ids"]
    assert batch["attention_mask"].tolist() == theirs["attention_mask"]


def test_the_shipped_layout_is_built_in(tmp_path):
    """Tokenizer("nonoverlapping", k=6) without a file: the family's vocabulary."""
    seqs = generated("built-in", 40)
    from_file = Tokenizer.from_file(nt_vocab_file(tmp_path, 6), "nonoverlapping").encode_flat(seqs)
    built_in = Tokenizer("nonoverlapping", k=6).encode_flat(seqs)
    assert [a.tolist() for a in from_file] == [a.tolist() for a in built_in]


def model_vocabulary(rng, k, every_kmer, with_unk):
    """{token: ID} with the single letters and k-mers the rule needs (all 4^k
    of them, or some), and tokens of other lengths and letters besides:
    longer than k, starting with a base, N runs, bytes that are not UTF-8."""
    tokens = {}
    kmers = ["".join(p) for p in itertools.product("ACGT", repeat=k)]
    for kmer in (kmers if every_kmer else rng.sample(kmers, min(len(kmers), 20)) + [kmers[0]]):
        tokens.setdefault(kmer.encode(), len(tokens))
    for letter in b"ACGTN":
        tokens.setdefault(bytes([letter]), len(tokens))
    letters = [b"ACGT", b"NRY", b"ACGTN-", b"<>\xff\x80 a"]
    for _ in range(rng.randrange(0, 12)):
        alphabet = rng.choice(letters)
        tokens.setdefault(bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, k + 4))), len(tokens))
    if with_unk:
        tokens[b"[UNK]"] = len(tokens)
    return tokens


@pytest.mark.parametrize("k", [1, 2, 3, 6, 8])
@pytest.mark.parametrize("every_kmer", [True, False])
@pytest.mark.parametrize("with_unk", [True, False])
@pytest.mark.slow_emulated
def test_nonoverlapping_equals_the_model_on_any_bytes(k, every_kmer, with_unk):
    rng = random.Random(f"{k}{every_kmer}{with_unk}")
    tokens = model_vocabulary(rng, k, every_kmer, with_unk)
    tokenizer = Tokenizer("nonoverlapping", Vocabulary(tokens, unk_token="[UNK]" if with_unk else None), k,
                          as_is=rng.random() < 0.5)
    unk = tokens.get(b"[UNK]")
    alphabets = [b"ACGT", b"ACGTNacgtu", b"ACGTNRY- \t\x1c", bytes(range(256))]
    for length in list(range(0, 20)) + [47, 48, 49, 64, 300]:
        alphabet = rng.choice(alphabets)
        seq = bytes(rng.choice(alphabet) for _ in range(length))
        try:
            want = token_model.longest_match_ids(seq, tokens, unk, tokenizer.as_is)
        except token_model.Missing as e:
            with pytest.raises(ValueError, match=f"^the window at {e.start} is not in the vocabulary"):
                tokenizer.encode(seq)
            continue
        assert tokenizer.encode(bytearray(seq)).tolist() == want, seq


# -- characters and bytes --------------------------------------------------------


def hyena_json(tmp_path):
    """A character-level tokenizer.json laid out as HyenaDNA ships its
    vocabulary: [SEP] after each sequence, padding on the left."""
    from tokenizers import Regex, models, pre_tokenizers, processors

    vocab = {token: i for i, token in enumerate(HYENA_SPECIALS + list("ACGTN"))}
    tok = tokenizers.Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Split(Regex("[\\s\\S]"), behavior="isolated")
    tok.post_processor = processors.TemplateProcessing(single="$A [SEP]", special_tokens=[("[SEP]", 1)])
    tok.enable_padding(direction="left", pad_id=4, pad_token="[PAD]")
    path = tmp_path / "tokenizer.json"
    tok.save(str(path))
    return path, tok


@pytest.mark.parametrize("specials", [False, True])
def test_chars_equal_tokenizers_padded_on_the_left(tmp_path, specials):
    path, theirs = hyena_json(tmp_path)
    seqs = [s for s in generated("chars") if s]  # the library gives an empty text no tokens to pad
    texts = [read(s) for s in seqs]
    want = theirs.encode_batch(texts, add_special_tokens=specials)
    for ours in (Tokenizer.from_file(path, "chars"), Tokenizer("chars")):
        batch = ours.encode_batch(kinds(seqs), add_special_tokens=specials)
        assert batch["input_ids"].tolist() == [e.ids for e in want]
        assert batch["attention_mask"].tolist() == [e.attention_mask for e in want]
        assert ours.encode(seqs[3], add_special_tokens=specials).tolist() == [
            i for i, m in zip(want[3].ids, want[3].attention_mask) if m]


@pytest.mark.parametrize("as_is", [False, True])
def test_bytes_are_the_bytes(as_is):
    seqs = [bytes(range(256)), b"", b"acgtuN", "ACGT\u00e9"]
    ours = Tokenizer.bytes(as_is=as_is)
    raw = [s.encode() if isinstance(s, str) else s for s in seqs]
    want = [list(s if as_is else s.translate(file_model.PEERS)) for s in raw]
    assert [ours.encode(s).tolist() for s in seqs] == want
    batch = ours.encode_batch(seqs, dtype="uint16")
    assert batch["input_ids"].tolist() == [w + [1] * (256 - len(w)) for w in want]
    assert batch["input_ids"].dtype == np.uint16 and ours.vocab_size == 512


# -- BPE ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bpe(tmp_path_factory):
    """A BPE tokenizer.json trained on generated DNA, with a normaliser and a
    [CLS] ... [SEP] post-processor, as DNABERT-2 ships one."""
    from tokenizers import models, normalizers, pre_tokenizers, processors, trainers

    rng = random.Random(2)
    corpus = ["".join(rng.choice("ACGT") for _ in range(rng.randrange(50, 400))) for _ in range(400)]
    tok = tokenizers.Tokenizer(models.BPE(unk_token="[UNK]"))
    tok.normalizer = normalizers.Sequence([normalizers.NFKC(), normalizers.Strip()])
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    specials = ["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"]
    tok.train_from_iterator(corpus, trainers.BpeTrainer(vocab_size=300, special_tokens=specials, show_progress=False))
    tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]",
                                                       special_tokens=[("[CLS]", 1), ("[SEP]", 2)])
    path = tmp_path_factory.mktemp("bpe") / "tokenizer.json"
    tok.save(str(path))
    return path, tok


def test_a_library_tokenizer_pickles_and_says_its_path(bpe):
    import pickle

    ours = Tokenizer.from_file(bpe[0])
    assert repr(ours).endswith(", by the tokenizers library (the engine does not run it: its normalizer NFKC is not "
                               "the engine's)>")
    again = pickle.loads(pickle.dumps(ours))
    seqs = [s for s in generated("pickle") if s.strip()]
    for specials in (False, True):
        want = ours.encode_batch(seqs, add_special_tokens=specials)
        got = again.encode_batch(seqs, add_special_tokens=specials)
        assert got["input_ids"].tolist() == want["input_ids"].tolist()
        assert got["attention_mask"].tolist() == want["attention_mask"].tolist()


@pytest.mark.parametrize("specials", [False, True])
def test_bpe_in_memory_equals_the_library(bpe, specials):
    path, theirs = bpe
    ours = Tokenizer.from_file(path)
    seqs = [s for s in generated("bpe") if s.strip()]
    want = [e.ids for e in theirs.encode_batch([read(s) for s in seqs], add_special_tokens=specials)]
    ids, offsets = ours.encode_flat(kinds(seqs), add_special_tokens=specials)
    assert [ids[a:b].tolist() for a, b in itertools.pairwise(offsets)] == want
    batch = ours.encode_batch(seqs, add_special_tokens=specials)
    width = max(map(len, want))
    assert batch["input_ids"].tolist() == [w + [3] * (width - len(w)) for w in want]
    assert batch["attention_mask"].sum(axis=1).tolist() == [len(w) for w in want]
    theirs.enable_truncation(5)
    try:
        cut = [e.ids for e in theirs.encode_batch([read(s) for s in seqs], add_special_tokens=specials)]
    finally:
        theirs.no_truncation()
    got = ours.encode_batch(seqs, add_special_tokens=specials, max_length=5, padding_side="left")
    assert got["input_ids"].tolist() == [[3] * (5 - len(c)) + c for c in cut]


# -- files -------------------------------------------------------------------------


def parquet_rows(path):
    table = pq.read_table(path)
    return table.to_pylist()


def fastq(seqs):
    return b"".join(b"@r%d x\n%s\n+\n%s\n" % (i, s, b"F" * len(s)) for i, s in enumerate(seqs))


def file_seqs(seed):
    """Sequences a file holds: no line breaks; spaces and tabs, which the
    reading drops."""
    return [s.encode() for s in generated(seed, 80) if "\n" not in s]


def expected_rows(seqs, encode, window=None, overlap=0, strands="+"):
    rows = []
    for i, seq in enumerate(seqs):
        bases = file_model.read_as_peers(seq)
        for start, strand, part in file_model.window_rows(bases, window, overlap, strands):
            row = {"name": f"r{i}", "start": start, "strand": strand, "input_ids": encode(part.decode())}
            rows.append({key: row[key] for key in ("name", "start", "strand", "input_ids")
                         if key in ("name", "input_ids") or (key == "start" and (window or strands == "both"))
                         or (key == "strand" and strands == "both")})
    return rows


def family(name, tmp_path, bpe):
    """(Tokenizer, the family's own library encoding a text with special tokens)."""
    if name == "nonoverlapping":
        path = nt_vocab_file(tmp_path, 6)
        theirs = esm(path)
        return Tokenizer.from_file(path, "nonoverlapping"), lambda t: theirs(t)["input_ids"]
    if name == "chars":
        path, theirs = hyena_json(tmp_path)
        theirs.no_padding()
        return Tokenizer.from_file(path, "chars"), lambda t: theirs.encode(t).ids
    if name == "bytes":
        return Tokenizer.bytes(), lambda t: list(t.encode())
    path, theirs = bpe
    return Tokenizer.from_file(path), lambda t: theirs.encode(t).ids


@pytest.mark.parametrize("name", [pytest.param("nonoverlapping", marks=pytest.mark.slow_emulated), "chars", "bytes",
                                  "bpe"])
@pytest.mark.parametrize("window,overlap,strands", [(None, 0, "+"), (7, 2, "both")])
@pytest.mark.parametrize("threads", [1, 2])
def test_file_rows_equal_the_family_library(tmp_path, bpe, name, window, overlap, strands, threads):
    tokenizer, encode = family(name, tmp_path, bpe)
    seqs = file_seqs(name)
    src = tmp_path / "in.fq.gz"
    src.write_bytes(gzip.compress(fastq(seqs)))
    out = tmp_path / "out.parquet"
    done = tokenizer.tokenize_file(src, out, add_special_tokens=True, window=window, overlap=overlap,
                                   strands=strands, threads=threads)
    if name == "chars":  # the library gives an empty text no [SEP]; the engine's rows all have their specials
        want = expected_rows(seqs, lambda t: encode(t) if t else [1], window, overlap, strands)
    else:
        want = expected_rows(seqs, encode, window, overlap, strands)
    assert parquet_rows(out) == want
    assert done == (len(seqs), len(want), sum(len(r["input_ids"]) for r in want))


@pytest.mark.slow_emulated
def test_long_fasta_records_cut_across_blocks(tmp_path, bpe):
    """A record longer than a block comes in pieces; each window's IDs still
    come from its own bases."""
    rng = random.Random(5)
    seq = "".join(rng.choice("ACGTNacgt") for _ in range(300_000)).encode()
    src = tmp_path / "in.fa"
    src.write_bytes(b">chr1\n" + b"\n".join(seq[i:i + 60] for i in range(0, len(seq), 60)) + b"\n")
    path = nt_vocab_file(tmp_path, 6)
    ours = Tokenizer.from_file(path, "nonoverlapping")
    out = tmp_path / "out.parquet"
    ours.tokenize_file(src, out, add_special_tokens=True, window=5000, overlap=100)
    got = parquet_rows(out)
    bases = file_model.read_as_peers(seq).decode()
    assert [r["start"] for r in got] == list(range(0, len(bases) - 100, 4900))
    check = [0, len(got) // 2, len(got) - 1]
    theirs = esm(path)
    assert [got[i]["input_ids"] for i in check] == [
        theirs(bases[got[i]["start"]:got[i]["start"] + 5000])["input_ids"] for i in check]


def test_word_level_post_processor_is_followed(tmp_path):
    """A WordLevel tokenizer.json whose post-processor adds [CLS] and [SEP]:
    the file job's rows have them too, as the library's encodings do."""
    from tokenizers import models, pre_tokenizers, processors

    vocab = {t: i for i, t in enumerate(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] +
                                        ["".join(p) for p in itertools.product("ACGT", repeat=3)])}
    tok = tokenizers.Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]",
                                                       special_tokens=[("[CLS]", 2), ("[SEP]", 3)])
    path = tmp_path / "tokenizer.json"
    tok.save(str(path))
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGTTA\n")
    out = tmp_path / "out.parquet"
    assert tavrin_cli.tokenize_main([str(src), "--tokenizer", str(path), "--add-special-tokens", "-o",
                                     str(out)]) == 0
    want = tok.encode("ACG CGT GTT TTA").ids
    assert want[0] == 2 and want[-1] == 3
    assert parquet_rows(out) == [{"name": "a", "input_ids": want}]


# -- what does not fit ---------------------------------------------------------------


@pytest.mark.parametrize("tokens,scheme,k,message", [
    (NT_SPECIALS + ["".join(p) for p in itertools.product("ACGT", repeat=6)], "overlapping", 5,
     "no token is a 5-mer of A, C, G and T; its k-mers are 6 letters long"),
    (NT_SPECIALS + ["".join(p) for p in itertools.product("ACGT", repeat=3)] + ["A", "C", "N"], "nonoverlapping",
     3, "a nonoverlapping vocabulary needs the single letters A, C, G and T, for what no k-mer covers; it has no G, T"),
    (HYENA_SPECIALS + ["A", "C", "N"], "chars", None, "a chars vocabulary needs a token for each of A, C, G and T; "
                                                      "it has no G, T"),
    (NT_SPECIALS + ["AAA", "CCCC"], "overlapping", None, "give k (its k-mers are 3, 4 letters long)"),
])
def test_a_vocabulary_that_does_not_fit_the_rule(tmp_path, capsys, tokens, scheme, k, message):
    path = tmp_path / "vocab.txt"
    path.write_text("\n".join(tokens) + "\n")
    with pytest.raises(ValueError) as e:
        Tokenizer.from_file(path, scheme, k)
    assert str(e.value) == f"{path}: {message}"
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n")
    argv = [str(src), "--tokenizer", str(path), "--scheme", scheme, "-o", str(tmp_path / "o.parquet")]
    assert tavrin_cli.tokenize_main(argv + (["-k", str(k)] if k else [])) == 1
    assert capsys.readouterr().err == f"tavrin-tokenize: {path}: {message}\n"
    assert not (tmp_path / "o.parquet").exists()


def test_kmers_of_another_length_are_refused_by_tokenize_file(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_text("\n".join(["[UNK]"] + ["".join(p) for p in itertools.product("ACGT", repeat=6)]) + "\n")
    from tavrin_bulk import Vocabulary

    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGTACGT\n")
    with pytest.raises(ValueError, match="no token is a 5-mer"):
        tokenize_file(src, tmp_path / "o.parquet", 5, Vocabulary.load(path))


def test_a_tokenizer_json_the_library_cannot_load(tmp_path, bpe):
    path = tmp_path / "tokenizer.json"
    path.write_text(bpe[0].read_text().replace('"type": "BPE"', '"type": "Nonesuch"'))
    with pytest.raises(ValueError) as e:
        Tokenizer.from_file(path)
    assert str(e.value).startswith(f"{path}: ") and len(str(e.value)) > len(f"{path}: ")


def test_bad_input_stops_the_library_job_with_its_rows(tmp_path, bpe):
    src = tmp_path / "in.fq"
    src.write_bytes(fastq([b"ACGTAC", b"GGGTTT"]) + b"@bad\nACGT\n+\nFF\n")
    out = tmp_path / "out.parquet"
    with pytest.raises(InputError, match="FASTQ record 3 is malformed"):
        Tokenizer.from_file(bpe[0]).tokenize_file(src, out)
    assert not out.exists()
    assert [r["name"] for r in parquet_rows(partial_of(out))] == ["r0", "r1"]

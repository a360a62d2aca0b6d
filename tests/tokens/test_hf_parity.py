"""The same IDs as Hugging Face tokenizers, the way DNABERT-style models are
fed: a WordLevel model with a WhitespaceSplit pre-tokenizer over space-joined
k-mers, with the same vocabulary; CLS/SEP from a template, padding and
truncation as that library does them."""

import random

import pytest

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Tokenizer, models, pre_tokenizers, processors  # noqa: E402

from tavrin_bulk import Vocabulary, kmer_ids, kmer_ids_batch, kmer_ids_flat  # noqa: E402


def hf_tokenizer(vocab_dict, unk="[UNK]", specials=False, pad=None, max_length=None):
    tok = Tokenizer(models.WordLevel(vocab_dict, unk_token=unk))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    if specials:
        tok.post_processor = processors.TemplateProcessing(
            single="[CLS] $A [SEP]", special_tokens=[("[CLS]", vocab_dict["[CLS]"]), ("[SEP]", vocab_dict["[SEP]"])])
    if max_length is not None:
        tok.enable_truncation(max_length)
    if pad is not None:
        tok.enable_padding(pad_id=vocab_dict["[PAD]"], pad_token="[PAD]", length=pad if pad > 0 else None)
    return tok


def joined(seq, k, stride=1):
    return " ".join(seq[i : i + k] for i in range(0, len(seq) - k + 1, stride))


def reads(seed, n=200):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        length = rng.choice([0, 1, 5, 6, 7, 30, 150, 151])
        out.append("".join(rng.choice("ACGT" * 20 + "N") for _ in range(length)))
    return out


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 6])
def test_kmer_ids_equal_tokenizers_encode(k):
    vocab = Vocabulary.kmers(k)
    tok = hf_tokenizer(vocab.to_dict())
    seqs = [s for s in reads(k) if len(s) >= k]  # tokenizers gives nothing for an empty text, as we do
    encodings = tok.encode_batch([joined(s, k) for s in seqs])
    for seq, enc in zip(seqs, encodings):
        assert kmer_ids(seq, k, vocab).tolist() == enc.ids
    assert any(vocab.unk_id in enc.ids for enc in encodings)  # windows with N


def genome_like(seed, n=60):
    """Soft-masked stretches, N runs, IUPAC codes: what assemblies hold."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        parts = []
        for _ in range(rng.randrange(1, 8)):
            bases = "".join(rng.choice("ACGT") for _ in range(rng.randrange(0, 40)))
            parts.append(bases.lower() if rng.random() < 0.5 else bases)
            parts.append(rng.choice("NNnRYKMSWBDHV") * rng.randrange(1, 30))
        out.append("".join(parts))
    return out


@pytest.mark.parametrize("k", [3, 6, 12])
@pytest.mark.parametrize("with_n", [False, True])
def test_n_runs_iupac_and_lower_case_equal_tokenizers(k, with_n):
    vocab_dict = Vocabulary.kmers(k).to_dict() if k <= 6 else {
        t: i for i, t in enumerate(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + [
            "".join(random.Random(i).choice("ACGT") for _ in range(k)) for i in range(2000)])}
    if with_n:  # N runs and their edges, an IUPAC code or two
        for token in ["N" * k, "A" + "N" * (k - 1), "N" * (k - 1) + "C", "R" * k, "NY" * (k // 2) + "N" * (k % 2)]:
            vocab_dict.setdefault(token, len(vocab_dict))
    vocab = Vocabulary(vocab_dict)
    tok = hf_tokenizer(vocab_dict)
    seqs = genome_like(k * 2 + with_n)
    # The same letters as the engine reads them, for the library that reads them as they are.
    encodings = tok.encode_batch([joined(s.upper().replace("U", "T"), k) for s in seqs])
    for seq, enc in zip(seqs, encodings):
        if len(seq) >= k:
            assert kmer_ids(seq, k, vocab).tolist() == enc.ids, seq
    if with_n:
        assert any(vocab_dict["N" * k] in enc.ids for enc in encodings)


@pytest.mark.parametrize("k", [3, 6])
@pytest.mark.parametrize("max_length", [None, 8, 64])
@pytest.mark.parametrize("specials", [False, True])
def test_padded_batch_equals_tokenizers(k, max_length, specials):
    vocab = Vocabulary.kmers(k)
    seqs = reads(k + (max_length or 0), 100)
    tok = hf_tokenizer(vocab.to_dict(), specials=specials, pad=max_length or -1, max_length=max_length)
    encodings = tok.encode_batch([joined(s, k) for s in seqs])
    got = kmer_ids_batch(seqs, k, vocab, add_special_tokens=specials, max_length=max_length)
    assert got["input_ids"].tolist() == [e.ids for e in encodings]
    assert got["attention_mask"].tolist() == [e.attention_mask for e in encodings]


def test_flat_batch_equals_tokenizers_without_padding():
    vocab = Vocabulary.kmers(4)
    seqs = reads(9, 50)
    tok = hf_tokenizer(vocab.to_dict(), specials=True)
    encodings = tok.encode_batch([joined(s, 4) for s in seqs])
    ids, offsets = kmer_ids_flat(seqs, 4, vocab, add_special_tokens=True)
    assert [ids[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])] == [e.ids for e in encodings]


def test_non_overlapping_kmers():
    vocab = Vocabulary.kmers(3)
    tok = hf_tokenizer(vocab.to_dict())
    for seq in reads(3, 50):
        if len(seq) >= 3:
            assert kmer_ids(seq, 3, vocab, stride=3).tolist() == tok.encode(joined(seq, 3, 3)).ids


def test_vocab_txt_and_tokenizer_json_give_the_same_ids(tmp_path):
    rng = random.Random(4)
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + sorted(
        {"".join(rng.choice("ACGT") for _ in range(5)) for _ in range(500)}) + ["NNNNN", "ACGTN"]
    (tmp_path / "vocab.txt").write_text("".join(t + "\n" for t in tokens))
    vocab_dict = {t: i for i, t in enumerate(tokens)}
    tok = hf_tokenizer(vocab_dict, specials=True, pad=-1)
    tok.save(str(tmp_path / "tokenizer.json"))
    from_txt = Vocabulary.from_vocab_txt(tmp_path / "vocab.txt")
    from_json = Vocabulary.from_tokenizer_json(tmp_path / "tokenizer.json")
    seqs = reads(5, 200) + ["ACGTNNNNNACGTN"]
    want = tok.encode_batch([joined(s, 5) for s in seqs])
    for vocab in (from_txt, from_json):
        got = kmer_ids_batch(seqs, 5, vocab, add_special_tokens=True)
        assert got["input_ids"].tolist() == [e.ids for e in want]
        assert got["attention_mask"].tolist() == [e.attention_mask for e in want]
    assert vocab_dict["NNNNN"] in kmer_ids("ANNNNNA", 5, from_txt).tolist()


"""The vocabulary: the built-in set, mappings, vocab.txt and tokenizer.json,
and the errors that name the file and the line or field."""

import itertools
import json

import pytest

import token_model
from tavrin_bulk import Vocabulary, kmer_ids


@pytest.mark.parametrize("k", [1, 2, 5])
def test_the_built_in_set_is_specials_then_sorted_kmers(k):
    vocab = Vocabulary.kmers(k)
    want = token_model.kmer_set(k)
    assert len(vocab) == len(want) == 5 + 4**k
    assert {t.encode(): i for t, i in vocab.to_dict().items()} == want
    kmers = ["".join(p) for p in itertools.product("ACGT", repeat=k)]
    assert [vocab[t] for t in kmers] == list(range(5, 5 + 4**k))
    assert (vocab.pad_id, vocab.unk_id, vocab.cls_id, vocab.sep_id, vocab.mask_id) == (0, 1, 2, 3, 4)


def test_the_built_in_set_for_large_k_stores_nothing_per_kmer():
    vocab = Vocabulary.kmers(15)
    assert len(vocab) == 5 + 4**15
    assert vocab["A" * 15] == 5 and vocab["T" * 15] == 4 + 4**15
    assert vocab.get("N" * 15) is None and "acgt" not in vocab


def test_specials_of_ones_own():
    vocab = Vocabulary.kmers(2, specials=("<pad>", "<unk>"), unk_token="<unk>", pad_token="<pad>")
    assert (vocab.pad_id, vocab.unk_id, vocab.cls_id) == (0, 1, None)
    assert vocab["AA"] == 2
    assert kmer_ids("ANA", 2, vocab).tolist() == [1, 1]
    with pytest.raises(ValueError, match="a special token is a 2-mer over ACGT"):
        Vocabulary.kmers(2, specials=("[PAD]", "AC"))


@pytest.mark.parametrize("k", [0, 16, -1, True, 2.0])
def test_the_built_in_set_k_range(k):
    with pytest.raises(ValueError, match="k must be between 1 and 15 for the built-in set of k-mers"):
        Vocabulary.kmers(k)


def test_from_a_mapping_or_a_list():
    vocab = Vocabulary({"[UNK]": 7, "AC": 3, b"G\xff": 9})
    assert (vocab["AC"], vocab[b"G\xff"], vocab.unk_id, len(vocab)) == (3, 9, 7, 3)
    assert kmer_ids(b"ACG\xff", 2, vocab, as_is=True).tolist() == [3, 7, 9]
    listed = Vocabulary(["[PAD]", "[UNK]", "AC"])
    assert listed.to_dict() == {"[PAD]": 0, "[UNK]": 1, "AC": 2}
    with pytest.raises(KeyError):
        listed["GG"]


@pytest.mark.parametrize("tokens,message", [
    ({"AC": 1, b"AC": 2}, "the token 'AC' appears twice"),
    (["AC", "GT", "AC"], "the token 'AC' appears twice"),
    ({"AC": -1}, "an ID must be an int from 0 to 2147483647, not -1"),
    ({"AC": 2**31}, "an ID must be an int from 0 to 2147483647"),
    ({"AC": "1"}, "an ID must be an int"),
    ({"AC": True}, "an ID must be an int"),
])
def test_bad_mappings(tokens, message):
    with pytest.raises(ValueError, match=message):
        Vocabulary(tokens)


def test_vocab_txt(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_bytes(b"[PAD]\r\n[UNK]\nAC\nCG\n\xc3\xa9\n")
    vocab = Vocabulary.from_vocab_txt(path)
    assert vocab.to_dict() == {"[PAD]": 0, "[UNK]": 1, "AC": 2, "CG": 3, "é": 4}
    assert Vocabulary.load(path).to_dict() == vocab.to_dict()
    assert kmer_ids("ACGN", 2, vocab).tolist() == [2, 3, 1]


@pytest.mark.parametrize("content,message", [
    (b"[PAD]\nAC\nGT\nAC\n", "line 4 repeats the token 'AC' of line 2"),
    (b"[PAD]\nAC\n\xff\xfe\n", "line 3 is not UTF-8"),
])
def test_bad_vocab_txt_names_the_file_and_line(tmp_path, content, message):
    path = tmp_path / "vocab.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=f"^{path}: {message}$"):
        Vocabulary.from_vocab_txt(path)


def test_save_vocab_txt_round_trip(tmp_path):
    vocab = Vocabulary.kmers(3)
    vocab.save_vocab_txt(tmp_path / "v.txt")
    lines = (tmp_path / "v.txt").read_text().splitlines()
    assert lines[:6] == ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "AAA"] and len(lines) == 69
    assert Vocabulary.from_vocab_txt(tmp_path / "v.txt").to_dict() == vocab.to_dict()
    with pytest.raises(ValueError, match="needs the IDs 0 to len"):
        Vocabulary({"A": 0, "C": 2}).save_vocab_txt(tmp_path / "gap.txt")


def test_tokenizer_json_written_by_tokenizers(tmp_path):
    from tokenizers import AddedToken, Tokenizer, models, pre_tokenizers

    tok = Tokenizer(models.WordLevel({"[PAD]": 0, "<unk>": 1, "ACG": 2, "CGT": 3}, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.add_special_tokens([AddedToken("[CLS]", special=True), AddedToken("[SEP]", special=True)])
    path = tmp_path / "tokenizer.json"
    tok.save(str(path))
    vocab = Vocabulary.from_tokenizer_json(path)
    assert vocab.to_dict() == tok.get_vocab()
    assert (vocab.unk_id, vocab.cls_id, vocab.sep_id, vocab.pad_id) == (1, 4, 5, 0)
    assert Vocabulary.load(path).to_dict() == vocab.to_dict()
    assert kmer_ids("ACGTN", 3, vocab).tolist() == tok.encode("ACG CGT GTN").ids == [2, 3, 1]


@pytest.mark.parametrize("data,message", [
    ('{"model": {"type": "BPE", "vocab": {}}}', "model.type is 'BPE', not 'WordLevel'"),
    ('{"version": "1.0"}', "no 'model' object"),
    ('[1, 2]', "no 'model' object"),
    ('{"model": {"type": "WordLevel", "vocab": ["A"]}}', "model.vocab is not an object of token to ID"),
    ('{"model": {"type": "WordLevel", "vocab": {"A": -3}}}', r"model.vocab\['A'\]: an ID must be an int"),
    ('{"model": {"type": "WordLevel", "vocab": {"A": 0}}, "added_tokens": [{"id": 5, "content": "A"}]}',
     "added_tokens\\[0\\]: 'A' has ID 5 there and 0 in model.vocab"),
    ('{"model": {"type": "WordLevel", "vocab": {"A": 0}}, "added_tokens": [{"id": 5}]}',
     r"added_tokens\[0\] has no 'content'"),
    ('{"model": {"type": "WordLevel",\n "vocab": {"A": 0,}}}', r"not JSON \(.* at line 2, column \d+\)"),
])
def test_bad_tokenizer_json_names_the_file_and_field(tmp_path, data, message):
    path = tmp_path / "tokenizer.json"
    path.write_text(data)
    with pytest.raises(ValueError, match=f"^{path}: {message}"):
        Vocabulary.from_tokenizer_json(path)


def test_repr_and_membership():
    vocab = Vocabulary.kmers(2)
    assert repr(vocab).startswith("<Vocabulary of 21 tokens, unk_token='[UNK]'")
    assert "AC" in vocab and b"AC" in vocab and "AN" not in vocab and 5 not in vocab
    assert json.dumps(vocab.to_dict())  # plain str keys and int values


def test_what_a_vocabulary_tells_the_tokenizers():
    vocab = Vocabulary({"[PAD]": 0, "A": 1, "AC": 2, "ACGT": 3, "AN": 4, "acg": 5, "[SEP]": 9}, cls_token=None,
                       mask_token="<mask>")
    assert vocab.kmer_lengths() == {1, 2, 4}  # AN and acg are not k-mers of bases
    assert vocab.max_id == 9
    assert (vocab.unk_token, vocab.pad_token, vocab.cls_token, vocab.sep_token, vocab.mask_token) == (
        "[UNK]", "[PAD]", None, "[SEP]", "<mask>")
    assert (vocab.unk_id, vocab.pad_id, vocab.cls_id, vocab.sep_id, vocab.mask_id) == (None, 0, None, 9, None)
    built_in = Vocabulary.kmers(3)
    assert built_in.kmer_lengths() == {3} and built_in.max_id == 5 + 4**3 - 1
    assert Vocabulary([]).max_id == -1 and Vocabulary([]).kmer_lengths() == set()


def test_a_vocabularys_rule_reads_sequences_into_its_ids():
    from tavrin_bulk import _engine

    vocab = Vocabulary.kmers(2)
    rule = vocab.rule("overlapping", 2, stride=2, prefix=[2], suffix=[3])
    assert _engine.encode(rule, "ACGTa", "int32", True).tolist() == [2, 5 + 1, 5 + 11, 3]
    assert _engine.encode(vocab.rule("chars", 1, as_is=True), "A", "int32", False).tolist() == [1]  # [UNK]


def test_what_is_kept_with_a_vocabulary():
    vocab, other = Vocabulary.kmers(2), Vocabulary.kmers(2)
    made = []

    def make():
        made.append(1)
        return object()

    first = vocab.kept(("a", 1), make)
    assert vocab.kept(("a", 1), make) is first and len(made) == 1
    assert other.kept(("a", 1), make) is not first and len(made) == 2
    assert vocab.kept(["not", "a", "key"], make) is not vocab.kept(["not", "a", "key"], make)

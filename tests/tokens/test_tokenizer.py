"""The one front door: what a Tokenizer gives besides its IDs (stored rows
padded, which path it takes, pickling for worker processes), the k-mer
functions as wrappers over it, and how the command reports what it met."""

import multiprocessing
import pickle

import pytest
from tokenizer_cases import family_tokenizers

import tavrin_bulk
from tavrin_bulk import Tokenizer, Vocabulary, cli as tavrin_cli, kmer_ids, shipped_vocabulary

np = pytest.importorskip("numpy")
pq = pytest.importorskip("pyarrow.parquet")

READS = ["ACGTACGTAC", "", "acgtNNNNacgt", "A", "GATTACA" * 9]


@pytest.mark.parametrize("tokenizer", family_tokenizers(), ids=repr)
@pytest.mark.parametrize("specials", [False, True])
def test_pad_gives_what_encode_batch_gives(tokenizer, specials):
    """Rows stored by a dataset, padded later, are the batch the tokenizer
    makes in memory: same side, same padding, same mask."""
    rows = [tokenizer.encode(r, add_special_tokens=specials) for r in READS]
    want = tokenizer.encode_batch(READS, add_special_tokens=specials)
    for form in (rows, [r.tolist() for r in rows]):
        got = tokenizer.pad(form)
        assert got["input_ids"].tolist() == want["input_ids"].tolist()
        assert got["attention_mask"].tolist() == want["attention_mask"].tolist()


@pytest.mark.parametrize("side", ["left", "right"])
def test_pad_to_max_length_and_side(side):
    tokenizer = Tokenizer("chars")
    pad = tokenizer.pad_id
    got = tokenizer.pad([[7, 8, 9], [10]], max_length=2, padding_side=side, dtype="int64")
    assert got["input_ids"].dtype == np.int64
    assert got["input_ids"].tolist() == [[7, 8], [10, pad] if side == "right" else [pad, 10]]
    assert got["attention_mask"].tolist() == [[1, 1], [1, 0] if side == "right" else [0, 1]]
    assert tokenizer.pad([])["input_ids"].shape == (0, 0)


def test_pad_refuses_what_it_cannot_pad():
    with pytest.raises(ValueError, match="^the vocabulary has no padding token$"):
        Tokenizer("overlapping", Vocabulary(["AC", "[UNK]"], pad_token=None), 2).pad([[0], []])
    with pytest.raises(ValueError, match="^row 1 holds an ID beyond the vocabulary's 512$"):
        Tokenizer.bytes().pad([[1], [512]])
    with pytest.raises(ValueError, match="^padding_side must be 'right' or 'left', not 'up'$"):
        Tokenizer.bytes().pad([[1]], padding_side="up")


def test_repr_says_which_path_a_tokenizer_takes():
    assert repr(Tokenizer("chars")) == "<Tokenizer chars of 12 IDs from the vocabulary, on the engine>"


def test_shipped_vocabulary_is_exported():
    assert "shipped_vocabulary" in tavrin_bulk.__all__
    assert shipped_vocabulary("nonoverlapping", 6)["<cls>"] == 3
    assert Tokenizer("nonoverlapping", k=6).vocab.to_dict() == shipped_vocabulary("nonoverlapping", 6).to_dict()


@pytest.mark.parametrize("tokenizer", family_tokenizers(), ids=repr)
def test_a_tokenizer_pickles_with_its_ids(tokenizer):
    again = pickle.loads(pickle.dumps(tokenizer))
    assert repr(again) == repr(tokenizer)
    assert (again.prefix, again.suffix, again.pad_id, again.padding_side) == \
        (tokenizer.prefix, tokenizer.suffix, tokenizer.pad_id, tokenizer.padding_side)
    for specials in (False, True):
        want = tokenizer.encode_batch(READS, add_special_tokens=specials)["input_ids"]
        assert again.encode_batch(READS, add_special_tokens=specials)["input_ids"].tolist() == want.tolist()


def test_a_vocabulary_pickles_with_its_specials_and_unknown():
    vocab = Vocabulary({"AC": 4, "CG": 5, "<unk>": 0, "<pad>": 1, b"\xff": 9}, unk_token="<unk>", pad_token="<pad>",
                       cls_token=None)
    again = pickle.loads(pickle.dumps(vocab))
    assert repr(again) == repr(vocab) and again.to_dict() == vocab.to_dict()
    assert kmer_ids("ACGTT", 2, again).tolist() == [4, 5, 0, 0]
    built_in = pickle.loads(pickle.dumps(Vocabulary.kmers(12)))
    assert len(built_in) == len(Vocabulary.kmers(12)) and built_in["TTTTTTTTTTTT"] == 5 + 4**12 - 1


def _encoded(tokenizer):
    return tokenizer.encode_batch(READS, add_special_tokens=True)["input_ids"].tolist()


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["spawn", "fork"])
def test_workers_get_the_tokenizer(start):
    tokenizers = family_tokenizers()
    with multiprocessing.get_context(start).Pool(2) as pool:
        got = pool.map(_encoded, tokenizers, chunksize=1)
    assert got == [_encoded(t) for t in tokenizers]


def test_the_kmer_functions_keep_one_tokenizer_per_vocabulary(monkeypatch):
    from tavrin_bulk._tokens import kmers

    made = []

    def counted(*args, **kwargs):
        made.append(args)
        return Tokenizer(*args, **kwargs)

    monkeypatch.setattr(kmers, "Tokenizer", counted)
    vocab, other = Vocabulary.kmers(4), Vocabulary.kmers(4)
    kmer_ids("ACGTA", 4, vocab)
    kmer_ids("ACGTA", 4, vocab, strands="both")
    tavrin_bulk.kmer_ids_batch(["ACGTA"], 4, vocab, add_special_tokens=True)
    assert len(made) == 1
    kmer_ids("ACGTA", 4, other)
    kmer_ids("ACGTA", 4, vocab, stride=2)
    assert len(made) == 3


def test_the_command_names_the_schemes_the_tokenizer_has():
    from tavrin_bulk._tokens import families

    assert tavrin_cli.SCHEMES == families.SCHEMES


@pytest.mark.parametrize("argv", [
    ["in.fa", "-k", "6", "-o", "out.parquet", "--window", "100", "--overlap", "10", "--strand", "both"],
    ["in.fa", "--scheme", "chars", "-o", "o.parquet", "--overlap=0", "--strand=+", "--min-length", "5"],
    ["in.fa", "--tokenizer", "t.json", "--backend", "library", "--verbose", "-o", "o.parquet"],
])
def test_quick_parsing_of_windows_agrees_with_argparse(argv):
    assert tavrin_cli.quick_parse(argv, tavrin_cli.TOKENIZE) == vars(tavrin_cli.tokenize_parser().parse_args(argv))


@pytest.mark.parametrize("argv", [
    ["in.fa", "-o", "o.parquet", "--strand", "minus"], ["in.fa", "-o", "o.parquet", "--scheme", "words"],
    ["in.fa", "-o", "o.parquet", "--overlap", "-1"],
])
def test_a_bad_choice_goes_to_argparse(argv):
    assert tavrin_cli.quick_parse(argv, tavrin_cli.TOKENIZE) is None


def test_an_empty_input_says_so(tmp_path, capsys):
    src, out = tmp_path / "in.fa", tmp_path / "out.parquet"
    src.write_bytes(b"")
    assert tavrin_cli.tokenize_main([str(src), "-k", "3", "-o", str(out)]) == 0
    assert capsys.readouterr().err == f"tavrin-tokenize: {src} holds no records; wrote an empty dataset to {out}\n"
    assert pq.read_table(out).num_rows == 0


def test_a_fault_of_ours_is_no_bad_input(tmp_path, monkeypatch):
    """Only what the input and the command line say is reported as one line:
    a ValueError from the code itself stays a traceback."""
    src = tmp_path / "in.fa"
    src.write_bytes(b">r\nACGT\n")

    def broken(*args, **kwargs):
        raise ValueError("a fault of the code")

    monkeypatch.setattr(Tokenizer, "tokenize_file", broken)
    with pytest.raises(ValueError, match="a fault of the code"):
        tavrin_cli.tokenize_main([str(src), "-k", "3", "-o", str(tmp_path / "out.parquet")])


def test_an_output_that_is_a_link_is_written_through_it(tmp_path):
    src, target, link = tmp_path / "in.fa", tmp_path / "target.parquet", tmp_path / "link.parquet"
    src.write_bytes(b">r\nACGTACGT\n")
    target.write_bytes(b"an older dataset")
    link.symlink_to(target)
    tavrin_bulk.tokenize_file(src, link, 3)
    assert link.is_symlink() and pq.read_table(target).num_rows == 1

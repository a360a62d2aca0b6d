"""BPE on the engine against the tokenizers library, ID for ID.

Tokenizers are trained here on generated DNA, then each part the engine
reproduces is set in their tokenizer.json, which both the engine and the
library load.  Which tokenizers the engine leaves to the library, and what
it does with text that is not ASCII, are tested at the end."""

import functools
import gzip
import itertools
import json
import pickle
import random

import bpe_cases
import pytest

from tavrin_bulk import Genome, InputError, Tokenizer

tokenizers = pytest.importorskip("tokenizers")
np = pytest.importorskip("numpy")
pq = pytest.importorskip("pyarrow.parquet")

SPECIALS = ["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"]
TEMPLATE = {"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}}}


def dna(rng, n, letters="ACGT"):
    return "".join(rng.choice(letters) for _ in range(n))


@functools.cache
def trained(prefix="", suffix=""):
    """The tokenizer.json (text) of a BPE trained on generated DNA with N runs
    and a few IUPAC letters, with a continuing-subword prefix or an end-of-word
    suffix or neither."""
    from tokenizers import models, trainers

    rng = random.Random(7)
    corpus = [dna(rng, rng.randrange(50, 300), "ACGT" * 8 + "RY") + "N" * rng.randrange(0, 20) for _ in range(300)]
    options = {}
    if prefix:
        options["continuing_subword_prefix"] = prefix
    if suffix:
        options["end_of_word_suffix"] = suffix
    tok = tokenizers.Tokenizer(models.BPE(unk_token="[UNK]", **options))
    tok.train_from_iterator(corpus, trainers.BpeTrainer(vocab_size=300, special_tokens=SPECIALS, show_progress=False,
                                                        **options))
    return tok.to_str()


def byte_tokens(data, every=1):
    """The vocabulary given <0xNN> tokens (every `every`-th byte value)."""
    vocab = data["model"]["vocab"]
    for b in range(0, 256, every):
        vocab.setdefault(f"<0x{b:02X}>", len(vocab))


def added(data, content, normalized, special=False):
    vocab = data["model"]["vocab"]
    vocab.setdefault(content, len(vocab))
    data["added_tokens"].append({"id": vocab[content], "content": content, "single_word": False, "lstrip": False,
                                 "rstrip": False, "normalized": normalized, "special": special})


def split(pattern, behaviour, invert=False):
    return {"type": "Split", "pattern": {"String": pattern}, "behavior": behaviour, "invert": invert}


def n_runs(least, content="-"):
    return {"type": "Replace", "pattern": {"Regex": f"N{{{least},}}"}, "content": content}


# Each case: (trained with prefix, suffix), then what is set in its JSON.
CASES = {
    "one word, no parts (GENA-LM)": (("", ""), {}),
    "DNABERT-2: Whitespace, [CLS] $A [SEP]": (("", ""), {"pre_tokenizer": {"type": "Whitespace"},
                                                         "post_processor": TEMPLATE}),
    "GENA-LM: Strip, N runs as '-', Split '-' isolated, Bert, '-' added": (
        ("", ""), {"normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Strip", "strip_left": True, "strip_right": True}, n_runs(10)]},
            "pre_tokenizer": split("-", "Isolated"),
            "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
            "added": [("-", False)]}),
    "a '-' added and normalized": (("", ""), {"normalizer": n_runs(3), "added": [("-", True)]}),
    "an added token of several letters, normalized": (("", ""), {"normalizer": {"type": "Lowercase"},
                                                                 "added": [("ACGT", True), ("NN", False)]}),
    "a special token in the text": (("", ""), {"added": [("[MASK]", False, True)]}),
    "fuse_unk": (("", ""), {"model": {"fuse_unk": True}}),
    "no unknown token: dropped": (("", ""), {"model": {"unk_token": None}}),
    "byte_fallback": (("", ""), {"model": {"byte_fallback": True}, "bytes": 1}),
    "byte_fallback with gaps, fuse_unk": (("", ""), {"model": {"byte_fallback": True, "fuse_unk": True},
                                                      "bytes": 3}),
    "ignore_merges": (("", ""), {"model": {"ignore_merges": True}, "pre_tokenizer": {"type": "Whitespace"}}),
    "a prefix": (("##", ""), {"pre_tokenizer": {"type": "WhitespaceSplit"}}),
    "a prefix with byte_fallback": (("##", ""), {"model": {"byte_fallback": True}, "bytes": 1}),
    "a suffix": (("", "</w>"), {"pre_tokenizer": {"type": "Whitespace"}}),
    "a suffix, ignore_merges, fuse_unk": (("", "</w>"), {"model": {"ignore_merges": True, "fuse_unk": True}}),
    "Strip left only, Replace a string": (("", ""), {"normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Strip", "strip_left": True, "strip_right": False},
        {"type": "Replace", "pattern": {"String": "NN"}, "content": "N"}]}}),
    "Replace N+ by a longer text": (("", ""), {"normalizer": {"type": "Replace", "pattern": {"Regex": "N+"},
                                                              "content": "NNNNN"}}),
    "Lowercase": (("", ""), {"normalizer": {"type": "Lowercase"}}),
    "Split removed": (("", ""), {"pre_tokenizer": split("N", "Removed")}),
    "Split merged with previous": (("", ""), {"pre_tokenizer": split("N", "MergedWithPrevious")}),
    "Split merged with next": (("", ""), {"pre_tokenizer": split("N", "MergedWithNext")}),
    "Split contiguous": (("", ""), {"pre_tokenizer": split("N", "Contiguous")}),
    "Split inverted": (("", ""), {"pre_tokenizer": split("AC", "Removed", invert=True)}),
    "a Sequence of pre-tokenizers": (("", ""), {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"}, split("GG", "MergedWithNext"), {"type": "Whitespace"}]}}),
    "Roberta": (("", ""), {"post_processor": {"type": "RobertaProcessing", "sep": ["[SEP]", 2],
                                              "cls": ["[CLS]", 1], "trim_offsets": True,
                                              "add_prefix_space": False}}),
}


def case_json(name):
    (prefix, suffix), changes = CASES[name]
    data = json.loads(trained(prefix, suffix))
    data["model"].update(changes.get("model", {}))
    if "bytes" in changes:
        byte_tokens(data, changes["bytes"])
    for key in ("normalizer", "pre_tokenizer", "post_processor"):
        if key in changes:
            data[key] = changes[key]
    for token in changes.get("added", ()):
        added(data, *token)
    return json.dumps(data)


def texts(seed):
    """Reads and windows with N runs, IUPAC letters, lower case, spaces,
    '-' and bracketed words; empty ones and ones of a single letter."""
    rng = random.Random(seed)
    out = ["", "A", "N", "-", " ", "NNNNNNNNNNNN", "acgt", "[MASK]", "AC[MASK]GT [MASK]", " ACGT ", "\tAC GT\n"]
    out += [dna(rng, rng.randrange(1, 160), "ACGTACGTACGTNRYKMacgtn -") for _ in range(150)]
    out += [dna(rng, 1000) + "N" * 30 + dna(rng, 1000, "acgt") for _ in range(5)]
    out.append("".join(map(chr, range(128))))
    return out


@pytest.fixture(scope="module", params=list(CASES))
def case(request, tmp_path_factory):
    """(path of the tokenizer.json, the library's tokenizer of it)."""
    text = case_json(request.param)
    path = tmp_path_factory.mktemp("bpe") / "tokenizer.json"
    path.write_text(text)
    return path, tokenizers.Tokenizer.from_str(text)


def split_rows(ids, offsets):
    return [ids[a:b].tolist() for a, b in itertools.pairwise(offsets)]


@pytest.mark.parametrize("specials", [False, True])
def test_engine_equals_the_library(case, specials):
    path, theirs = case
    ours = Tokenizer.from_file(path, as_is=True)
    assert repr(ours).endswith(", on the engine>")
    seqs = texts(1)
    want = [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=specials)]
    assert split_rows(*ours.encode_flat(seqs, add_special_tokens=specials)) == want
    assert [ours.encode(s.encode(), add_special_tokens=specials).tolist() for s in seqs[:20]] == want[:20]
    batch = ours.encode_batch([bytearray(s.encode()) for s in seqs], add_special_tokens=specials, dtype="int64")
    width = max(map(len, want))
    assert batch["input_ids"].tolist() == [w + [3] * (width - len(w)) for w in want]
    assert batch["attention_mask"].sum(axis=1).tolist() == [len(w) for w in want]


def test_truncation_keeps_the_special_tokens_as_the_library_does(case):
    path, theirs = case
    ours = Tokenizer.from_file(path, as_is=True)
    seqs = texts(2)
    theirs.enable_truncation(6)
    try:
        cut = [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=True)]
    finally:
        theirs.no_truncation()
    got = ours.encode_batch(seqs, add_special_tokens=True, max_length=6, padding_side="left")
    assert got["input_ids"].tolist() == [[3] * (6 - len(c)) + c for c in cut]


@pytest.mark.slow_emulated
@pytest.mark.parametrize("seed", range(60))
def test_random_vocabularies_and_merges(tmp_path, seed):
    """Random vocabularies, merge lists (duplicates included), options and
    parts, on random texts."""
    rng = random.Random(seed)
    text = bpe_cases.random_tokenizer_json(rng.randrange)
    path = tmp_path / "tokenizer.json"
    path.write_text(text)
    theirs = tokenizers.Tokenizer.from_str(text)
    ours = Tokenizer.from_file(path, as_is=True)
    assert repr(ours).endswith(", on the engine>")
    seqs = [bpe_cases.random_text(rng.randrange) for _ in range(80)]
    for specials in (False, True):
        want = [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=specials)]
        assert split_rows(*ours.encode_flat(seqs, add_special_tokens=specials)) == want


# Vocabularies and merge lists of one's own, each where a rule of the library's
# shows: (vocab, merges, pre-tokenizer, texts).
OWN = {
    # A pair named twice keeps its later rank, as the library keeps it: C G
    # then merges before A C.
    "a pair named twice": ({"A": 0, "C": 1, "G": 2, "T": 3, "AC": 4, "CG": 5}, ["A C", "C G", "A C"], None,
                           ["ACG", "ACGACG", "TACGT"]),
    # Two tokens with one ID: CC and AA, AC and AAA.  Merges then make pairs
    # of ranks below their own, which only the heap takes in order.
    "two tokens with one ID": ({"A": 0, "C": 1, "G": 2, "T": 3, "CC": 4, "AC": 5, "AA": 4, "GCC": 6, "CAA": 7,
                                "CCC": 8, "CT": 9, "AAA": 5, "CAAT": 10, "CCCCT": 11},
                               ["C C", "A C", "A A", "G CC", "C AA", "CC C", "C T", "A AA", "CAA T", "CCC CT"], None,
                               ["ACCCATA", "TACCCA", "GACTCCCTACCCATACCGATG"]),
    # The delimiter goes with the piece before or the piece after, and the
    # vocabulary has a token for each: AN, NC.
    "Split merged with previous, a token each side": (
        {"A": 0, "C": 1, "G": 2, "T": 3, "N": 4, "AN": 5, "NC": 6}, ["A N", "N C"], split("N", "MergedWithPrevious"),
        ["ANNC", "ANCANNC", "NNN"]),
    "Split merged with next, a token each side": (
        {"A": 0, "C": 1, "G": 2, "T": 3, "N": 4, "AN": 5, "NC": 6}, ["A N", "N C"], split("N", "MergedWithNext"),
        ["ANNC", "ANCANNC", "NNN"]),
}


@pytest.mark.parametrize("name", OWN)
def test_vocabularies_of_ones_own(tmp_path, name):
    vocab, merges, pre_tokenizer, seqs = OWN[name]
    path = tmp_path / "tokenizer.json"
    path.write_text(bpe_cases.small_bpe(vocab, merges, pre_tokenizer))
    theirs = tokenizers.Tokenizer.from_file(str(path))
    ours = Tokenizer.from_file(path, as_is=True)
    assert repr(ours).endswith(", on the engine>")
    assert [ours.encode(s).tolist() for s in seqs] == [theirs.encode(s, add_special_tokens=False).ids for s in seqs]


# -- the engine's ways of reading letters, files and genomes -----------------------


@pytest.fixture(scope="module")
def dnabert2(tmp_path_factory):
    name = "DNABERT-2: Whitespace, [CLS] $A [SEP]"
    path = tmp_path_factory.mktemp("dnabert2") / "tokenizer.json"
    path.write_text(case_json(name))
    return path


@pytest.mark.slow_emulated
def test_letters_are_read_as_the_library_path_reads_them(dnabert2):
    """Lower case as upper case and U as T, unless as_is: the same IDs as the
    library forced."""
    seqs = texts(3) + ["acguuNNu"]
    for as_is in (False, True):
        ours = Tokenizer.from_file(dnabert2, as_is=as_is)
        library = Tokenizer.from_file(dnabert2, as_is=as_is, backend="library")
        assert repr(library).endswith(", by the tokenizers library>")
        for specials in (False, True):
            want = library.encode_flat(seqs, add_special_tokens=specials, strands="both")
            got = ours.encode_flat(seqs, add_special_tokens=specials, strands="both")
            assert split_rows(*got) == split_rows(*want)


def fastq(seqs):
    return b"".join(b"@r%d x\n%s\n+\n%s\n" % (i, s, b"F" * len(s)) for i, s in enumerate(seqs))


@pytest.mark.slow_emulated
@pytest.mark.parametrize("name", ["DNABERT-2: Whitespace, [CLS] $A [SEP]",
                                  "GENA-LM: Strip, N runs as '-', Split '-' isolated, Bert, '-' added",
                                  "a prefix with byte_fallback"])
@pytest.mark.parametrize("window,overlap,strands,threads", [(None, 0, "+", 1), (40, 10, "both", 2)])
def test_file_rows_equal_the_library_backend(tmp_path, name, window, overlap, strands, threads):
    path = tmp_path / "tokenizer.json"
    path.write_text(case_json(name))
    rng = random.Random(4)
    seqs = [dna(rng, rng.randrange(0, 200), "ACGTNNNNNNNNNNNNacgtRY").encode() for _ in range(300)]
    src = tmp_path / "in.fq.gz"
    src.write_bytes(gzip.compress(fastq(seqs), mtime=0))
    rows = {}
    for backend in ("engine", "library"):
        out = tmp_path / f"{backend}.parquet"
        done = Tokenizer.from_file(path, backend=backend).tokenize_file(
            src, out, add_special_tokens=True, window=window, overlap=overlap, strands=strands, threads=threads)
        rows[backend] = (pq.read_table(out).to_pylist(), done)
    assert rows["engine"] == rows["library"]


@pytest.mark.slow_emulated
def test_genome_regions_equal_the_library_backend(tmp_path, dnabert2):
    rng = random.Random(8)
    seq = dna(rng, 5000, "ACGTacgt") + "N" * 500 + dna(rng, 3000)
    fasta = tmp_path / "g.fa"
    fasta.write_text(">chr1\n" + "\n".join(seq[i:i + 60] for i in range(0, len(seq), 60)) + "\n")
    genome = Genome(fasta)
    starts = [rng.randrange(0, 8000) for _ in range(100)]
    ends = [s + rng.randrange(0, 700) for s in starts]
    strands = [rng.choice("+-") for _ in starts]
    names = ["chr1"] * len(starts)
    got = Tokenizer.from_file(dnabert2).encode_regions(genome, names, starts, ends, strands, add_special_tokens=True,
                                                       max_length=90)
    want = Tokenizer.from_file(dnabert2, backend="library").encode_regions(
        genome, names, starts, ends, strands, add_special_tokens=True, max_length=90)
    assert got["input_ids"].tolist() == want["input_ids"].tolist()
    assert got["attention_mask"].tolist() == want["attention_mask"].tolist()


def test_an_engine_tokenizer_pickles(dnabert2):
    ours = Tokenizer.from_file(dnabert2)
    again = pickle.loads(pickle.dumps(ours))
    assert repr(again) == repr(ours)
    seqs = texts(5)
    assert split_rows(*again.encode_flat(seqs)) == split_rows(*ours.encode_flat(seqs))


# -- what the engine leaves to the library -------------------------------------------


@pytest.mark.parametrize("change,why", [
    ({"normalizer": {"type": "NFKC"}}, "its normalizer NFKC is not the engine's"),
    ({"pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                        "use_regex": True}}, "its pre_tokenizer ByteLevel is not the engine's"),
    ({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "[ACGT]+"}, "behavior": "Isolated",
                        "invert": False}}, "its Split pre-tokenizer's pattern {'Regex': '[ACGT]+'} is not a string"),
    ({"normalizer": {"type": "Replace", "pattern": {"Regex": "[NR]{2,}"}, "content": "-"}},
     "its Replace normalizer's pattern {'Regex': '[NR]{2,}'} is neither a string nor a run of one letter"),
    ({"model": {"dropout": 0.5}}, "its BPE model has dropout"),
    ({"post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                         "use_regex": True}}, "its post_processor ByteLevel is not the engine's"),
    ({"truncation": {"direction": "Right", "max_length": 5, "strategy": "LongestFirst", "stride": 0}},
     "it truncates"),
    ({"added": {"lstrip": True}}, "its added token '[MASK]' strips or matches whole words"),
    ({"added": {"single_word": True}}, "its added token '[MASK]' strips or matches whole words"),
])
@pytest.mark.slow_emulated
def test_a_part_the_engine_lacks_goes_to_the_library(tmp_path, change, why):
    data = json.loads(trained())
    data["model"].update(change.pop("model", {}))
    for token in data["added_tokens"]:
        if token["content"] == "[MASK]":
            token.update(change.pop("added", {}))
    data.update(change)
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(data))
    ours = Tokenizer.from_file(path, as_is=True)
    assert repr(ours).endswith(f", by the tokenizers library (the engine does not run it: {why})>")
    with pytest.raises(ValueError, match="^" + __import__("re").escape(f"{path}: the engine does not run it: {why}")):
        Tokenizer.from_file(path, backend="engine")
    if "dropout" in data["model"] and data["model"]["dropout"]:
        return  # the library's own IDs are random
    theirs = tokenizers.Tokenizer.from_str(path.read_text())
    seqs = [s for s in texts(6) if s]
    assert split_rows(*ours.encode_flat(seqs)) == [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=False)]


def test_text_that_is_not_ascii(tmp_path, dnabert2):
    """In memory, a batch that holds a letter beyond ASCII goes to the
    library, which gives every row its IDs; a file job stops at it."""
    ours = Tokenizer.from_file(dnabert2, as_is=True)
    theirs = tokenizers.Tokenizer.from_file(str(dnabert2))
    seqs = ["ACGTNNACGT", "ACGé TTA", "GGG"]
    want = [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=False)]
    assert split_rows(*ours.encode_flat(seqs)) == want
    assert ours.encode(b"AC\xffGT").tolist() == theirs.encode("AC\ufffdGT", add_special_tokens=False).ids
    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGT\n>b\nAC\xc3\xa9GT\n")
    with pytest.raises((InputError, ValueError), match="0xC3, which is not ASCII"):
        ours.tokenize_file(src, tmp_path / "out.parquet")


@pytest.mark.parametrize("backend,path", [(None, "on the engine"), ("library", "by the tokenizers library")])
@pytest.mark.slow_emulated
def test_the_command_says_which_path_it_takes(tmp_path, capsys, dnabert2, backend, path):
    from tavrin_bulk import cli

    src = tmp_path / "in.fa"
    src.write_bytes(b">a\nACGTNNNNACGGT\n")
    out = tmp_path / f"{backend}.parquet"
    argv = [str(src), "--tokenizer", str(dnabert2), "-o", str(out), "--verbose"]
    assert cli.tokenize_main(argv + (["--backend", backend] if backend else [])) == 0
    assert capsys.readouterr().err == f"tavrin-tokenize: {Tokenizer.from_file(dnabert2, backend=backend)!r}\n"
    assert path in repr(Tokenizer.from_file(dnabert2, backend=backend))
    assert pq.read_table(out).column("input_ids").to_pylist() == [
        Tokenizer.from_file(dnabert2, backend="library").encode("ACGTNNNNACGGT").tolist()]


@pytest.mark.parametrize("backend", ["engine", "library"])
def test_padding_set_in_the_file_pads_batches_only(tmp_path, dnabert2, backend):
    """A tokenizer.json that sets padding: its pad ID and side for batches,
    never padding IDs inside the rows of the flat form or of a file."""
    theirs = tokenizers.Tokenizer.from_file(str(dnabert2))
    theirs.enable_padding(direction="left", pad_id=3, pad_token="[PAD]")
    path = tmp_path / "padded.json"
    theirs.save(str(path))
    theirs.no_padding()
    seqs = ["ACGTACGTNNACGT", "A", "GGGCCCAAATTT"]
    ours = Tokenizer.from_file(path, backend=backend)
    want = [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=False)]
    assert split_rows(*ours.encode_flat(seqs)) == want
    batch = ours.encode_batch(seqs)["input_ids"].tolist()
    width = max(map(len, want))
    assert batch == [[3] * (width - len(w)) + w for w in want]


def test_backend_must_be_one_of_two(dnabert2):
    with pytest.raises(ValueError, match="^backend must be 'engine' or 'library', not 'gpu'$"):
        Tokenizer.from_file(dnabert2, backend="gpu")

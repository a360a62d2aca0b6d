"""Batches as models take them, on every path that makes one: sequences in
memory, a genome's regions, rows stored before and the tokenizers library's
rows, padded and cut by one rule, with the same errors."""

import random

import bpe_cases
import pytest
from tokenizer_cases import family_tokenizers

from tavrin_bulk import Genome, Tokenizer, Vocabulary, _engine

np = pytest.importorskip("numpy")

NO_UNKNOWN = ["[PAD]", "AA", "AC", "CA", "CC"]


@pytest.mark.parametrize("tokenizer", family_tokenizers(), ids=repr)
@pytest.mark.parametrize("specials, max_length", [(False, None), (True, None), (True, 40)])
def test_regions_are_the_batch_of_their_sequences(small_genome, tokenizer, specials, max_length):
    genome = Genome(small_genome)
    rng = random.Random(5)
    names, starts, ends, strands = [], [], [], []
    for _ in range(150):  # rows for a few threads
        name = rng.choice(genome.names)
        start = rng.randrange(0, genome.lengths[name] + 2)
        names.append(name)
        starts.append(start)
        ends.append(start + rng.randrange(0, 300))
        strands.append(rng.choice("+-"))
    got = tokenizer.encode_regions(genome, names, np.array(starts), ends, strands, add_special_tokens=specials,
                                   max_length=max_length)
    seqs = [genome.fetch(*region) for region in zip(names, starts, ends, strands)]
    want = tokenizer.encode_batch(seqs, add_special_tokens=specials, max_length=max_length)
    for key in ("input_ids", "attention_mask"):
        assert got[key].dtype == want[key].dtype
        assert got[key].tolist() == want[key].tolist()


def test_a_row_without_an_id_is_named_as_encode_batch_names_it(small_genome):
    from tavrin_bulk import Vocabulary

    genome = Genome(small_genome)
    tokenizer = Tokenizer("overlapping", Vocabulary(["[PAD]", "AA", "AC", "CA", "CC"]), 2)
    names, starts, ends = ["chr1"] * 120, list(range(0, 1200, 10)), list(range(1, 1201, 10))
    n_at = next(j for j in range(120) if j > 70 and genome.fetch("chr1", starts[j], starts[j] + 2).upper() not in (b"AA", b"AC", b"CA", b"CC"))
    ends[n_at] = starts[n_at] + 2
    seqs = [genome.fetch(*region) for region in zip(names, starts, ends)]
    with pytest.raises(ValueError) as theirs:
        tokenizer.encode_batch(seqs)
    with pytest.raises(ValueError) as ours:
        tokenizer.encode_regions(genome, names, starts, ends)
    assert str(ours.value) == str(theirs.value) and f"sequence {n_at}:" in str(ours.value)


def test_bad_regions(small_genome):
    genome = Genome(small_genome)
    tokenizer = Tokenizer("chars")
    with pytest.raises(KeyError, match="'chrX' is not a record"):
        tokenizer.encode_regions(genome, ["chr0", "chrX"], [0, 0], [5, 5])
    with pytest.raises(ValueError, match="region 1: start 9 is after end 5"):
        tokenizer.encode_regions(genome, ["chr0", "chr0"], [0, 9], [5, 5])
    with pytest.raises(ValueError, match="differ in length"):
        tokenizer.encode_regions(genome, ["chr0", "chr0"], [0], [5, 5])


@pytest.mark.parametrize("bad", [(70, 180), (10, 20), (199,), (0, 199), (40, 30)])
@pytest.mark.parametrize("threads", [1, 2, 4, 7])
def test_the_earliest_row_without_an_id_is_named_on_any_number_of_threads(bad, threads):
    """200 rows in runs of a thread each: whichever run meets its row first,
    the error names the earliest row."""
    rule = Vocabulary(NO_UNKNOWN).rule("overlapping", 2)
    seqs = ["ACCA"] * 200
    for j in bad:
        seqs[j] = "ACGT"  # CG at 1 has no ID
    message = f"^sequence {min(bad)}: the window at 1 is not in the vocabulary, which has no unknown token$"
    with pytest.raises(ValueError, match=message):
        _engine.encode_padded(rule, seqs, "int32", False, 0, -1, True, False, threads)
    with pytest.raises(ValueError, match=message):
        _engine.encode_flat(rule, seqs, "int32", False, threads)


def library_tokenizer(tmp_path, pad):
    """A BPE run by the tokenizers library, [CLS] ... [SEP] around a row; a
    padding token or none."""
    vocab = {"[CLS]": 0, "[SEP]": 1, "A": 2, "C": 3, "G": 4, "T": 5, "AC": 6, **({"[PAD]": 7} if pad else {})}
    post = {"type": "BertProcessing", "sep": ["[SEP]", 1], "cls": ["[CLS]", 0]}
    path = tmp_path / ("padded.json" if pad else "unpadded.json")
    path.write_text(bpe_cases.small_bpe(vocab, ["A C"], post_processor=post))
    pytest.importorskip("tokenizers")
    return Tokenizer.from_file(path, backend="library")


# Each way a batch is made: (what makes the tokenizer, the batch of two
# sequences of different lengths).
def _batch(tokenizer, seqs, genome, **options):
    return tokenizer.encode_batch(seqs, **options)


def _regions(tokenizer, seqs, genome, **options):
    lengths = [len(s) for s in seqs]
    return tokenizer.encode_regions(genome, ["chr1"] * len(seqs), [0] * len(seqs), lengths, **options)


def _stored(tokenizer, seqs, genome, add_special_tokens=False, truncation=True, **options):
    return tokenizer.pad([tokenizer.encode(s, add_special_tokens=add_special_tokens) for s in seqs], **options)


WAYS = {"encode_batch": _batch, "encode_regions": _regions, "pad": _stored}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("backend", ["engine", "library"])
def test_padding_and_cuts_follow_one_rule_on_every_path(small_genome, tmp_path, way, backend):
    genome = Genome(small_genome)
    prefix = genome.fetch("chr1", 0, 12).upper()
    seqs = [prefix, prefix[:5]]
    if backend == "engine":
        tokenizer = Tokenizer("overlapping", Vocabulary.kmers(2, specials=("[UNK]", "[CLS]", "[SEP]")), 2)
        padded = Tokenizer("overlapping", Vocabulary.kmers(2), 2)
    else:
        tokenizer, padded = library_tokenizer(tmp_path, pad=False), library_tokenizer(tmp_path, pad=True)
    make = WAYS[way]
    assert tokenizer.pad_id is None
    with pytest.raises(ValueError, match="^the vocabulary has no padding token$"):
        make(tokenizer, seqs, genome)
    same = make(tokenizer, [prefix, prefix], genome)  # rows of one length need no padding
    assert same["attention_mask"].all()
    got = make(padded, seqs, genome, padding_side="left")
    want = [padded.encode(s).tolist() for s in seqs]
    width = max(map(len, want))
    assert got["input_ids"].tolist() == [[padded.pad_id] * (width - len(w)) + w for w in want]
    if way == "pad":
        return
    with pytest.raises(ValueError, match="^sequence 0 makes .* tokens, more than max_length 3, and truncation is off$"):
        make(padded, seqs, genome, max_length=3, truncation=False)
    with pytest.raises(ValueError, match="^max_length must leave room for the special tokens$"):
        make(padded, seqs, genome, add_special_tokens=True, max_length=1)
    cut = make(padded, seqs, genome, add_special_tokens=True, max_length=4)["input_ids"].tolist()
    assert [row[0] for row in cut] == [padded.encode(s, add_special_tokens=True)[0] for s in seqs]
    assert cut[0][-1] == padded.encode(seqs[0], add_special_tokens=True)[-1]  # the SEP kept


def test_stored_rows_hold_ids_of_the_vocabulary():
    tokenizer = Tokenizer("chars")
    with pytest.raises(ValueError, match="^row 1 holds an ID beyond the vocabulary's 12$"):
        tokenizer.pad([[7, 8], [9, 12]])
    with pytest.raises(ValueError, match="^row 0 holds an ID beyond the vocabulary's 12$"):
        tokenizer.pad([[-1]])
    assert tokenizer.pad([[7, 8], [9, 12]], max_length=1)["input_ids"].tolist() == [[7], [9]]  # only IDs kept count


CALLS = {
    "encode": lambda t, g: t.encode("ACGT", add_special_tokens=True, dtype="uint16"),
    "encode_flat": lambda t, g: t.encode_flat(["ACGT", "A"], add_special_tokens=True, dtype="uint16"),
    "encode_batch": lambda t, g: t.encode_batch(["ACGT", "A"], add_special_tokens=True, dtype="uint16"),
    "encode_regions": lambda t, g: t.encode_regions(g, ["chr1"], [0], [9], add_special_tokens=True, dtype="uint16"),
    "encode_regions_flat": lambda t, g: t.encode_regions_flat(g, ["chr1"], [0], [9], add_special_tokens=True,
                                                              dtype="uint16"),
}


@pytest.mark.parametrize("call", CALLS)
def test_a_special_id_the_dtype_cannot_hold_is_refused_on_every_path(small_genome, call):
    genome = Genome(small_genome)
    tokenizer = Tokenizer.bytes()
    wide = Tokenizer("bytes", prefix=[70_000])
    assert CALLS[call](tokenizer, genome) is not None
    with pytest.raises(ValueError, match="^the vocabulary has no special token$"):
        CALLS[call](wide, genome)


@pytest.mark.parametrize("tokenizer", family_tokenizers(), ids=repr)
@pytest.mark.parametrize("specials", [False, True])
def test_regions_end_to_end_are_the_flat_form_of_their_sequences(small_genome, tokenizer, specials):
    genome = Genome(small_genome)
    rng = random.Random(9)
    names = [rng.choice(genome.names) for _ in range(100)]
    starts = [rng.randrange(0, genome.lengths[name] + 1) for name in names]
    ends = [start + rng.randrange(0, 200) for start in starts]
    strands = [rng.choice("+-") for _ in names]
    ids, offsets = tokenizer.encode_regions_flat(genome, names, starts, ends, strands, add_special_tokens=specials)
    want_ids, want_offsets = tokenizer.encode_flat(genome.fetch_regions(names, starts, ends, strands),
                                                   add_special_tokens=specials)
    assert ids.tolist() == want_ids.tolist() and offsets.tolist() == want_offsets.tolist()

"""Batches as models take them, on every path that makes one: sequences in
memory, a genome's regions, rows stored before and the tokenizers library's
rows, padded and cut by one rule, with the same errors."""

import multiprocessing
import random

import bpe_cases
import child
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


FORMS = {
    "lists": list,
    "int32": lambda r: np.array(r, dtype=np.int32),
    "int64": lambda r: np.array(r, dtype=np.int64),
    "int16": lambda r: np.array(r, dtype=np.int16),
    "strided int32": lambda r: np.repeat(np.array(r, dtype=np.int32), 2)[::2],
    "columns": lambda r: np.array(r, dtype=np.int32).reshape(-1, 1),
}


@pytest.mark.parametrize("form", FORMS)
def test_stored_rows_hold_ids_of_the_vocabulary(form):
    """Rows as lists or as arrays of any integer type and layout (int32 ones
    are read where they are, others copied): the same check of every ID kept."""
    tokenizer = Tokenizer("chars")
    rows = lambda *rows: [FORMS[form](r) for r in rows]  # noqa: E731
    with pytest.raises(ValueError, match="^row 1 holds an ID beyond the vocabulary's 12$"):
        tokenizer.pad(rows([7, 8], [9, 12]))
    with pytest.raises(ValueError, match="^row 0 holds an ID beyond the vocabulary's 12$"):
        tokenizer.pad(rows([-1]))
    with pytest.raises(ValueError, match="^row 2 holds an ID beyond the vocabulary's 12$"):
        tokenizer.pad(rows([], [11], [0, 5, -3, 4]))
    assert tokenizer.pad(rows([7, 8], [9, 12]), max_length=1)["input_ids"].tolist() == [[7], [9]]  # only IDs kept count
    pad = tokenizer.pad_id  # on the family's side, the left
    assert tokenizer.pad(rows([7, 8], [], [11]))["input_ids"].tolist() == [[7, 8], [pad, pad], [pad, 11]]


@pytest.mark.parametrize("form", ["int32", "int64"])
def test_a_large_batch_of_stored_rows_padded_in_runs(form):
    """Batches of megabytes are padded in runs of rows on a few threads: the
    same batch, and the first row with an ID outside the vocabulary named,
    whichever run finds one first."""
    tokenizer = Tokenizer("chars")
    rng = np.random.default_rng(3)
    rows = [rng.integers(0, 12, size=int(n), dtype=form) for n in rng.integers(0, 1200, size=3000)]
    batch = tokenizer.pad(rows)
    width = max(map(len, rows))
    pad = tokenizer.pad_id
    want = [[pad] * (width - len(r)) + r.tolist() for r in rows]  # the family's side, the left
    assert batch["input_ids"].tolist() == want
    for bad in ([2900, 1700, 40], [2999, 1500]):
        broken = list(rows)
        for j in bad:
            broken[j] = np.append(rows[j], 12).astype(form)
        with pytest.raises(ValueError, match=f"^row {min(bad)} holds an ID beyond the vocabulary's 12$"):
            tokenizer.pad(broken)


CALLS = {
    "encode": lambda t, g: t.encode("ACGT", add_special_tokens=True, dtype="uint16"),
    "encode_flat": lambda t, g: t.encode_flat(["ACGT", "A"], add_special_tokens=True, dtype="uint16"),
    "encode_batch": lambda t, g: t.encode_batch(["ACGT", "A"], add_special_tokens=True, dtype="uint16"),
    "encode_regions": lambda t, g: t.encode_regions(g, ["chr1"], [0], [9], add_special_tokens=True, dtype="uint16"),
    "encode_regions_flat": lambda t, g: t.encode_regions_flat(g, ["chr1"], [0], [9], add_special_tokens=True,
                                                              dtype="uint16"),
    "encode_edited_flat": lambda t, g: t.encode_edited_flat(g, ["chr1"], [0], [9], [3], [1], [b"GG"],
                                                            add_special_tokens=True, dtype="uint16"),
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


@pytest.mark.parametrize("tokenizer", family_tokenizers(), ids=repr)
@pytest.mark.parametrize("specials", [False, True])
def test_edited_regions_end_to_end_are_the_flat_form_of_their_sequences(small_genome, tokenizer, specials):
    """Alleles put in (SNVs, insertions, deletions, at a region's first and
    last base) and tokenized in one call: the IDs of the edited bases."""
    genome = Genome(small_genome)
    rng = random.Random(11)
    names = [rng.choice(genome.names) for _ in range(100)]
    starts = [rng.randrange(0, max(genome.lengths[name] - 60, 1)) for name in names]
    ends = [min(start + rng.randrange(1, 60), genome.lengths[name]) for name, start in zip(names, starts)]
    positions = [rng.choice([start, end - 1, rng.randrange(start, end)]) for start, end in zip(starts, ends)]
    ref_lengths = [rng.choice([0, 1, 1, 3]) for _ in names]
    alts = [bytes(rng.choice(b"ACGTN") for _ in range(rng.choice([0, 1, 1, 5]))) for _ in names]
    strands = [rng.choice("+-") for _ in names]
    edit = (names, starts, ends, positions, ref_lengths, alts, strands)
    ids, offsets = tokenizer.encode_edited_flat(genome, *edit, add_special_tokens=specials)
    want_ids, want_offsets = tokenizer.encode_flat(genome.fetch_edited(*edit), add_special_tokens=specials)
    assert ids.tolist() == want_ids.tolist() and offsets.tolist() == want_offsets.tolist()


def _many_regions(genome):
    """A batch big enough to be split over the engine's threads: 256 regions
    of a BGZF genome, half on the minus strand."""
    rng = random.Random(5)
    names = [rng.choice(genome.names) for _ in range(256)]
    starts = [rng.randrange(0, max(genome.lengths[name] - 500, 1)) for name in names]
    ids, offsets = Tokenizer("overlapping", k=3).encode_regions_flat(
        genome, names, starts, [s + 500 for s in starts], [rng.choice("+-") for _ in names])
    return ids.tolist(), offsets.tolist()


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_the_engines_threads_serve_workers_and_threads(small_genome, start):
    """The threads a batch is split over are kept for the next batch: a child
    forked after they started has none of them and starts its own, and
    threads that call at once share them."""
    genome = Genome(small_genome)
    want = _many_regions(genome)  # the parent's threads started before the fork
    with multiprocessing.get_context(start).Pool(2) as pool:
        assert pool.map_async(_many_regions, [genome, genome]).get(child.TIMEOUT) == [want, want]
    assert child.in_threads(lambda: _many_regions(genome)) == [want] * 4


@pytest.mark.parametrize("lengths, max_length", [
    ([3, 1, 7], None), ([5, 0, 2, 0], None), ([1], None), ([9, 4, 12], 5), ([6, 6], 6), ([0, 3], 0 + 2),
])
@pytest.mark.parametrize("form", ["int32", "int64", "list"])
def test_packed_rows_are_transformers_flattening(lengths, max_length, form):
    transformers = pytest.importorskip("transformers")
    rng = random.Random(sum(lengths))
    tokenizer = Tokenizer("overlapping", k=3)
    rows = [[rng.randrange(tokenizer.vocab_size) for _ in range(n)] for n in lengths]
    given = rows if form == "list" else [np.array(row, dtype=form) for row in rows]
    got = tokenizer.pack(given, max_length=max_length)
    cut = [row[:max_length] if max_length is not None else row for row in rows]
    want = transformers.DataCollatorWithFlattening(return_flash_attn_kwargs=True, return_tensors="np")(
        [{"input_ids": row} for row in cut])
    assert set(got) == set(want)
    for key, value in want.items():
        np.testing.assert_array_equal(got[key], value, err_msg=key)
    assert got["input_ids"].dtype == got["labels"].dtype == np.int32 and got["position_ids"].dtype == np.int64
    assert got["cu_seq_lens_q"].dtype == np.int32 and isinstance(got["max_length_q"], int)
    assert tokenizer.pack(given, max_length=max_length, dtype="int64")["input_ids"].dtype == np.int64


def test_a_batch_of_empty_rows_does_not_pack():
    with pytest.raises(ValueError, match="every row of the batch is empty"):
        Tokenizer("chars").pack([[], np.zeros(0, dtype=np.int32)])

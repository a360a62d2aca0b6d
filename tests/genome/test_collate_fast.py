"""The batch __getitems__ makes, handed to collate of those very items
without a second pass: equal to padding the items' rows, whatever the side
and specials; any other items (changed, reordered, some left out, collated a
second time) padded as before."""

import pickle

import numpy as np
import pytest

from tavrin_bulk import Genome, GenomeWindows, Mixture, Tokenizer


@pytest.fixture(scope="module")
def genome(small_genome):
    return Genome(small_genome)


def padded(tokenizer, items):
    return tokenizer.pad([item["input_ids"] for item in items], dtype="int32")


@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("specials", [False, True])
@pytest.mark.parametrize("scheme", ["overlapping", "nonoverlapping", "chars"])
def test_the_batch_made_equals_the_items_padded(genome, side, specials, scheme):
    tokenizer = Tokenizer(scheme, k=6, padding_side=side) if scheme != "chars" else Tokenizer(scheme, padding_side=side)
    # Tiles of every record, the short ones and the records' ends: rows of many lengths.
    windows = GenomeWindows(genome, tokenizer, window=5000, strand="both", add_special_tokens=specials)
    items = windows.__getitems__(list(range(len(windows))))
    want = padded(tokenizer, [dict(item, input_ids=item["input_ids"].copy()) for item in items])
    assert len({len(item["input_ids"]) for item in items}) > 1
    batch = windows.collate(items)
    for key in ("input_ids", "attention_mask"):
        assert batch[key].dtype == want[key].dtype and batch[key].tolist() == want[key].tolist()
    assert batch["name"] == [item["name"] for item in items]
    # Each item's IDs are its row's tokens, as the flat path gives them.
    flat = GenomeWindows(genome, tokenizer, window=5000, strand="both", add_special_tokens=specials,
                         max_length=10**6)
    assert [i["input_ids"].tolist() for i in flat.__getitems__(list(range(len(windows))))] == \
        [i["input_ids"].tolist() for i in items]


def test_other_items_are_padded_anew(genome):
    tokenizer = Tokenizer("overlapping", k=6)
    windows = GenomeWindows(genome, tokenizer, window=300, samples=200, seed=4)
    items = windows.__getitems__(list(range(20)))
    first = windows.collate(items)
    again = windows.collate(items)  # handed out once: a caller may have changed the first
    assert again["input_ids"] is not first["input_ids"] and again["input_ids"].tolist() == first["input_ids"].tolist()
    for change in (lambda it: it[::-1], lambda it: it[:10],
                   lambda it: [dict(it[0], input_ids=it[0]["input_ids"][:5])] + it[1:]):
        items = windows.__getitems__(list(range(20)))
        changed = change(items)
        assert windows.collate(changed)["input_ids"].tolist() == padded(tokenizer, changed)["input_ids"].tolist()


def test_a_pickled_dataset_leaves_its_batch_behind(genome):
    windows = GenomeWindows(genome, Tokenizer("chars"), window=300, samples=20)
    windows.__getitems__(list(range(20)))
    assert pickle.loads(pickle.dumps(windows))._padded is None


def test_a_batch_kept_is_never_written_over(genome):
    """Batches' memory is kept for the next batch once let go: a batch still
    held must not be handed out again."""
    tokenizer = Tokenizer("chars")
    windows = GenomeWindows(genome, tokenizer, window=6000, samples=400, seed=1)
    held = [windows.collate(windows.__getitems__(list(range(j, j + 200)))) for j in (0, 200)]
    copies = [b["input_ids"].copy() for b in held]
    for j in range(6):
        windows.collate(windows.__getitems__(list(range(j * 30, j * 30 + 200))))
    assert all((b["input_ids"] == c).all() for b, c in zip(held, copies))


def test_encode_regions_gives_each_rows_length(genome):
    tokenizer = Tokenizer("nonoverlapping", k=6)
    names = [genome.names[0]] * 3
    batch = tokenizer.encode_regions(genome, names, [0, 10, 20], [50, 300, 21], add_special_tokens=True,
                                     return_length=True)
    assert batch["length"].dtype == np.int64
    assert batch["length"].tolist() == batch["attention_mask"].sum(axis=1).tolist()


@pytest.mark.parametrize("side", ["right", "left"])
def test_a_mixture_of_one_genome_hands_out_its_batch_too(genome, side):
    tokenizer = Tokenizer("overlapping", k=6, padding_side=side)
    parts = [GenomeWindows(genome, tokenizer, window=w, samples=300, seed=s, strand="random")
             for s, w in ((1, 5000), (2, 700), (3, 40))]
    mix = Mixture(parts, weights="uniform", seed=6)
    items = mix.__getitems__(list(range(60)))
    assert {item["source"] for item in items} == {0, 1, 2}
    for item in items:  # each its part's item, as that part alone makes it
        alone = parts[item["source"]].__getitems__([item["index"]])[0]
        assert item["input_ids"].tolist() == alone["input_ids"].tolist() and item["start"] == alone["start"]
    want = padded(tokenizer, [dict(item, input_ids=item["input_ids"].copy()) for item in items])
    batch = mix.collate(items)
    assert batch["input_ids"].tolist() == want["input_ids"].tolist()
    assert batch["attention_mask"].tolist() == want["attention_mask"].tolist()
    assert batch["source"] == [item["source"] for item in items]

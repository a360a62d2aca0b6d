"""Datasets mixed by weight: the shares of a million draws, items that are
their part's items in the same epoch, one call of each part a batch, the
same items in worker processes and in any order, and bad weights."""

import multiprocessing

import pytest

from tavrin_bulk import GenomeWindows, Mixture, Tokenizer

np = pytest.importorskip("numpy")


class Listed:
    """A plain dataset: len and [i], its batch calls counted."""

    def __init__(self, n, tag):
        self.n, self.tag, self.calls = n, tag, 0

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        assert 0 <= i < self.n
        return {"tag": self.tag, "i": i}

    def __getitems__(self, indices):
        self.calls += 1
        return [self[i] for i in indices]


@pytest.mark.parametrize("weights, shares", [
    ([1, 3, 6], [0.1, 0.3, 0.6]),
    ([0.5, 0, 0.5], [0.5, 0.0, 0.5]),
    (None, [100 / 1100, 300 / 1100, 700 / 1100]),
    ("length", [100 / 1100, 300 / 1100, 700 / 1100]),
    ("uniform", [1 / 3, 1 / 3, 1 / 3]),
])
def test_a_million_draws_follow_the_weights(weights, shares):
    parts = [Listed(100, "a"), Listed(300, "b"), Listed(700, "c")]
    mixture = Mixture(parts, weights=weights, samples=10**6, seed=3)
    drawn, inner, _ = mixture.sources(np.arange(10**6))
    got = np.bincount(drawn, minlength=3) / 10**6
    assert np.abs(got - shares).max() < 0.005, got
    for d, part in enumerate(parts):
        mine = inner[drawn == d]
        if len(mine):  # uniform inside the part: every index about as often
            counts = np.bincount(mine, minlength=len(part))
            assert len(counts) == len(part) and counts.min() > 0.7 * counts.mean()


def _windows(genome, seed, window):
    return GenomeWindows(genome, Tokenizer("chars"), window=window, samples=40, seed=seed, strand="random", shift=5)


def _summary(items):
    return [(i["source"], i["name"], i["start"], i["strand"], i["input_ids"].tolist()) for i in items]


def test_items_are_their_parts_items_in_the_same_epoch(small_genome):
    parts = [_windows(small_genome, 1, 300), _windows(small_genome, 2, 500)]
    mixture = Mixture(parts, weights=[1, 2], samples=50, seed=9)
    mixture.set_epoch(2)
    assert [p.epoch for p in parts] == [2, 2]
    items = mixture.__getitems__(range(50))
    drawn, inner, _ = mixture.sources(range(50))
    for item, d, j in zip(items, drawn.tolist(), inner.tolist()):
        want = parts[d][j]
        assert item["source"] == d and item["input_ids"].tolist() == want["input_ids"].tolist()
        assert (item["name"], item["start"], item["strand"]) == (want["name"], want["start"], want["strand"])
    assert {i["source"] for i in items} == {0, 1}
    # A pair names its epoch, whatever the copies were set to.
    mixture.set_epoch(0)
    assert _summary(mixture.__getitems__([(2, j) for j in range(50)])) == _summary(items)
    assert _summary(mixture.__getitems__(range(50))) != _summary(items)
    batch = mixture.collate(items[:4])
    assert batch["input_ids"].shape[0] == 4 and batch["source"] == [i["source"] for i in items[:4]]
    packed = mixture.collate(items[:4], packed=True)
    assert packed["input_ids"].shape == (1, sum(len(i["input_ids"]) for i in items[:4]))


def test_a_batch_asks_each_part_once():
    parts = [Listed(10, "a"), Listed(20, "b")]
    mixture = Mixture(parts, weights="uniform", samples=64)
    items = mixture.__getitems__(range(64))
    assert [p.calls for p in parts] == [1, 1]
    assert all(item["tag"] == "ab"[item["source"]] for item in items)
    assert mixture[5] == items[5] and mixture[-1] == items[-1]


def _items(job):
    mixture, order = job
    return _summary(mixture.__getitems__(order))


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_workers_and_any_order_give_the_same_items(small_genome, start):
    mixture = Mixture([_windows(small_genome, 1, 300), _windows(small_genome, 2, 400)], samples=30, seed=5)
    mixture.set_epoch(1)
    want = _items((mixture, list(range(30))))
    order = list(range(30))[::-1]
    with multiprocessing.get_context(start).Pool(2) as pool:
        got = pool.map_async(_items, [(mixture, list(range(30))), (mixture, order)]).get(timeout=120)
    assert got == [want, want[::-1]]


@pytest.mark.parametrize("make, message", [
    (lambda: Mixture([Listed(3, "a"), Listed(3, "b")], weights=[1, -1]), "a weight must be a finite number of 0"),
    (lambda: Mixture([Listed(3, "a"), Listed(3, "b")], weights=[0, 0]), "the weights are all zero"),
    (lambda: Mixture([Listed(3, "a"), Listed(3, "b")], weights=[1]), "1 weights for 2 datasets"),
    (lambda: Mixture([Listed(3, "a")], weights="bases"), "weights must be 'length', 'uniform' or a list"),
    (lambda: Mixture([Listed(3, "a"), Listed(0, "b")], weights="uniform"), "dataset 1 has weight 1 but no items"),
    (lambda: Mixture([]), "at least one dataset"),
    (lambda: Mixture([Listed(3, "a")], samples=-1), "samples must be an int of 0 or more"),
])
def test_bad_mixtures(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_parts_that_pad_otherwise_cannot_be_mixed(small_genome):
    chars = _windows(small_genome, 1, 300)
    right = GenomeWindows(small_genome, Tokenizer("chars", padding_side="right"), window=300, samples=10)
    with pytest.raises(ValueError, match="dataset 1 pads otherwise than dataset 0"):
        Mixture([chars, right])

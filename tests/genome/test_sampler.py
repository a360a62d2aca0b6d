"""The sampler of many ranks: its epochs are permutations, dealt as torch's
DistributedSampler deals them (a plain model of that rule here), disjoint
across ranks and covering the epoch; a run restored from its state yields
what the uninterrupted one does; and the datasets take its (epoch, index)
pairs, in workers whose copies were never told the epoch."""

import multiprocessing

import pytest

from conftest import Sized
from tavrin_bulk import GenomeWindows, Tokenizer, VariantWindows, WindowSampler

np = pytest.importorskip("numpy")


def dealt(order, world_size, rank, drop_last):
    """torch.utils.data.DistributedSampler's dealing of an epoch's order."""
    n = len(order)
    if drop_last and n % world_size:
        num_samples = -(-(n - world_size) // world_size)
    else:
        num_samples = -(-n // world_size)
    total = num_samples * world_size
    indices = list(order)
    if not drop_last:
        padding = total - len(indices)
        if padding <= len(indices):
            indices += indices[:padding]
        elif indices:
            indices += (indices * -(-padding // len(indices)))[:padding]
    else:
        indices = indices[:total]
    return indices[rank:total:world_size]


def indices(sampler, epoch=None):
    if epoch is not None:
        sampler.set_epoch(epoch)
    pairs = list(sampler)
    assert all(e == sampler.epoch for e, _ in pairs)
    return [i for _, i in pairs]


@pytest.mark.parametrize("n", [0, 1, 2, 7, 64, 1000, 8193])
@pytest.mark.parametrize("shuffle", [True, False])
def test_an_epoch_is_a_permutation_dealt_as_torch_deals_it(n, shuffle):
    order = indices(WindowSampler(Sized(n), shuffle=shuffle, seed=3), epoch=2)
    assert sorted(order) == list(range(n))
    assert (order == list(range(n))) == (not shuffle or n < 2)
    for world_size in (1, 2, 3, 8):
        for drop_last in (False, True):
            ranks = [WindowSampler(Sized(n), shuffle=shuffle, seed=3, rank=r, world_size=world_size,
                                   drop_last=drop_last) for r in range(world_size)]
            got = [indices(s, epoch=2) for s in ranks]
            assert got == [dealt(order, world_size, r, drop_last) for r in range(world_size)]
            assert [len(s) for s in ranks] == [len(g) for g in got]
            every = [i for g in got for i in g]
            if drop_last:
                assert len(set(every)) == len(every) and len(every) > n - world_size
            elif n:
                assert set(every) == set(range(n)) and len(every) - n < world_size


def test_epochs_and_seeds_draw_other_permutations():
    sampler = WindowSampler(Sized(500), seed=1)
    first = indices(sampler, epoch=0)
    assert indices(sampler, epoch=0) == first
    assert indices(sampler, epoch=1) != first
    assert indices(WindowSampler(Sized(500), seed=2), epoch=0) != first


def test_a_billion_items_cost_no_array_of_their_length():
    sampler = WindowSampler(Sized(10**9), seed=5, rank=1, world_size=4)
    head = list(zip(range(20_000), sampler))
    got = [i for _, (_, i) in head]
    assert len(set(got)) == len(got) and all(0 <= i < 10**9 for i in got)
    assert sampler.indices(0, 20_000).tolist() == got


@pytest.mark.parametrize("world_size, drop_last", [(1, False), (3, False), (3, True)])
def test_a_restored_run_yields_what_the_uninterrupted_one_does(world_size, drop_last):
    def sampler():
        return WindowSampler(Sized(53), seed=8, rank=world_size - 1, world_size=world_size, drop_last=drop_last)

    whole = sampler()
    for epoch in (0, 1, 4):
        whole.set_epoch(epoch)
        want = list(whole)
        for k in range(len(want) + 1):
            running = sampler()
            running.set_epoch(epoch)
            stream = iter(running)
            for _ in range(k):
                next(stream)
            state = running.state_dict()
            assert all(isinstance(v, int) for v in state.values())
            restored = sampler()
            restored.load_state_dict(dict(state))
            assert list(restored) == want[k:], (epoch, k)
            assert list(restored) == want  # the next pass is the whole epoch again


@pytest.mark.parametrize("k", [1, 4095, 4096, 4097, 8192, 9999])
def test_a_state_taken_across_the_sampler_s_chunks(k):
    whole = list(WindowSampler(Sized(10_000), seed=6))
    running = WindowSampler(Sized(10_000), seed=6)
    stream = iter(running)
    for _ in range(k):
        next(stream)
    restored = WindowSampler(Sized(10_000), seed=6)
    restored.load_state_dict(running.state_dict())
    assert running.state_dict()["yielded"] == k and list(restored) == whole[k:]


@pytest.mark.parametrize("make, message", [
    (lambda: WindowSampler(Sized(10), rank=2, world_size=2), "rank must be in \\[0, 2\\), not 2"),
    (lambda: WindowSampler(Sized(10), rank=-1, world_size=2), "rank must be an int of 0 or more"),
    (lambda: WindowSampler(Sized(10), world_size=0), "world_size must be 1 or more"),
    (lambda: WindowSampler(Sized(10)).load_state_dict(WindowSampler(Sized(11)).state_dict()),
     "a sampler with length 11, not 10"),
    (lambda: WindowSampler(Sized(10), seed=1).load_state_dict(WindowSampler(Sized(10), seed=2).state_dict()),
     "a sampler with seed 2, not 1"),
    (lambda: WindowSampler(Sized(10)).load_state_dict({**WindowSampler(Sized(10)).state_dict(), "yielded": 11}),
     "11 indices yielded of an epoch of 10"),
])
def test_bad_samplers_and_states(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def _windows(small_genome):
    return GenomeWindows(small_genome, Tokenizer("chars"), window=400, samples=60, seed=4, strand="random", shift=20)


def _summary(items):
    return [(i["name"], i["start"], i["strand"], i["input_ids"].tolist()) for i in items]


def test_datasets_take_epoch_index_pairs(small_genome, tmp_path):
    windows = _windows(small_genome)
    by_epoch = {}
    for epoch in (0, 3):
        windows.set_epoch(epoch)
        by_epoch[epoch] = _summary(windows.__getitems__(range(len(windows))))
    windows.set_epoch(1)  # whatever the copy's epoch, a pair says which
    pairs = [(3, 5), (0, 5), (3, 59), (0, 0)]
    assert _summary(windows.__getitems__(pairs)) == [by_epoch[e][i] for e, i in pairs]
    assert _summary([windows[3, 7]]) == [by_epoch[3][7]]
    assert _summary([windows[7]]) == [_summary(windows.__getitems__([(1, 7)]))[0]]  # an int: the set epoch
    with pytest.raises(IndexError, match="item 60 of 60"):
        windows.__getitems__([(0, 60)])
    vcf = tmp_path / "v.vcf"
    vcf.write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t100\t.\tN\tA\t.\t.\t.\n")
    variants = VariantWindows(small_genome, Tokenizer("chars"), vcf, window=50, mismatch="keep", strand="both")
    assert _summary_variants(variants.__getitems__([(4, 1), (0, 0)])) == _summary_variants(variants.__getitems__([1, 0]))


def _summary_variants(items):
    return [(i["strand"], i["ref_ids"].tolist(), i["alt_ids"].tolist()) for i in items]


_HELD = {}


def _hold(windows):
    _HELD["windows"] = windows


def _batches(batches):
    return [_summary(_HELD["windows"].__getitems__(batch)) for batch in batches]


@pytest.mark.slow_emulated
def test_workers_whose_copies_never_learn_the_epoch_give_each_epochs_items(small_genome):
    # As persistent workers hold their copies: made once, at epoch 0.
    windows = _windows(small_genome)
    sampler = WindowSampler(windows, seed=2, world_size=2, rank=1)
    with multiprocessing.get_context("spawn").Pool(1, _hold, (windows,)) as pool:
        for epoch in (0, 1, 2):
            sampler.set_epoch(epoch)
            windows.set_epoch(epoch)
            pairs = list(sampler)
            batches = [pairs[j:j + 8] for j in range(0, len(pairs), 8)]
            want = [_summary(windows.__getitems__([i for _, i in batch])) for batch in batches]
            assert pool.apply_async(_batches, (batches,)).get(timeout=120) == want, epoch

"""The datasets in torch's own machinery: WindowSampler dealt as
DistributedSampler deals, a DataLoader whose persistent workers see every
epoch, and batches as tensors.  (Skipped where torch is not installed: make
test-trainers installs it.)"""

import pytest

from conftest import Sized
from tavrin_bulk import Genome, GenomeWindows, Mixture, Tokenizer, WindowSampler

torch = pytest.importorskip("torch")
data = pytest.importorskip("torch.utils.data")


@pytest.mark.parametrize("n", [1, 7, 64, 1001])
@pytest.mark.parametrize("world_size", [1, 2, 3, 8])
@pytest.mark.parametrize("drop_last", [False, True])
def test_ranks_are_dealt_as_distributed_sampler_deals_them(n, world_size, drop_last):
    for rank in range(world_size):
        ours = [i for _, i in WindowSampler(Sized(n), shuffle=False, rank=rank, world_size=world_size,
                                            drop_last=drop_last)]
        theirs = list(data.DistributedSampler(Sized(n), num_replicas=world_size, rank=rank, shuffle=False,
                                              drop_last=drop_last))
        assert ours == theirs


@pytest.fixture(scope="module")
def windows(small_genome):
    return GenomeWindows(Genome(small_genome), Tokenizer("overlapping", k=6), window=200, samples=64,
                         strand="random", seed=9)


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_persistent_workers_see_every_epoch(windows, context):
    loader = data.DataLoader(windows, batch_size=16, num_workers=2, persistent_workers=True,
                             multiprocessing_context=context, collate_fn=windows.collate, timeout=120)
    seen = []
    for epoch in (0, 1, 2):
        windows.set_epoch(epoch)
        seen.append([(n, s, st) for b in loader for n, s, st in zip(b["name"], b["start"], b["strand"])])
    windows.set_epoch(0)
    for epoch, got in enumerate(seen):
        want = [(it["name"], it["start"], it["strand"]) for it in windows.__getitems__([(epoch, i) for i in range(64)])]
        assert got == want
    assert seen[0] != seen[1] != seen[2]


def test_a_sampler_of_pairs_and_tensors_through_a_data_loader(windows):
    sampler = WindowSampler(windows, seed=2, rank=1, world_size=2)
    sampler.set_epoch(5)
    mix = Mixture([windows, windows], weights="uniform", seed=4)
    for dataset in (windows, mix):
        loader = data.DataLoader(dataset, batch_size=8, sampler=sampler, num_workers=2, timeout=120,
                                 collate_fn=lambda items, d=dataset: d.collate(items, return_tensors="pt"))
        batches = list(loader)
        assert sum(len(b["input_ids"]) for b in batches) == len(windows) // 2
        first = dataset.collate(dataset.__getitems__(list(sampler)[:8]))
        assert isinstance(batches[0]["input_ids"], torch.Tensor)
        assert batches[0]["input_ids"].tolist() == first["input_ids"].tolist()
        assert batches[0]["input_ids"].dtype == torch.int32


def test_packed_and_masked_batches_as_tensors(windows):
    items = windows.__getitems__(list(range(8)))
    packed = windows.collate(items, packed=True, return_tensors="pt")
    assert packed["input_ids"].shape == (1, int(packed["cu_seq_lens_q"][-1]))
    masked = windows.collate(items, mlm_probability=0.15, return_tensors="pt")
    assert masked["labels"].dtype == torch.int64 or masked["labels"].dtype == masked["input_ids"].dtype
    transformers = pytest.importorskip("transformers")
    collator = transformers.DataCollatorForLanguageModeling(tokenizer=windows.tokenizer, mlm_probability=0.15,
                                                            return_tensors="pt")
    batch = collator([{"input_ids": item["input_ids"].tolist()} for item in items])
    assert batch["input_ids"].shape == batch["labels"].shape == (8, max(len(i["input_ids"]) for i in items))

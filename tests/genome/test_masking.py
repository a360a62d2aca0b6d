"""Masked language models' batches: the shares transformers'
DataCollatorForLanguageModeling gives (15 % chosen; of those 80 % masked,
10 % random, 10 % kept), special tokens and padding never chosen, an
item's masks the same whatever batch it is in, and that collator itself
working on tavrin's tokenizer and items; what a tokenizer answers a
collator for each family."""

import pytest

from tavrin_bulk import GenomeWindows, Mixture, Tokenizer

np = pytest.importorskip("numpy")


def _windows(genome, tokenizer, **how):
    return GenomeWindows(genome, tokenizer, window=400, samples=300, seed=3, strand="random",
                         add_special_tokens=True, **how)


@pytest.mark.parametrize("family", [lambda: Tokenizer("overlapping", k=3), lambda: Tokenizer("chars")])
def test_masked_shares_are_the_collators(small_genome, family):
    tokenizer = family()
    windows = _windows(small_genome, tokenizer)
    items = windows.__getitems__(range(len(windows)))
    plain = windows.collate(items)
    batch = windows.collate(items, mlm_probability=0.15)
    ids, labels, real = plain["input_ids"], batch["labels"], plain["attention_mask"].astype(bool)
    special = np.isin(ids, tokenizer.all_special_ids) | ~real
    chosen = labels != -100
    assert not (chosen & special).any() and (batch["input_ids"][special] == ids[special]).all()
    assert (labels[chosen] == ids[chosen]).all()
    assert abs(chosen.sum() / (~special).sum() - 0.15) < 0.01
    got = batch["input_ids"][chosen]
    masked = (got == tokenizer.mask_token_id).mean()
    kept = (got == ids[chosen]).mean()
    assert abs(masked - 0.8) < 0.02 and abs(kept - 0.1) < 0.02 and abs(1 - masked - kept - 0.1) < 0.02
    assert (batch["input_ids"][~chosen] == ids[~chosen]).all()


def test_an_items_masks_are_the_same_in_any_batch(small_genome):
    tokenizer = Tokenizer("chars")  # pads on the left: places count from each item's own start
    windows = GenomeWindows(small_genome, tokenizer, window=500, samples=40, seed=1, strand="random")
    items = windows.__getitems__(range(40))

    def row(batch, j):
        keep = batch["attention_mask"][j].astype(bool)
        return batch["input_ids"][j][keep].tolist(), batch["labels"][j][keep].tolist()

    alone = windows.collate(items[:1], mlm_probability=0.3)
    longer = GenomeWindows(small_genome, tokenizer, window=900, samples=4, seed=2).__getitems__(range(4))
    beside = windows.collate([items[0], *longer], mlm_probability=0.3)  # padded beside them
    assert beside["attention_mask"][0].sum() < beside["attention_mask"].shape[1]
    assert row(alone, 0) == row(beside, 0)
    again = windows.collate(windows.__getitems__([0]), mlm_probability=0.3)
    assert row(again, 0) == row(alone, 0)
    windows.set_epoch(1)
    assert row(windows.collate(windows.__getitems__([(0, 0)]), mlm_probability=0.3), 0) == row(alone, 0)
    mixed = Mixture([windows, windows], weights="uniform")
    assert mixed.collate(mixed.__getitems__(range(6)), mlm_probability=0.3)["labels"].shape[0] == 6


def test_transformers_collator_takes_tavrin_tokenizer_and_items(small_genome):
    transformers = pytest.importorskip("transformers")
    tokenizer = Tokenizer("overlapping", k=3)
    windows = _windows(small_genome, tokenizer)
    items = windows.__getitems__(range(64))
    collator = transformers.DataCollatorForLanguageModeling(tokenizer=tokenizer, mlm_probability=0.15,
                                                            return_tensors="np", seed=1)
    batch = collator([{"input_ids": item["input_ids"]} for item in items])
    plain = windows.collate(items)
    assert batch["input_ids"].shape == plain["input_ids"].shape
    chosen = batch["labels"] != -100
    assert not np.isin(plain["input_ids"][chosen], tokenizer.all_special_ids).any()
    assert (batch["labels"][chosen] == plain["input_ids"][chosen]).all()


def test_a_family_without_a_mask_token_makes_no_masked_batches(small_genome):
    windows = GenomeWindows(small_genome, Tokenizer("bytes"), window=100, samples=4)
    with pytest.raises(ValueError, match="has no mask token"):
        windows.collate(windows.__getitems__(range(4)), mlm_probability=0.15)
    with pytest.raises(ValueError, match="packed= or mlm_probability=, not both"):
        windows.collate(windows.__getitems__(range(4)), packed=True, mlm_probability=0.15)


@pytest.mark.parametrize("family, roles", [
    (lambda: Tokenizer("overlapping", k=6), {"pad": "[PAD]", "mask": "[MASK]", "cls": "[CLS]", "sep": "[SEP]",
                                             "unk": "[UNK]"}),
    (lambda: Tokenizer("chars"), {"pad": "[PAD]", "mask": "[MASK]", "cls": "[CLS]", "sep": "[SEP]", "unk": "[UNK]"}),
])
def test_a_tokenizer_answers_what_collators_ask(family, roles):
    tokenizer = family()
    for role, name in roles.items():
        assert getattr(tokenizer, f"{role}_token_id") == tokenizer.vocab[name]
    assert tokenizer.mask_token == "[MASK]" and tokenizer.convert_tokens_to_ids("[MASK]") == tokenizer.mask_token_id
    assert len(tokenizer) == tokenizer.vocab_size and tokenizer.is_fast is False
    special = tokenizer.all_special_ids
    assert set(special) >= {tokenizer.vocab[name] for name in roles.values()}
    ids = [special[0], tokenizer.vocab_size - 1, special[-1]]
    assert tokenizer.get_special_tokens_mask(ids, already_has_special_tokens=True) == [1, 0, 1]
    padded = tokenizer.pad([{"input_ids": [5, 6, 7]}, {"input_ids": [5]}], pad_to_multiple_of=4)
    assert padded["input_ids"].shape == (2, 4)


def test_bytes_have_padding_and_nothing_else():
    tokenizer = Tokenizer("bytes")
    assert (tokenizer.mask_token, tokenizer.mask_token_id, tokenizer.cls_token_id) == (None, None, None)
    assert tokenizer.all_special_ids == [tokenizer.pad_token_id]

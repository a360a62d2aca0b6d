"""Soft-masked bases weighted down: each token's loss weight against a plain
model over the bases Genome.fetch gives (case kept, on either strand), for
every family, and the weights through collate (padded, packed, cut) and a
Mixture."""

import json

import numpy as np
import pytest

import bpe_cases
import file_model
from tavrin_bulk import Genome, GenomeWindows, Mixture, Tokenizer

W = 0.1


def kmer_spans(n, k, stride):
    return [(i, i + k) for i in range(0, n - k + 1, stride)] if n >= k else []


def longest_spans(tokenizer, ids, bases):
    """The letters each of the nonoverlapping tokens stands for: its text's
    length, or for the unknown token the run of letters that start no token."""
    text_of = {i: t for t, i in tokenizer.vocab.to_dict().items()}
    starts = {t[:1] for t in text_of.values()}
    seq = bases.upper().decode()
    spans, at = [], 0
    for i in ids:
        if i == tokenizer.unk_token_id and text_of[i] not in seq[at:at + len(text_of[i])]:
            end = at + 1
            while end < len(seq) and seq[end] not in starts:
                end += 1
        else:
            end = at + len(text_of[i])
        spans.append((at, end))
        at = end
    return spans


def library_spans(path, bases):
    tokenizers = pytest.importorskip("tokenizers")
    text = file_model.read_as_peers(bases).decode()
    return tokenizers.Tokenizer.from_file(str(path)).encode(text, add_special_tokens=False).offsets


@pytest.fixture(scope="module")
def genome(small_genome):
    return Genome(small_genome)


@pytest.fixture(scope="module")
def bpe_json(tmp_path_factory):
    vocab = {c: i for i, c in enumerate("ACGTNRYKMSWBDHV")}
    merges = ["A C", "G T", "AC GT", "A A", "T T", "AA AA", "N N", "NN NN", "C C"]
    for m in merges:
        vocab.setdefault(m.replace(" ", ""), len(vocab))
    vocab["[UNK]"] = len(vocab)
    data = json.loads(bpe_cases.small_bpe(vocab, merges))
    data["model"]["unk_token"] = "[UNK]"
    path = tmp_path_factory.mktemp("bpe") / "tokenizer.json"
    path.write_text(json.dumps(data))
    return path


FAMILIES = ["overlapping k=3", "overlapping k=6 stride 3", "nonoverlapping", "chars", "bytes", "bpe", "bpe library"]


def family(name, bpe_json):
    """(tokenizer, spans(ids, bases) of the tokens between the specials)."""
    if name.startswith("overlapping"):
        k, stride = (3, 1) if name.endswith("k=3") else (6, 3)
        return Tokenizer("overlapping", k=k, stride=stride), lambda ids, bases: kmer_spans(len(bases), k, stride)
    if name == "nonoverlapping":
        tokenizer = Tokenizer("nonoverlapping", k=6)
        return tokenizer, lambda ids, bases: longest_spans(tokenizer, ids, bases)
    if name in ("chars", "bytes"):
        return Tokenizer(name), lambda ids, bases: [(i, i + 1) for i in range(len(bases))]
    backend = "library" if name.endswith("library") else None
    tokenizer = Tokenizer.from_file(bpe_json, backend=backend)
    assert repr(tokenizer).endswith("on the engine>") == (backend is None)
    return tokenizer, lambda ids, bases: library_spans(bpe_json, bases)


def model_weights(spans, bases, before, after):
    lower = [b >= ord("a") for b in bases]
    return [1.0] * before + [W if any(lower[a:b]) else 1.0 for a, b in spans] + [1.0] * after


@pytest.mark.parametrize("name", FAMILIES)
@pytest.mark.parametrize("specials", [False, True])
def test_weights_equal_the_model(genome, bpe_json, name, specials):
    tokenizer, spans_of = family(name, bpe_json)
    windows = GenomeWindows(genome, tokenizer, window=97, samples=60, strand="both", seed=5,
                            add_special_tokens=specials, soft_mask_weight=W)
    before = len(tokenizer.prefix) if specials else 0
    after = len(tokenizer.suffix) if specials else 0
    seen = set()
    for item in windows.__getitems__(list(range(60))):
        bases = genome.fetch(item["name"], item["start"], item["end"], item["strand"])
        ids = item["input_ids"].tolist()
        body = ids[before:len(ids) - after]
        want = model_weights(spans_of(body, bases), bases, before, after)
        assert item["loss_weights"].dtype == np.float32
        assert item["loss_weights"].tolist() == pytest.approx(want)
        seen.update(item["loss_weights"].tolist())
    assert 1.0 in seen and any(abs(x - W) < 1e-6 for x in seen)  # the windows hold both kinds


@pytest.mark.parametrize("packed", [False, True])
@pytest.mark.parametrize("max_length", [None, 30])
def test_collate_lays_the_weights_out_as_the_ids(genome, packed, max_length):
    for side in ("right", "left"):
        tokenizer = Tokenizer("overlapping", k=6, padding_side=side)
        windows = GenomeWindows(genome, tokenizer, window=50, samples=9, seed=2, soft_mask_weight=W,
                                max_length=max_length, add_special_tokens=True)
        items = windows.__getitems__(list(range(9)))
        items[3] = windows.__getitems__([3])[0] | {"input_ids": items[3]["input_ids"][:7],
                                                     "loss_weights": items[3]["loss_weights"][:7]}
        batch = windows.collate(items, packed=packed)
        assert batch["loss_weights"].shape == batch["input_ids"].shape
        assert batch["loss_weights"].dtype == np.float32
        if packed:
            cut = [item["loss_weights"][:max_length] for item in items]
            assert batch["loss_weights"][0].tolist() == np.concatenate(cut).tolist()
            continue
        real = batch["attention_mask"].astype(bool)
        assert (batch["loss_weights"][~real] == 0).all()
        for row, item, mask in zip(batch["loss_weights"], items, real):
            assert row[mask].tolist() == item["loss_weights"][:batch["input_ids"].shape[1]].tolist()


def test_a_mixture_carries_its_parts_weights(genome):
    tokenizer = Tokenizer("chars")
    parts = [GenomeWindows(genome, tokenizer, window=64, samples=100, seed=s, soft_mask_weight=w)
             for s, w in ((1, W), (2, 0.5))]
    mix = Mixture(parts, weights="uniform", seed=3)
    items = mix.__getitems__(list(range(40)))
    for item in items:
        alone = parts[item["source"]].__getitems__([item["index"]])[0]
        assert item["loss_weights"].tolist() == alone["loss_weights"].tolist()
    assert mix.collate(items)["loss_weights"].shape == (40, 64)


def test_without_a_weight_there_are_none(genome):
    windows = GenomeWindows(genome, Tokenizer("chars"), window=64, samples=4)
    assert "loss_weights" not in windows[0] and "loss_weights" not in windows.collate([windows[0]])


@pytest.mark.parametrize("bad", ["0.1", True, float("nan"), float("inf")])
def test_a_weight_is_a_number(genome, bad):
    with pytest.raises(ValueError, match="soft_mask_weight must be a number"):
        GenomeWindows(genome, Tokenizer("chars"), window=64, samples=4, soft_mask_weight=bad)


def test_a_normalizer_that_changes_lengths_is_refused(genome, tmp_path):
    vocab = {c: i for i, c in enumerate("ACGTN")}
    data = json.loads(bpe_cases.small_bpe(vocab, []))
    data["normalizer"] = {"type": "Replace", "pattern": {"String": "NN"}, "content": "N"}
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(data))
    tokenizer = Tokenizer.from_file(path)
    windows = GenomeWindows(genome, tokenizer, window=64, samples=4, soft_mask_weight=W)
    with pytest.raises(ValueError, match="normalizer changes the text's length"):
        windows[0]

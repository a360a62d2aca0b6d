"""Many datasets as one, mixed by weight, as multi-species corpora are
pretrained: each item drawn from a part (by the parts' lengths, uniformly,
or by weights of the experiment's) and from a uniform index in it, every
draw a hash of the seed, the epoch and the item's index."""

import numbers

import numpy

from .draws import hashed_below, hashed_fraction
from .epoch import SharedEpoch
from .items import MapStyle, item_indices
from .windows import GenomeWindows, encoded

# The mixture's two draws, apart from its parts' own.
_SOURCE, _INNER = 6, 7


class Mixture(MapStyle):
    """A map-style dataset over `datasets` (each a GenomeWindows, or
    anything with len and [i]): item i is an item of part d, drawn with
    probability proportional to weights[d] ("length", the default: the
    parts' lengths; "uniform"; or a list of numbers), at an index drawn
    uniformly in it, and carries "source": d.  len is `samples` (default:
    the sum of the parts' lengths); set_epoch reaches every part; a batch
    asks each part once; collate is the first part's."""

    def __init__(self, datasets, weights=None, samples=None, seed=0):
        self.parts = list(datasets)
        if not self.parts:
            raise ValueError("a Mixture needs at least one dataset")
        lengths = [len(part) for part in self.parts]
        self.weights = _weights("length" if weights is None else weights, lengths)
        empty = [d for d, (w, n) in enumerate(zip(self.weights, lengths)) if w > 0 and n == 0]
        if empty:
            raise ValueError(f"dataset {empty[0]} has weight {self.weights[empty[0]]} but no items")
        if samples is None:
            samples = sum(lengths)
        if isinstance(samples, bool) or not isinstance(samples, numbers.Integral) or samples < 0:
            raise ValueError(f"samples must be an int of 0 or more, not {samples!r}")
        padding = [_padding(part) for part in self.parts]
        odd = next((d for d, p in enumerate(padding) if p != padding[0]), None)
        if odd is not None:
            raise ValueError(f"dataset {odd} pads otherwise than dataset 0 (pad ID, side, max_length, dtype "
                             f"{padding[odd]} against {padding[0]}): one batch cannot hold both")
        self.samples, self.seed, self._epoch = int(samples), int(seed), SharedEpoch()
        self._lengths = numpy.array(lengths, dtype=numpy.int64)
        self._cumulative = numpy.cumsum(numpy.asarray(self.weights, dtype=numpy.float64) / sum(self.weights))
        self._last = max(d for d, w in enumerate(self.weights) if w > 0)

    def __len__(self):
        return self.samples

    def __repr__(self):
        return f"<Mixture of {len(self.parts)} datasets, weights {self.weights}, {self.samples} items>"

    def set_epoch(self, epoch):
        """The epoch of the mixture's draws, and of every part's (in worker
        processes' copies too)."""
        self._epoch.set(epoch)
        for part in self.parts:
            if hasattr(part, "set_epoch"):
                part.set_epoch(epoch)

    @property
    def epoch(self):
        return self._epoch.get()

    def sources(self, indices):
        """(parts, inner indices, epochs) of items (indices or (epoch, index) pairs)."""
        indices, epochs = item_indices(indices, len(self), self.epoch)
        u = hashed_fraction(self.seed, epochs, indices, _SOURCE)
        # A part of weight 0 is never drawn, whatever rounding leaves at the end.
        parts = numpy.minimum(numpy.searchsorted(self._cumulative, u, side="right"), self._last)
        inner = hashed_below(self.seed, epochs, indices, _INNER, self._lengths[parts])
        return parts, inner, epochs

    def __getitems__(self, indices):
        parts, inner, epochs = self.sources(indices)
        items = [None] * len(parts)
        order, counts = numpy.argsort(parts, kind="stable"), numpy.bincount(parts, minlength=len(self.parts))
        ends = numpy.cumsum(counts).tolist()
        drawn = [(d, order[end - n:end]) for d, (n, end) in enumerate(zip(counts.tolist(), ends)) if n]
        # Windows of one genome in one tokenizer's IDs: one engine call for them all.
        alike = {}
        for d, where in drawn:
            part = self.parts[d]
            if isinstance(part, GenomeWindows):
                key = (id(part.genome), id(part.tokenizer), part.add_special_tokens, part.dtype, part.soft_mask_weight)
                alike.setdefault(key, []).append((d, where))
            else:
                for j, item in zip(where.tolist(), _items_of(part, inner[where], epochs[where])):
                    items[j] = {**item, "source": d}
        first = self.parts[0]
        whole = (len(alike) == 1 and all(item is None for item in items) and
                 isinstance(first, GenomeWindows) and first.batch_made_whole)
        for group in alike.values():
            windows = [self.parts[d] for d, _ in group]
            places = [w.regions_at(inner[where], epochs[where]) for w, (_, where) in zip(windows, group)]
            if whole and all(w.batch_made_whole for w in windows) and _pads_alike(first, windows[0]):
                # Every item from one genome in one tokenizer's IDs: their
                # padded batch in item order, which the first part's collate
                # of these items hands out as it is.
                merged = [numpy.empty(len(items), dtype=places[0][k].dtype) for k in range(7)]
                sources = numpy.empty(len(items), dtype=numpy.int64)
                for (d, where), place in zip(group, places):
                    sources[where] = d
                    for k in range(7):
                        merged[k][where] = place[k]
                rows = first.padded_rows(merged[:4])
                if all(not w.columns and not w.tracks for w in windows):  # items alike: made in one go
                    items = first.items_of_rows(merged, rows)
                    for item, d in zip(items, sources.tolist()):
                        item["source"] = d
                    return items
                for w, (d, where), place in zip(windows, group, places):
                    for j, item in zip(where.tolist(), w.items_of_rows(place, [rows[j] for j in where.tolist()])):
                        item["source"] = d
                        items[j] = item
                return items
            ids, offsets, weights = encoded(windows[0], places)
            bounds, at = offsets.tolist(), 0
            for w, (d, where), place in zip(windows, group, places):
                for j, item in zip(where.tolist(), w.items_of(place, ids, bounds[at:at + len(where) + 1], weights)):
                    item["source"] = d
                    items[j] = item
                at += len(where)
        return items

    def collate(self, items, **how):
        """The first part's collate (every part pads alike), `how` (packed=)
        passed on."""
        return self.parts[0].collate(items, **how)


def _pads_alike(a, b):
    """Whether two GenomeWindows make their batches alike (genome, tokenizer, specials, ID type)."""
    return (a.genome is b.genome and a.tokenizer is b.tokenizer and a.add_special_tokens == b.add_special_tokens
            and a.dtype == b.dtype)


def _items_of(part, inner, epochs):
    """A part's items at inner indices, each in its epoch where the part takes (epoch, index) pairs."""
    if isinstance(part, MapStyle):
        return part.__getitems__(numpy.stack([epochs, inner], axis=1))
    if hasattr(part, "__getitems__"):
        return part.__getitems__(inner.tolist())
    return [part[j] for j in inner.tolist()]


def _weights(weights, lengths):
    if isinstance(weights, str):
        if weights == "length":
            weights = lengths
        elif weights == "uniform":
            weights = [1] * len(lengths)
        else:
            raise ValueError(f"weights must be 'length', 'uniform' or a list of numbers, not {weights!r}")
    weights = list(weights)
    if len(weights) != len(lengths):
        raise ValueError(f"{len(weights)} weights for {len(lengths)} datasets")
    for w in weights:
        if isinstance(w, bool) or not isinstance(w, numbers.Real) or not w >= 0 or w == float("inf"):
            raise ValueError(f"a weight must be a finite number of 0 or more, not {w!r}")
    if not any(weights):
        raise ValueError("the weights are all zero (or every dataset is empty): nothing to draw from")
    return weights


def _padding(part):
    tokenizer = getattr(part, "tokenizer", None)
    return (getattr(tokenizer, "pad_id", None), getattr(tokenizer, "padding_side", None),
            getattr(part, "max_length", None), getattr(part, "dtype", None))

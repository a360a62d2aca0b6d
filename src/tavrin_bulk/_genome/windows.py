"""Windows of a genome, cut when a data loader asks for them: a map-style
dataset (len, an item, a batch of items) whose items are a window's IDs and
where it lies.

Every random choice (a sampled window, a strand, a shift) is a hash of the
seed, the epoch and the window's index, never a generator's state: an item
is the same in any worker process, in any order, on any thread.
"""


import math

import numpy

from .._tracks.bigwig import STATS, BigWig, track_targets
from .bed import region_columns
from .draws import hashed, hashed_below, sampled_places
from .epoch import SharedEpoch
from .genome import READ_THREADS, Genome, check_region
from .items import MapStyle, item_indices
from .masking import masked

STRANDS = ("+", "-", "both", "random")
# Draws of a window's random choices, each its own stream of the hash.
_SHIFT, _STRAND, _PLACE = 1, 2, 3
# Sampled windows drawn again for their N before the dataset gives up.
MAX_DRAWS = 1000

def tile_starts(length, window, overlap):
    """The starts of tavrin-tokenize --window's windows on a record."""
    step = window - overlap
    count = 1 if length <= window else -(-(length - window) // step) + 1
    return numpy.arange(count, dtype=numpy.int64) * step


class GenomeWindows(MapStyle):
    """Windows of a Genome as a map-style dataset (for torch's DataLoader
    and the like): len, [i], and __getitems__ for a batch in one call.

    An item is a dict: input_ids (a numpy array, the tokenizer's IDs of the
    window's bases), the window's name, start, end (0-based, end excluded)
    and strand, and the regions' other columns.  collate(items) makes the
    padded batch.

    Where the windows come from, exactly one of:
      regions=   a BED file (its 6th column the strand; columns 4 and on
                 carried as strings, named columnN or by columns=, a list
                 of names or a mapping of name to type such as int), or a
                 mapping of columns name, start, end[, strand, ...], or a
                 tuple (names, starts, ends[, strands]); a region past its
                 record's end is an error (clip=True cuts it there);
      window=W, overlap=O   each record tiled as tavrin-tokenize --window tiles it;
      window=W, samples=N   N windows drawn uniformly over the bases: each a
                 start of all records' starts (a record of L >= W bases
                 has L - W + 1 of them), a record shorter than W weighted
                 by its bases, its window the whole record (with tracks,
                 cut to whole bins).
    strand: "+", "-", "both" (each window, then its reverse complement) or
    "random" (a coin per item); default: the regions' own, else "+".
    shift=J: each window moved by a random offset in [-J, J], kept in its
    record.  max_n_fraction=F: tiled and sampled windows with more N than
    F are left out (sampling draws again).  seed and set_epoch(epoch) fix
    every random choice.

    tracks=: a mapping of track name to a BigWig (or a bigWig's path): each
    item gains "targets", a float32 array of shape (tracks, bins), bins the
    window's length // bin_size (a window must be whole bins), bin j the
    track_stat ("mean", "sum", "min", "max", "coverage" or "std") of the
    track over the window's j-th bin_size bases, the bins running backwards
    on the reverse strand as the sequence does; NaN (no data) as `missing`.

    soft_mask_weight=w: each item gains "loss_weights", a float32 array as
    long as input_ids: w for a token whose bases include a lower-case
    (soft-masked, repeat-masked) letter, 1.0 for the others and for the
    special tokens; collate pads it with 0.
    """

    def __init__(self, genome, tokenizer, *, regions=None, columns=None, window=None, overlap=0, samples=None,
                 seed=0, strand=None, shift=0, max_n_fraction=None, add_special_tokens=False, max_length=None,
                 dtype="int32", tracks=None, bin_size=1, track_stat="mean", missing=float("nan"), clip=False,
                 soft_mask_weight=None):
        if not isinstance(genome, Genome):
            genome = Genome(genome)
        self.genome, self.tokenizer = genome, tokenizer
        # Each record's length in file order, as the engine numbers records.
        self._lengths = numpy.array([genome.lengths[name] for name in genome.names], dtype=numpy.int64)
        if (regions is not None) == (window is not None):
            raise ValueError("give the windows by regions= or by window= (with overlap= or samples=), one of them")
        if strand is not None and strand not in STRANDS:
            raise ValueError(f"strand must be one of {', '.join(STRANDS)}, not {strand!r}")
        if int(shift) < 0:
            raise ValueError(f"shift must be 0 or more, not {shift}")
        if max_n_fraction is not None and not 0 <= max_n_fraction <= 1:
            raise ValueError(f"max_n_fraction must be between 0 and 1, not {max_n_fraction}")
        self.seed, self.shift, self._epoch = int(seed), int(shift), SharedEpoch()
        self.max_n_fraction = max_n_fraction
        self.add_special_tokens, self.max_length, self.dtype = bool(add_special_tokens), max_length, dtype
        if soft_mask_weight is not None and (isinstance(soft_mask_weight, bool) or
                                             not isinstance(soft_mask_weight, (int, float)) or
                                             not math.isfinite(soft_mask_weight)):
            raise ValueError(f"soft_mask_weight must be a number or None, not {soft_mask_weight!r}")
        self.soft_mask_weight = None if soft_mask_weight is None else float(soft_mask_weight)
        self.tracks = [(label, track if isinstance(track, BigWig) else BigWig(track))
                       for label, track in (tracks or {}).items()]
        if isinstance(bin_size, bool) or not isinstance(bin_size, int) or bin_size < 1:
            raise ValueError(f"bin_size must be a positive int, not {bin_size!r}")
        if track_stat not in STATS:
            raise ValueError(f"track_stat must be one of {', '.join(STATS)}, not {track_stat!r}")
        if window is not None and int(window) % bin_size:
            raise ValueError(f"window must be whole bins: {window} is not a multiple of bin_size {bin_size}")
        self.bin_size, self.track_stat, self.missing = bin_size, track_stat, float(missing)
        self.samples = None
        self.columns = {}
        self._padded = None  # (batch, its rows) the last __getitems__ made
        self._strands = None  # each window's own strand (regions), else None
        if regions is not None:
            if samples is not None:
                raise ValueError("samples= draws windows of window= bases; regions= takes none")
            names, starts, ends, strands, self.columns = region_columns(regions, genome, columns, clip)
            self._records = numpy.array([genome.record(name) for name in names], dtype=numpy.int64)
            self._starts = numpy.asarray(starts, dtype=numpy.int64).reshape(-1)
            self._ends = numpy.asarray(ends, dtype=numpy.int64).reshape(-1)
            for j in numpy.flatnonzero((self._starts < 0) | (self._starts > self._ends))[:1]:
                check_region(int(self._starts[j]), int(self._ends[j]), f"region {j}: ")
            if strands is not None:
                self._strands = numpy.array([s == "-" for s in strands], dtype=bool)
            windows = len(self._records)
        else:
            window = int(window)
            if window < 1:
                raise ValueError(f"window must be 1 or more, not {window}")
            self.window = window
            if samples is not None:
                if overlap:
                    raise ValueError("overlap= tiles the records; samples= draws windows, with none")
                self.samples = windows = int(samples)
                lengths = self._lengths
                if self.tracks:  # targets need whole bins: a short record's window is cut to them
                    lengths = numpy.where(lengths >= window, lengths, lengths // bin_size * bin_size)
                self._sampled_lengths = lengths
                # A record shorter than the window: as many draws as bases, each its whole record.
                self._choices = numpy.where(lengths >= window, lengths - window + 1, lengths)
                self._cumulative = numpy.cumsum(self._choices)
                if windows and (not len(lengths) or self._cumulative[-1] == 0):
                    raise ValueError(f"{genome.path} has no bases to draw windows from")
            else:
                overlap = int(overlap)
                if not 0 <= overlap < window:
                    raise ValueError(f"overlap must be at least 0 and less than window ({window}), not {overlap}")
                self._tile(window, overlap)
                windows = len(self._records)
        # The regions' own strands unless a strand is asked for.
        self._own_strands = strand is None and self._strands is not None
        self.strand = strand if strand is not None else "+"
        self._both = self.strand == "both"
        self._windows = windows

    def _tile(self, window, overlap):
        records, starts = [], []
        for j, name in enumerate(self.genome.names):
            tile = tile_starts(self.genome.lengths[name], window, overlap)
            records.append(numpy.full(len(tile), j, dtype=numpy.int64))
            starts.append(tile)
        self._records = numpy.concatenate(records) if records else numpy.zeros(0, dtype=numpy.int64)
        self._starts = numpy.concatenate(starts) if starts else numpy.zeros(0, dtype=numpy.int64)
        lengths = self._lengths
        self._ends = numpy.minimum(self._starts + window, lengths[self._records] if len(lengths) else self._starts)
        if self.max_n_fraction is not None:
            keep = self._n_fraction_ok(self._records, self._starts, self._ends)
            self._records, self._starts, self._ends = self._records[keep], self._starts[keep], self._ends[keep]

    # Windows whose N are checked in one read of the genome, at most.
    N_CHECKED = 4096

    def _n_fraction_ok(self, records, starts, ends):
        """Whether each window has at most max_n_fraction N (either case)."""
        ok = numpy.empty(len(records), dtype=bool)
        for at in range(0, len(records), self.N_CHECKED):
            part = slice(at, at + self.N_CHECKED)
            bases = self.genome.fetch_regions(records[part], starts[part], ends[part])
            ok[part] = [(b.count(b"N") + b.count(b"n")) <= self.max_n_fraction * len(b) for b in bases]
        return ok

    def set_epoch(self, epoch):
        """The epoch whose random windows, strands and shifts the items are,
        in this dataset and in every copy of it in worker processes."""
        self._epoch.set(epoch)

    @property
    def epoch(self):
        return self._epoch.get()

    def __len__(self):
        return self._windows * (2 if self._both else 1)

    def __repr__(self):
        how = (f"{self.samples} sampled windows of {self.window}" if self.samples is not None
               else f"{self._windows} windows")
        strand = "the regions' own strands" if self._own_strands else f"strand {self.strand}"
        return f"<GenomeWindows {how} of {self.genome.path}, {strand}, {len(self)} items>"

    def _places(self, windows, epochs):
        """(records, starts, ends) of window indices in their epochs, before any shift."""
        if self.samples is None:
            return self._records[windows], self._starts[windows], self._ends[windows]
        def drawn(windows, epochs, draw):
            return sampled_places(self.seed, epochs, windows, _PLACE + 4 * draw, self._cumulative,
                                  self._sampled_lengths, self.window)

        if self.max_n_fraction is None:
            return drawn(windows, epochs, 0)
        records = numpy.empty(len(windows), dtype=numpy.int64)
        starts = numpy.empty(len(windows), dtype=numpy.int64)
        ends = numpy.empty(len(windows), dtype=numpy.int64)
        todo = numpy.arange(len(windows))
        for draw in range(MAX_DRAWS):
            if not len(todo):
                break
            records[todo], starts[todo], ends[todo] = drawn(windows[todo], epochs[todo], draw)
            ok = self._n_fraction_ok(records[todo], starts[todo], ends[todo])
            todo = todo[~ok]
        else:
            if len(todo):
                raise ValueError(f"no window of {self.window} with at most {self.max_n_fraction} N found in "
                                 f"{MAX_DRAWS} draws")
        return records, starts, ends

    def regions(self, indices):
        """(records, starts, ends, minus, windows, indices, epochs) of items
        (indices, or (epoch, index) pairs), every random choice made."""
        return self.regions_at(*item_indices(indices, len(self), self.epoch))

    def regions_at(self, indices, epochs):
        """regions() of checked indices, each in its epoch (int64 arrays)."""
        windows = indices // 2 if self._both else indices
        records, starts, ends = self._places(windows, epochs)
        if self.shift:
            lengths = self._lengths
            size = ends - starts
            moved = starts + hashed_below(self.seed, epochs, windows, _SHIFT, 2 * self.shift + 1) - self.shift
            starts = numpy.clip(moved, 0, numpy.maximum(lengths[records] - size, 0))
            ends = starts + size
        if self._both:
            minus = (indices % 2).astype(bool)
        elif self.strand == "random":
            minus = (hashed(self.seed, epochs, windows, _STRAND) >> numpy.uint64(63)).astype(bool)
        elif self._own_strands:
            minus = self._strands[windows]
        else:
            minus = numpy.full(len(indices), self.strand == "-")
        return records, starts, ends, minus, windows, indices, epochs

    def __getitems__(self, indices):
        places = self.regions(indices)
        if self.batch_made_whole:
            return self.items_of_rows(places, self.padded_rows(places))
        ids, offsets, weights = encoded(self, [places])
        return self.items_of(places, ids, offsets.tolist(), weights)

    @property
    def batch_made_whole(self):
        """Whether a batch's items come from its padded batch, which collate
        of those very items then hands out (no cut to max_length, no
        weights to lay out)."""
        return self.max_length is None and self.soft_mask_weight is None

    def padded_rows(self, places):
        """Each region's row of tokens in the padded batch of them all,
        which collate of the items holding those rows hands out once: no
        second pass over the IDs (which took as long as making them)."""
        records, starts, ends, minus = places[:4]
        batch = self.tokenizer.encode_regions(self.genome, records, starts, ends, minus,
                                              add_special_tokens=self.add_special_tokens, dtype=self.dtype,
                                              return_length=True)
        ids, lengths = batch["input_ids"], batch.pop("length").tolist()
        width = ids.shape[1]
        if self.tokenizer.padding_side == "left":
            rows = [ids[j, width - n:] for j, n in enumerate(lengths)]
        else:
            rows = [ids[j, :n] for j, n in enumerate(lengths)]
        self._padded = (batch, rows)
        return rows

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_padded"] = None  # a batch on its way to collate stays where it is
        return state

    def items_of(self, places, ids, bounds, weights=None):
        """The items of regions (as regions() gives them) whose IDs are
        ids[bounds[j]:bounds[j + 1]] (bounds a list), and their loss
        weights the same slices of `weights`."""
        rows = [ids[bounds[j]:bounds[j + 1]] for j in range(len(bounds) - 1)]
        return self.items_of_rows(places, rows, None if weights is None else
                                  [weights[bounds[j]:bounds[j + 1]] for j in range(len(bounds) - 1)])

    def items_of_rows(self, places, rows, weight_rows=None):
        """The items of regions (as regions() gives them) whose IDs are
        `rows` (and their loss weights `weight_rows`)."""
        records, starts, ends, minus, windows, indices, epochs = places
        all_names = self.genome.names
        names = [all_names[record] for record in records.tolist()]
        strands = ["-" if on_minus else "+" for on_minus in minus.tolist()]
        # Built key by key, a list at a time: a batch's items are most of
        # what a batch costs beside its IDs.
        items = [{"input_ids": row, "name": name, "start": start, "end": end, "strand": strand, "index": index,
                  "epoch": epoch}
                 for row, name, start, end, strand, index, epoch in zip(
                     rows, names, starts.tolist(), ends.tolist(), strands, indices.tolist(), epochs.tolist())]
        extra = []
        if weight_rows is not None:
            extra.append(("loss_weights", weight_rows))
        if self.columns:
            at = windows.tolist()
            extra += [(key, [values[w] for w in at]) for key, values in self.columns.items()]
        if self.tracks:
            extra.append(("targets", self._targets(names, starts, ends, minus)))
        for key, values in extra:
            for item, value in zip(items, values):
                item[key] = value
        return items

    def _targets(self, names, starts, ends, minus):
        bad = numpy.flatnonzero((ends - starts) % self.bin_size)
        if len(bad):
            j = int(bad[0])
            raise ValueError(f"the window {names[j]}:{starts[j]}-{ends[j]} is not whole bins of {self.bin_size} bases "
                             f"({ends[j] - starts[j]} bases)")
        return track_targets(self.tracks, names, starts.tolist(), ends.tolist(), minus.astype(numpy.uint8).tolist(),
                             self.bin_size, self.track_stat, self.missing, READ_THREADS)

    def collate(self, items, packed=False, mlm_probability=None, return_tensors="np"):
        """A list of items as one batch: input_ids and attention_mask padded
        on the tokenizer's side (to the longest item, or to max_length), or
        with packed, the items' IDs end to end in one row as the tokenizer's
        pack() gives them; targets stacked (items, tracks, bins) and filled
        out with `missing`, the other keys as lists.  mlm_probability: a
        masked language model's batch (masked() says how), each item's
        masks drawn from the seed and its epoch and index.  return_tensors
        "pt": torch tensors, which cross a data loader's pipes in shared
        memory."""
        rows = [item["input_ids"] for item in items]
        made, self._padded = self._padded, None
        if made is not None and not packed and len(rows) == len(made[1]) and all(
                a is b for a, b in zip(rows, made[1])):
            # The items __getitems__ just made, unchanged and in order: their
            # batch is made already.  Handed out once (a caller may change it).
            batch = dict(made[0])
        elif packed:
            if mlm_probability is not None:
                raise ValueError("a packed batch is for causal models: give packed= or mlm_probability=, not both")
            batch = self.tokenizer.pack(rows, max_length=self.max_length, dtype=self.dtype)
        else:
            batch = self.tokenizer.pad(rows, max_length=self.max_length, dtype=self.dtype)
        if mlm_probability is not None:
            batch["input_ids"], batch["labels"] = masked(
                batch["input_ids"], batch["attention_mask"], self.tokenizer, self.seed,
                [item["epoch"] for item in items], [item["index"] for item in items], mlm_probability)
        for key in items[0] if items else ():
            if key == "targets":
                batch[key] = stacked([item[key] for item in items], self.missing)
            elif key == "loss_weights":
                batch[key] = weights_like(batch, [item[key] for item in items], self.tokenizer, packed,
                                          self.max_length)
            elif key != "input_ids":
                batch[key] = [item[key] for item in items]
        return self.tokenizer.tensors(batch) if return_tensors == "pt" else batch


def encoded(windows, places):
    """(ids, offsets, loss weights or None) of the regions of many places
    (as regions() gives them) in one engine call, with the tokenizer,
    genome and settings of `windows`."""
    records, starts, ends, minus = (numpy.concatenate([p[k] for p in places]) for k in range(4))
    out = windows.tokenizer.encode_regions_flat(windows.genome, records, starts, ends, minus,
                                                add_special_tokens=windows.add_special_tokens, dtype=windows.dtype,
                                                soft_mask_weight=windows.soft_mask_weight)
    return out if len(out) == 3 else (*out, None)


def weights_like(batch, rows, tokenizer, packed, max_length):
    """Items' loss weights laid out as the batch's input_ids: each row cut
    to the width (max_length) and padded with 0 on the tokenizer's side, or
    end to end as pack() lays the IDs out."""
    if packed:
        cut = [row if max_length is None else row[:max_length] for row in rows]
        return numpy.concatenate([row for row in cut if len(row)])[None].astype(numpy.float32, copy=False)
    width = batch["input_ids"].shape[1]
    out = numpy.zeros((len(rows), width), dtype=numpy.float32)
    left = tokenizer.padding_side == "left"
    for j, row in enumerate(rows):
        row = row[:width]
        if left:
            out[j, width - len(row):] = row
        else:
            out[j, :len(row)] = row
    return out


def stacked(targets, missing):
    """Items' targets (tracks x bins each) as one float32 array (items,
    tracks, bins), the shorter ones filled out with `missing`."""
    width = max(t.shape[1] for t in targets)
    out = numpy.full((len(targets), targets[0].shape[0], width), missing, dtype=numpy.float32)
    for j, t in enumerate(targets):
        out[j, :, :t.shape[1]] = t
    return out

"""Variants as windows of a genome, for scoring them with a DNA language
model (the likelihood of the alternative against the reference): for each
variant, the reference window and the same window with the alternative
allele put in, on one strand or both, as a map-style dataset.

The rule, for a variant at 0-based p with REF of length r and ALT a, in a
record of length L >= W: the window starts at s = min(max(p - W // 2, 0),
L - W); the reference window is the genome's [s, s + W); the alternative
window is [s, p), then ALT, then the bases from p + r on, cut (or extended)
on the right to exactly W bases (extended past the record's end, it stays
short).  On "-" both are reverse-complemented.  A record shorter than W gives
s = 0 and windows of the record's length (L in place of W).
"""

import numpy

from .._tracks.variants import Variants
from .genome import Genome
from .items import MapStyle, item_indices

STRANDS = ("+", "-", "both")
MISMATCHES = ("error", "skip", "keep")


class VariantWindows(MapStyle):
    """The variants of a Variants (or a VCF's path) as windows of a Genome:
    len, [i], __getitems__ and collate, one item per variant (per variant
    and strand with strand="both", the + item first), pickled whole into a
    data loader's workers.

    An item: ref_ids and alt_ids (numpy arrays, the tokenizer's IDs of the
    two windows), name, position, ref, alt, id, strand, start (the window's
    start s), offset (where REF's span starts in the item's reference
    window: p - s on "+", n - (p - s) - r on "-", n that window's length)
    and ref_matches.

    mismatch: a REF that differs from the genome there (case ignored) is an
    error naming the first such variant and how many there are ("error"),
    is left out and counted in `skipped` ("skip"), or is kept with
    ref_matches False ("keep").  A name the genome lacks is an error unless
    mismatch="skip"; a variant past its record's end is one in every mode
    but "skip".
    """

    def __init__(self, genome, tokenizer, variants, *, window, strand="+", mismatch="error",
                 add_special_tokens=False, max_length=None, dtype="int32"):
        if not isinstance(genome, Genome):
            genome = Genome(genome)
        if not isinstance(variants, Variants):
            variants = Variants(variants)
        if isinstance(window, bool) or not isinstance(window, int) or window < 1:
            raise ValueError(f"window must be an int of 1 or more, not {window!r}")
        if strand not in STRANDS:
            raise ValueError(f"strand must be one of {', '.join(STRANDS)}, not {strand!r}")
        if mismatch not in MISMATCHES:
            raise ValueError(f"mismatch must be one of {', '.join(MISMATCHES)}, not {mismatch!r}")
        self.genome, self.tokenizer, self.window, self.strand, self.mismatch = genome, tokenizer, window, strand, mismatch
        self.add_special_tokens, self.max_length, self.dtype = bool(add_special_tokens), max_length, dtype
        self.path = variants.path
        records = numpy.array([genome.record(name) if name in genome else -1 for name in variants.chromosomes] or [-1],
                              dtype=numpy.int64)
        place = {name: j for j, name in enumerate(variants.chromosomes)}
        records = records[numpy.fromiter((place[name] for name in variants.names), dtype=numpy.int64,
                                         count=len(variants))]
        positions = numpy.asarray(variants.positions, dtype=numpy.int64)
        ref_lengths = numpy.fromiter(map(len, variants.refs), dtype=numpy.int64, count=len(variants))
        lengths = numpy.array([genome.lengths[name] for name in genome.names], dtype=numpy.int64)
        keep = numpy.ones(len(variants), dtype=bool)
        absent = numpy.flatnonzero(records < 0)
        if len(absent) and mismatch != "skip":
            j = int(absent[0])
            raise KeyError(f"{self.path}: variant {j} ({self._named(variants, j)}): {variants.names[j]!r} is not a "
                           f"record of {genome.path}")
        keep[absent] = False
        record_lengths = numpy.where(records >= 0, lengths[numpy.maximum(records, 0)], 0)
        past = numpy.flatnonzero(keep & (positions >= record_lengths))
        if len(past) and mismatch != "skip":
            j = int(past[0])
            raise ValueError(f"{self.path}: variant {j} ({self._named(variants, j)}) lies past the end of "
                             f"{variants.names[j]} ({int(record_lengths[j])} bases)")
        keep[past] = False
        at = numpy.flatnonzero(keep)
        found = genome.fetch_regions(records[at], positions[at], positions[at] + ref_lengths[at]) if len(at) else []
        matches = numpy.ones(len(variants), dtype=bool)
        matches[at] = [bases.upper() == variants.refs[j].upper().encode() for j, bases in zip(at.tolist(), found)]
        wrong = numpy.flatnonzero(keep & ~matches)
        if len(wrong) and mismatch == "error":
            j = int(wrong[0])
            there = found[int(numpy.searchsorted(at, j))].decode(errors="replace")
            raise ValueError(f"{self.path}: variant {j} ({self._named(variants, j)}) has REF {variants.refs[j]} where "
                             f"{genome.path} has {there}; {len(wrong)} variant{'s' if len(wrong) > 1 else ''} "
                             "differ so (mismatch='skip' leaves them out, 'keep' keeps them)")
        if mismatch == "skip":
            keep &= matches
        at = numpy.flatnonzero(keep)
        self.skipped = variants.skipped + (len(variants) - len(at))
        self._records, self._positions, self._ref_lengths = records[at], positions[at], ref_lengths[at]
        self._matches = matches[at]
        pick = at.tolist()
        self._names = [variants.names[j] for j in pick]
        self._refs = [variants.refs[j] for j in pick]
        self._alts = [variants.alts[j] for j in pick]
        self._alt_bytes = [alt.encode() for alt in self._alts]
        self._ids = [variants.ids[j] for j in pick]
        # Each window: its start and length by the rule.
        length = lengths[self._records] if len(at) else numpy.zeros(0, dtype=numpy.int64)
        self._sizes = numpy.minimum(length, window)
        self._starts = numpy.where(length >= window,
                                   numpy.minimum(numpy.maximum(self._positions - window // 2, 0), length - window), 0)

    @staticmethod
    def _named(variants, j):
        return f"{variants.names[j]}:{int(variants.positions[j]) + 1} {variants.refs[j]}>{variants.alts[j]}"

    def __len__(self):
        return len(self._positions) * (2 if self.strand == "both" else 1)

    def __repr__(self):
        return (f"<VariantWindows of {len(self._positions)} variants of {self.path} in windows of {self.window} of "
                f"{self.genome.path}, strand {self.strand}, {len(self)} items, {self.skipped} left out>")

    def __getitems__(self, indices):
        indices, _ = item_indices(indices, len(self), 0)  # the same items in every epoch
        both = self.strand == "both"
        variants = indices // 2 if both else indices
        minus = (indices % 2).astype(bool) if both else numpy.full(len(indices), self.strand == "-")
        records, starts, sizes = self._records[variants], self._starts[variants], self._sizes[variants]
        positions, ref_lengths = self._positions[variants], self._ref_lengths[variants]
        ends = starts + sizes
        options = {"add_special_tokens": self.add_special_tokens, "dtype": self.dtype}
        ref_ids, ref_offsets = self.tokenizer.encode_regions_flat(self.genome, records, starts, ends, minus, **options)
        picked = variants.tolist()
        alt_ids, alt_offsets = self.tokenizer.encode_edited_flat(self.genome, records, starts, ends, positions,
                                                                 ref_lengths, [self._alt_bytes[j] for j in picked],
                                                                 minus, **options)
        offsets = numpy.where(minus, sizes - (positions - starts) - ref_lengths, positions - starts).tolist()
        ref_at, alt_at = ref_offsets.tolist(), alt_offsets.tolist()
        columns = zip(picked, positions.tolist(), starts.tolist(), offsets, minus.tolist(),
                      self._matches[variants].tolist())
        return [{"ref_ids": ref_ids[ref_at[k]:ref_at[k + 1]], "alt_ids": alt_ids[alt_at[k]:alt_at[k + 1]],
                 "name": self._names[j], "position": position, "ref": self._refs[j], "alt": self._alts[j],
                 "id": self._ids[j], "strand": "-" if on_minus else "+", "start": start, "offset": offset,
                 "ref_matches": matches}
                for k, (j, position, start, offset, on_minus, matches) in enumerate(columns)]

    def collate(self, items, packed=False, return_tensors="np"):
        """A list of items as one batch: ref_ids and alt_ids each padded as
        input_ids is (ref_input_ids, ref_attention_mask, alt_input_ids,
        alt_attention_mask), or with packed, each packed as the tokenizer's
        pack() packs them (ref_input_ids, ref_position_ids, ref_cu_seq_lens_q,
        ...); the other keys as lists.  return_tensors "pt": torch tensors."""
        batch = {}
        for which in ("ref", "alt"):
            rows = [item[f"{which}_ids"] for item in items]
            if packed:
                made = self.tokenizer.pack(rows, max_length=self.max_length, dtype=self.dtype)
            else:
                made = self.tokenizer.pad(rows, max_length=self.max_length, dtype=self.dtype)
            batch.update({f"{which}_{key}": value for key, value in made.items()})
        for key in items[0] if items else ():
            if key not in ("ref_ids", "alt_ids"):
                batch[key] = [item[key] for item in items]
        return self.tokenizer.tensors(batch) if return_tensors == "pt" else batch

"""A bigWig file read at random: its values and exact statistics over any
region, as pyBigWig gives them, read by the engine with the interpreter lock
released.

Any number of them may be open at once: a file's descriptor is opened when a
read needs it, among a bounded number the whole process shares, and the
index nodes and inflated blocks read are kept in a cache they all share.
"""

import os

from .. import _engine
from .._files.input import engine_faults

STATS = _engine.STATS


class BigWig:
    """A bigWig file: `names` (its chromosomes, in its order) and `lengths`
    (name to length), `values(name, start, end)` and `stats(name, start,
    end, bins=1, stat="mean")`.  One serves many threads, and it pickles by
    its path into a data loader's workers."""

    def __init__(self, path):
        self.path = os.fspath(path)
        with engine_faults():
            self._file = _engine.BigWigFile(self.path)
        chroms = self._file.chroms()
        self.names = [name for name, _ in chroms]
        self.lengths = dict(chroms)
        self._chrom = {name: j for j, name in enumerate(self.names)}

    def __reduce__(self):
        return BigWig, (self.path,)

    def __repr__(self):
        return f"<BigWig {self.path!r}: {len(self.names)} chromosomes>"

    def __contains__(self, name):
        return name in self._chrom

    def chrom(self, name):
        """The chromosome's place in the file (KeyError for a name it lacks)."""
        try:
            return self._chrom[name]
        except (KeyError, TypeError):
            raise KeyError(f"{name!r} is not a chromosome of {self.path}") from None

    def _region(self, name, start, end):
        chrom = self.chrom(name)
        length = self.lengths[name]
        start, end = int(start), int(end)
        if not 0 <= start < end <= length:
            raise ValueError(f"{start}-{end} is not a region of {name} (0 to {length}) in {self.path}")
        return chrom, start, end

    def values(self, name, start, end):
        """A float32 array of end - start values, NaN where the file has no data."""
        with engine_faults():
            return self._file.values(*self._region(name, start, end))

    def stats(self, name, start, end, bins=1, stat="mean"):
        """A float32 array of `bins` values, each the statistic (mean, sum,
        min, max, coverage or std) over its bin of the full-resolution data,
        bin i from start + (end - start) * i // bins; NaN for a bin without
        data."""
        if stat not in STATS:
            raise ValueError(f"stat must be one of {', '.join(STATS)}, not {stat!r}")
        if isinstance(bins, bool) or not isinstance(bins, int) or bins < 1:
            raise ValueError(f"bins must be a positive int, not {bins!r}")
        with engine_faults():
            return self._file.stats(*self._region(name, start, end), bins, stat)


def track_targets(tracks, names, starts, ends, minus, bin_size, stat, missing, threads):
    """The targets of windows over tracks (a list of (label, BigWig)): one
    float32 array a window, tracks x bins of bin_size, backwards on the minus
    strand, NaN as `missing`.  KeyError naming the track for a chromosome it
    lacks."""
    chroms = []
    for label, track in tracks:
        place = track._chrom
        try:
            chroms.append([place[name] for name in names])
        except KeyError as e:
            raise KeyError(f"{e.args[0]!r} is not a chromosome of the track {label!r} ({track.path})") from None
    with engine_faults():
        flat = _engine.track_bins([track._file for _, track in tracks], chroms, starts, ends, minus, bin_size, stat,
                                  missing, threads)
    out, at = [], 0
    for start, end in zip(starts, ends):
        size = len(tracks) * ((end - start) // bin_size)
        out.append(flat[at:at + size].reshape(len(tracks), -1))
        at += size
    return out

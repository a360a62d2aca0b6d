"""The one source of randomness of the genome datasets and their sampler: a
hash of the seed, the epoch, an index and which draw it is, never a
generator's state, so that a draw is the same in any process, in any order,
on any thread."""

import numpy

from .. import _engine

MASK = (1 << 64) - 1


def signed64(value):
    """An int as the signed 64 bits that hold it mod 2**64 (as the draws take it)."""
    return ((int(value) + (1 << 63)) & MASK) - (1 << 63)


def _drawn_args(seed, epoch, index, draw):
    # The engine takes epochs and indices as int64 (each mod 2**64).
    if not isinstance(epoch, numpy.ndarray):
        epoch = numpy.array([signed64(epoch)], dtype=numpy.int64)
    return int(seed) & MASK, epoch, index, int(draw) & MASK


def hashed(seed, epoch, index, draw):
    """A uint64 per index: splitmix64 rounds over (index, seed, epoch, draw),
    each taken mod 2**64 (the engine's `drawn`); epoch an int or an array
    with one epoch an index."""
    return _engine.drawn(*_drawn_args(seed, epoch, index, draw))


def hashed_fraction(seed, epoch, index, draw):
    """The same draws as float64 fractions in [0, 1): their top 53 bits."""
    return (hashed(seed, epoch, index, draw) >> numpy.uint64(11)).astype(numpy.float64) * 2.0**-53


def hashed_below(seed, epoch, index, draw, n):
    """The same draws as integers in [0, n) (n an int or an int64 array of
    one bound an index, each 1 or more): the top 53 bits as a fraction of
    one, times n."""
    return _engine.drawn_below(*_drawn_args(seed, epoch, index, draw), numpy.asarray(n, dtype=numpy.int64).reshape(-1))


def sampled_places(seed, epochs, windows, draw, cumulative, lengths, window):
    """(records, starts, ends) of windows, each a start drawn uniformly of
    all records' starts (record k holding cumulative[k] - cumulative[k - 1]
    of them), the window cut at its record's end; a record shorter than the
    window is whole whichever of its draws it is."""
    seed, epochs, windows, draw = _drawn_args(seed, epochs, windows, draw)
    return _engine.sampled_places(seed, epochs, windows, draw, cumulative, lengths, window)


def permuted(positions, length, seed, epoch, draw):
    """Where positions (an int64 array in [0, length)) go in the epoch's
    permutation of range(length): a keyed bijection (four Feistel rounds on
    the smallest even number of bits that holds length, walked again where
    it lands past the end), so that no array of `length` entries is made."""
    bits = max(2, (int(length) - 1).bit_length())
    bits += bits & 1
    half, mask = numpy.uint64(bits // 2), numpy.uint64((1 << (bits // 2)) - 1)
    keys = hashed(seed, epoch, numpy.arange(4), draw)

    def rounds(v):
        left, right = v >> half, v & mask
        for key in keys:
            mixed = (right ^ key) * numpy.uint64(0xBF58476D1CE4E5B9)
            mixed = (mixed ^ (mixed >> numpy.uint64(31))) * numpy.uint64(0x94D049BB133111EB)
            left, right = right, left ^ ((mixed >> numpy.uint64(29)) & mask)
        return (left << half) | right

    x = rounds(numpy.asarray(positions, dtype=numpy.uint64))
    end = numpy.uint64(length)
    # A cycle of the bijection on the larger domain leads back into range.
    past = numpy.flatnonzero(x >= end)
    while len(past):
        x[past] = again = rounds(x[past])
        past = past[again >= end]
    return x.astype(numpy.int64)

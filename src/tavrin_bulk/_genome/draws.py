"""The one source of randomness of the genome datasets and their sampler: a
hash of the seed, the epoch, an index and which draw it is, never a
generator's state, so that a draw is the same in any process, in any order,
on any thread."""

import numpy

_MASK = (1 << 64) - 1


def _splitmix(x):
    x = x + numpy.uint64(0x9E3779B97F4A7C15)
    x = (x ^ (x >> numpy.uint64(30))) * numpy.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> numpy.uint64(27))) * numpy.uint64(0x94D049BB133111EB)
    return x ^ (x >> numpy.uint64(31))


def _mixed(value, odd):
    """value * odd mod 2**64: an int, or an int64 array (one value an index)."""
    if isinstance(value, numpy.ndarray):
        return value.astype(numpy.uint64) * numpy.uint64(odd)  # arrays wrap silently
    return numpy.uint64((int(value) * odd) & _MASK)


def hashed(seed, epoch, index, draw):
    """A uint64 per index: splitmix64 rounds over (index, seed, epoch, draw);
    epoch an int or an array with one epoch an index."""
    x = numpy.asarray(index, dtype=numpy.uint64).reshape(-1)
    for value, odd in ((seed, 0x9E3779B97F4A7C15), (epoch, 0xD1B54A32D192ED03), (draw, 0x8CB92BA72F3D8DD7)):
        x = _splitmix(x ^ _mixed(value, odd))
    return x


def below(x, n):
    """Integers in [0, n) from uint64 hashes (n an int or an int64 array)."""
    return numpy.minimum(((x >> numpy.uint64(11)).astype(numpy.float64) * 2.0**-53 * n).astype(numpy.int64),
                         numpy.asarray(n, dtype=numpy.int64) - 1)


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

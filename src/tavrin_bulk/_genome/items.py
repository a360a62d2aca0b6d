"""What the map-style datasets of genomes do alike: an item by its index, a
slice or an (epoch, index) pair, through the batch call, and a batch's
indices checked."""

import numpy


class MapStyle:
    """`[i]` (negative from the end), `[a:b:c]` and `[epoch, i]` through
    `__getitems__`."""

    def __getitem__(self, index):
        if isinstance(index, slice):
            return self.__getitems__(range(*index.indices(len(self))))
        if isinstance(index, tuple):
            return self.__getitems__([index])[0]
        index = int(index)
        if index < 0:
            index += len(self)
        return self.__getitems__([index])[0]


def item_indices(indices, length, epoch):
    """(indices, epochs), two int64 arrays, of a batch of indices (each in
    the dataset's epoch, `epoch`) or of (epoch, index) pairs, as
    WindowSampler yields them; IndexError naming the first index outside
    [0, length)."""
    given = numpy.asarray(indices, dtype=numpy.int64)
    if given.ndim == 2 and given.shape[1] == 2:
        epochs, indices = given[:, 0].copy(), given[:, 1].copy()
    elif given.ndim <= 1:
        indices = given.reshape(-1)
        epochs = numpy.full(len(indices), epoch, dtype=numpy.int64)
    else:
        raise TypeError(f"a batch is indices or (epoch, index) pairs, not an array of shape {given.shape}")
    if len(indices) and (indices.min() < 0 or indices.max() >= length):
        raise IndexError(f"item {int(indices[(indices < 0) | (indices >= length)][0])} of {length}")
    return indices, epochs

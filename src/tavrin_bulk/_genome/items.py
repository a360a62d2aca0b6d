"""What the map-style datasets of genomes do alike: an item by its index or
a slice, through the batch call, and a batch's indices checked."""

import numpy


class MapStyle:
    """`[i]` (negative from the end) and `[a:b:c]` through `__getitems__`."""

    def __getitem__(self, index):
        if isinstance(index, slice):
            return self.__getitems__(range(*index.indices(len(self))))
        index = int(index)
        if index < 0:
            index += len(self)
        return self.__getitems__([index])[0]


def item_indices(indices, length):
    """The indices as an int64 array; IndexError naming the first outside [0, length)."""
    indices = numpy.asarray(indices, dtype=numpy.int64).reshape(-1)
    if len(indices) and (indices.min() < 0 or indices.max() >= length):
        raise IndexError(f"item {int(indices[(indices < 0) | (indices >= length)][0])} of {length}")
    return indices

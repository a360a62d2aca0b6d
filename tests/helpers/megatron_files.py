"""A plain reader of Megatron's indexed dataset (PREFIX.idx and PREFIX.bin),
written from the format's description and nothing else: header, version,
type code, the counts, then sizes, pointers and document bounds."""

import struct

import numpy as np

TYPES = {4: np.int32, 8: np.uint16}


def read(prefix):
    """(dtype, sequences as lists, document bounds) of the dataset at prefix."""
    with open(f"{prefix}.idx", "rb") as f:
        idx = f.read()
    assert idx[:9] == b"MMIDIDX\x00\x00"
    version, code = struct.unpack_from("<QB", idx, 9)
    assert version == 1
    count, documents = struct.unpack_from("<QQ", idx, 18)
    at = 34
    sizes = struct.unpack_from(f"<{count}i", idx, at)
    at += 4 * count
    pointers = struct.unpack_from(f"<{count}q", idx, at)
    at += 8 * count
    bounds = list(struct.unpack_from(f"<{documents}q", idx, at))
    assert at + 8 * documents == len(idx)
    dtype = np.dtype(TYPES[code])
    with open(f"{prefix}.bin", "rb") as f:
        data = f.read()
    sequences = []
    for size, pointer in zip(sizes, pointers):
        sequences.append(np.frombuffer(data, dtype.newbyteorder("<"), size, pointer).tolist())
    expected = np.concatenate([[0], np.cumsum(np.asarray(sizes, np.int64) * dtype.itemsize)[:-1]]) if count else []
    assert list(pointers) == list(expected)
    return dtype, sequences, bounds


def bounds_of(records_of_rows):
    """Megatron's document bounds for rows whose records are these (one a
    row, in order): 0, then where each run of rows of one record ends."""
    bounds = [0]
    for j in range(1, len(records_of_rows)):
        if records_of_rows[j] != records_of_rows[j - 1]:
            bounds.append(j)
    if records_of_rows:
        bounds.append(len(records_of_rows))
    return bounds

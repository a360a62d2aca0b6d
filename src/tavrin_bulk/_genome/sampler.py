"""A sampler of a map-style dataset for data loaders on many ranks, with
runs that resume: each epoch a keyed permutation of the dataset's indices
(no array of its length), dealt to ranks as torch's DistributedSampler
deals them, yielding (epoch, index) pairs that the genome datasets take as
they are, so that a worker's copy of a dataset never needs its epoch set."""

import itertools
import operator

import numpy

from .draws import permuted

# The permutation's draw, apart from the datasets' own.
_ORDER = 5
# Indices made at a time: their arrays stay well under a MiB.
_CHUNK = 4096


class WindowSampler:
    """Indices of `dataset` for `DataLoader(sampler=...)`: (epoch, index)
    pairs.  With shuffle, each epoch is a permutation of range(len(dataset))
    drawn from the seed and the epoch (set_epoch); rank r of world_size
    takes positions r, r + world_size, ... of it.  Without drop_last the
    epoch is filled out to a multiple of world_size by repeating its start;
    with it, the end that does not fill a round is left out.  state_dict()
    after k indices, given to load_state_dict() of a new sampler, makes it
    yield what this one yields from its k-th on."""

    def __init__(self, dataset, shuffle=True, seed=0, rank=0, world_size=1, drop_last=False):
        world_size, rank = _count(world_size, "world_size"), _count(rank, "rank")
        if world_size < 1:
            raise ValueError(f"world_size must be 1 or more, not {world_size}")
        if rank >= world_size:
            raise ValueError(f"rank must be in [0, {world_size}), not {rank}")
        self.length = len(dataset)
        self.shuffle, self.seed, self.drop_last = bool(shuffle), _count(seed, "seed", signed=True), bool(drop_last)
        self.rank, self.world_size = rank, world_size
        self.epoch, self._resume = 0, 0
        self._at = (0, 0, iter(()))  # (position of the chunk being yielded, its length, what is left of it)
        if self.drop_last and self.length % world_size:
            self.num_samples = self.length // world_size
        else:
            self.num_samples = -(-self.length // world_size)

    def __len__(self):
        return self.num_samples

    def __repr__(self):
        order = f"shuffled by seed {self.seed}" if self.shuffle else "in order"
        return (f"<WindowSampler of {self.length} items {order}, epoch {self.epoch}, rank {self.rank} of "
                f"{self.world_size}, {self.num_samples} a rank>")

    def set_epoch(self, epoch):
        """The epoch whose permutation the next pass yields, from its start."""
        self.epoch, self._resume, self._at = _count(epoch, "epoch", signed=True), 0, (0, 0, iter(()))

    def indices(self, start=0, stop=None):
        """This rank's dataset indices of the epoch from position start to
        stop (an int64 array)."""
        stop = self.num_samples if stop is None else min(stop, self.num_samples)
        places = numpy.arange(start, max(stop, start), dtype=numpy.int64) * self.world_size + self.rank
        places %= max(self.length, 1)  # the filling out repeats the epoch's start
        if not self.shuffle:
            return places
        return permuted(places, self.length, self.seed, self.epoch, _ORDER)

    def __iter__(self):
        start, self._resume = self._resume, 0
        epoch = self.epoch
        self._at = (start, 0, iter(()))
        for at in range(start, self.num_samples, _CHUNK):
            left = iter(self.indices(at, at + _CHUNK).tolist())
            self._at = (at, operator.length_hint(left), left)
            # Passed on without a line of Python an index; where the pass
            # stands is read from what is left of the chunk.
            yield from zip(itertools.repeat(epoch), left)

    def _yielded(self):
        at, length, left = self._at
        return at + length - operator.length_hint(left)

    def state_dict(self):
        """Where the sampler stands: a small dict of ints."""
        return {"epoch": self.epoch, "yielded": self._yielded(), "length": self.length, "seed": self.seed,
                "rank": self.rank, "world_size": self.world_size}

    def load_state_dict(self, state):
        """Go on from where the sampler whose state_dict() this is stood: the
        next pass yields its epoch from the index after the last it yielded."""
        for key in ("length", "seed", "rank", "world_size"):
            if state.get(key) != getattr(self, key):
                raise ValueError(f"the state is of a sampler with {key} {state.get(key)!r}, not {getattr(self, key)!r}")
        yielded = _count(state.get("yielded"), "the state's yielded")
        if yielded > self.num_samples:
            raise ValueError(f"the state has {yielded} indices yielded of an epoch of {self.num_samples}")
        self.epoch = _count(state.get("epoch"), "the state's epoch", signed=True)
        self._resume, self._at = yielded, (yielded, 0, iter(()))


def _count(value, what, signed=False):
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)) or (not signed and value < 0):
        kind = "an int" if signed else "an int of 0 or more"
        raise ValueError(f"{what} must be {kind}, not {value!r}")
    return int(value)

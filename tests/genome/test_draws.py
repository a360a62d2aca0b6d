"""The datasets' one hash against a plain model of it: splitmix64 rounds
over (index, seed, epoch, draw), integers below a bound, and windows drawn
uniformly over the starts of records, for seeds and epochs of any size and
sign."""

import bisect
import random

import pytest

from tavrin_bulk._genome import draws

np = pytest.importorskip("numpy")
MASK = (1 << 64) - 1


def splitmix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def drawn(seed, epoch, index, draw):
    x = index & MASK
    for value, odd in ((seed, 0x9E3779B97F4A7C15), (epoch, 0xD1B54A32D192ED03), (draw, 0x8CB92BA72F3D8DD7)):
        x = splitmix(x ^ ((value * odd) & MASK))
    return x


def below(x, n):
    return min(int(float(x >> 11) * 2.0**-53 * n), n - 1)


def cases(rng, count):
    for _ in range(count):
        n = rng.choice([0, 1, 7, 64])
        seed = rng.choice([0, 1, -1, 2**64 - 1, 2**70 + 3, rng.randrange(-2**63, 2**63)])
        indices = [rng.choice([0, 1, 2**62, rng.randrange(2**40)]) for _ in range(n)]
        epochs = rng.choice([rng.randrange(-5, 1000), [rng.randrange(-2**63, 2**63) for _ in range(n)]])
        yield seed, epochs, indices, rng.randrange(0, 2**64)


def test_hashes_are_the_rule():
    for seed, epochs, indices, draw in cases(random.Random(1), 300):
        each = epochs if isinstance(epochs, list) else [epochs] * len(indices)
        got = draws.hashed(seed, np.array(epochs, dtype=np.int64) if isinstance(epochs, list) else epochs,
                           np.array(indices, dtype=np.int64), draw)
        assert got.dtype == np.uint64
        assert got.tolist() == [drawn(seed, e, i, draw) for e, i in zip(each, indices)]


@pytest.mark.parametrize("n", [1, 2, 3, 1000, 2**31 - 1, 2**53 + 1, 2**62])
def test_draws_below_a_bound_are_the_rule(n):
    rng = random.Random(n)
    for seed, epochs, indices, draw in cases(rng, 50):
        each = epochs if isinstance(epochs, list) else [epochs] * len(indices)
        got = draws.hashed_below(seed, np.array(epochs, dtype=np.int64) if isinstance(epochs, list) else epochs,
                                 np.array(indices, dtype=np.int64), draw, n)
        assert got.tolist() == [below(drawn(seed, e, i, draw), n) for e, i in zip(each, indices)]


def test_sampled_windows_are_the_rule():
    rng = random.Random(3)
    for _ in range(100):
        choices = [rng.choice([0, 1, 5, rng.randrange(1, 10**6)]) for _ in range(rng.randrange(1, 6))]
        if not any(choices):
            choices[0] = 1
        lengths = [c + rng.randrange(0, 50) if c else rng.choice([0, 0, 3]) for c in choices]
        cumulative = np.cumsum(choices)
        window = rng.randrange(1, 100)
        windows = np.array([rng.randrange(10**9) for _ in range(40)], dtype=np.int64)
        epoch, seed, draw = rng.randrange(100), rng.randrange(-10, 10), rng.randrange(20)
        records, starts, ends = draws.sampled_places(seed, epoch, windows, draw, cumulative,
                                                     np.array(lengths, dtype=np.int64), window)
        for w, r, s, e in zip(windows.tolist(), records.tolist(), starts.tolist(), ends.tolist()):
            at = below(drawn(seed, epoch, w, draw), int(cumulative[-1]))
            k = bisect.bisect_right(cumulative.tolist(), at)
            first = int(cumulative[k - 1]) if k else 0
            start = 0 if lengths[k] < window else at - first
            assert (r, s, e) == (k, start, min(start + window, lengths[k]))

"""bigWig tracks as pyBigWig writes them, for the tests that read them."""

import random


def write_track(path, seed, chroms):
    """A track over chroms [(name, length)], pyBigWig's writing: in each
    chromosome, stretches of bedGraph runs, fixed steps and variable steps
    with gaps between them; values of every sign, some repeated."""
    rng = random.Random(seed)
    import pyBigWig

    bw = pyBigWig.open(str(path), "w")
    bw.addHeader(chroms, maxZooms=4)
    truth = {}
    for name, length in chroms:
        at, spans = rng.randrange(0, 50), []
        while at < length - 5:
            kind = rng.random()
            if kind < 0.1:
                at += rng.randrange(1, 500)  # a gap
                continue
            if kind < 0.6:  # bedGraph runs
                starts, ends, values = [], [], []
                for _ in range(rng.randrange(1, 40)):
                    end = min(at + rng.randrange(1, 30), length)
                    if end <= at:
                        break
                    starts.append(at), ends.append(end), values.append(rng.choice([0.0, 1.0, rng.uniform(-5, 50)]))
                    at = end + rng.choice([0, 0, 0, 1, 7])
                if starts:
                    bw.addEntries([name] * len(starts), starts, ends=ends, values=values)
                    spans += zip(starts, ends, values)
            elif kind < 0.8:  # fixed steps
                span, step = rng.randrange(1, 20), 0
                step = span + rng.randrange(0, 5)
                n = min(rng.randrange(1, 60), (length - at - span) // step)
                if n < 1:
                    break
                values = [rng.uniform(0, 10) for _ in range(n)]
                bw.addEntries(name, at, values=values, span=span, step=step)
                spans += [(at + i * step, at + i * step + span, v) for i, v in enumerate(values)]
                at += n * step + rng.randrange(1, 20)
            else:  # variable steps
                span, starts = rng.randrange(1, 10), []
                while len(starts) < rng.randrange(1, 40) and at + span <= length:
                    starts.append(at)
                    at += span + rng.randrange(0, 15)
                if starts:
                    values = [rng.uniform(-1, 1) for _ in starts]
                    bw.addEntries(name, starts, values=values, span=span)
                    spans += [(s, s + span, v) for s, v in zip(starts, values)]
                at += rng.randrange(1, 10)
        truth[name] = spans
    bw.close()
    return truth


def write_long_track(path, seed):
    """A track of few, long calls of pyBigWig's writer, whose data blocks
    are full (some 32 KiB inflated) and unevenly dense: bedGraph runs of a
    base or two, then of hundreds with gaps; a long fixed step; a long
    variable step.  Returns its chromosomes' lengths."""
    rng = random.Random(seed)
    import pyBigWig

    lengths = {"chrA": 600_000, "chrB": 300_000}
    bw = pyBigWig.open(str(path), "w")
    bw.addHeader(list(lengths.items()), maxZooms=2)
    starts, ends, at = [], [], 0
    while at < 300_000:
        end = at + (rng.randrange(1, 3) if at < 60_000 else rng.randrange(20, 400))
        starts.append(at), ends.append(end)
        at = end + (0 if at < 60_000 else rng.choice([0, 0, 5, 90]))
    bw.addEntries(["chrA"] * len(starts), starts, ends=ends, values=[rng.uniform(-2, 30) for _ in starts])
    bw.addEntries("chrA", 310_000, values=[rng.uniform(0, 9) for _ in range(25_000)], span=7, step=11)
    starts = list(range(0, 290_000, 23))
    bw.addEntries("chrB", starts, values=[rng.uniform(-1, 1) for _ in starts], span=13)
    bw.close()
    return lengths

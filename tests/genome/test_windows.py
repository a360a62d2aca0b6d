"""Windows of a genome for a data loader: tiled as the --window dataset
tiles them, sampled by seed and epoch, shifted, on a strand drawn for each,
without too many N; BED regions and their columns; batches collated on the
family's side; the same items in worker processes and threads."""

import gc
import multiprocessing
import pickle
import random

import child
import pytest
from record_files import fasta_text

from tavrin_bulk import Genome, GenomeWindows, InputError, Mixture, Tokenizer

np = pytest.importorskip("numpy")
pq = pytest.importorskip("pyarrow.parquet")


@pytest.mark.parametrize("strand", ["+", "both"])
def test_tiled_windows_are_the_window_dataset(small_genome, tmp_path, strand):
    tokenizer = Tokenizer("overlapping", k=6)
    out = tmp_path / "w.parquet"
    tokenizer.tokenize_file(small_genome, out, window=1000, overlap=100, strands=strand)
    rows = pq.read_table(out).to_pylist()
    windows = GenomeWindows(small_genome, tokenizer, window=1000, overlap=100, strand=strand)
    items = windows.__getitems__(range(len(windows)))
    assert len(items) == len(rows)
    for item, row in zip(items, rows):
        assert (item["name"], item["start"], item["input_ids"].tolist()) == (row["name"], row["start"],
                                                                             row["input_ids"])
        assert item["strand"] == row.get("strand", "+")


def test_sampled_windows_follow_seed_and_epoch(small_genome):
    tokenizer = Tokenizer("chars")

    def draw(seed, epoch):
        windows = GenomeWindows(small_genome, tokenizer, window=500, samples=400, seed=seed, strand="random",
                                shift=30)
        windows.set_epoch(epoch)
        return [(i["name"], i["start"], i["strand"]) for i in windows.__getitems__(range(len(windows)))]

    first = draw(1, 0)
    assert draw(1, 0) == first
    assert draw(1, 1) != first and draw(2, 0) != first
    names = [name for name, _, _ in first]
    genome = Genome(small_genome)
    # Spread by bases: the 70 kb record gets most windows, the 5-base one few.
    assert names.count("chr1") > names.count("chr0") > names.count("chr2")
    assert {strand for _, _, strand in first} == {"+", "-"}
    for name, start, _ in first:
        assert 0 <= start and start + min(500, genome.lengths[name]) <= genome.lengths[name]


def test_an_item_is_the_same_alone_and_in_a_batch(small_genome):
    windows = GenomeWindows(small_genome, Tokenizer("chars"), window=300, samples=50, seed=4, strand="random",
                            shift=10)
    batch = windows.__getitems__([7, 3, 7])
    alone = windows[7]
    assert batch[0]["input_ids"].tolist() == batch[2]["input_ids"].tolist() == alone["input_ids"].tolist()
    assert (alone["start"], alone["strand"]) == (batch[0]["start"], batch[0]["strand"])


def test_windows_with_too_many_n_are_left_out(tmp_path):
    seq = b"ACGT" * 250 + b"N" * 1000 + b"ACGT" * 250
    path = tmp_path / "n.fa"
    path.write_bytes(fasta_text([(b"chrN", seq)], 60))
    tiled = GenomeWindows(path, Tokenizer("chars"), window=500, max_n_fraction=0.1)
    assert [item["start"] for item in tiled.__getitems__(range(len(tiled)))] == [0, 500, 2000, 2500]
    sampled = GenomeWindows(path, Tokenizer("chars"), window=200, samples=100, max_n_fraction=0.0)
    for item in sampled.__getitems__(range(100)):
        assert b"N" not in seq[item["start"]:item["end"]]


BED = (b"track name=test\n# a comment\nbrowser position chr1\n"
       b"chr1\t10\t50\tpromoter\t900\t-\n"
       b"chr3\t0\t7\tenhancer\t0\t.\n"
       b"chr1\t100\t100\tempty\t1\t+\n")


def test_bed_regions_carry_their_columns(small_genome, tmp_path):
    bed = tmp_path / "r.bed"
    bed.write_bytes(BED)
    genome = Genome(small_genome)
    windows = GenomeWindows(genome, Tokenizer("chars"), regions=bed, columns=["label", "score"])
    items = windows.__getitems__(range(len(windows)))
    assert [(i["name"], i["start"], i["end"], i["strand"], i["label"], i["score"]) for i in items] == [
        ("chr1", 10, 50, "-", "promoter", "900"), ("chr3", 0, 7, "+", "enhancer", "0"),
        ("chr1", 100, 100, "+", "empty", "1")]
    assert items[0]["input_ids"].tolist() == Tokenizer("chars").encode(genome.fetch("chr1", 10, 50, "-")).tolist()
    named = GenomeWindows(genome, Tokenizer("chars"), regions=bed, strand="+")
    assert named[0]["column4"] == "promoter" and named[0]["strand"] == "+"
    batch = windows.collate(items)
    assert batch["input_ids"].shape == (3, 40) and batch["attention_mask"].sum(axis=1).tolist() == [40, 7, 0]
    assert batch["label"] == ["promoter", "enhancer", "empty"]


@pytest.mark.parametrize("line, message", [
    (b"chr1\t10\n", "line 1: 2 fields where a BED line has at least 3"),
    (b"chr1\t10\tx\n", "line 1: start and end must be integers"),
    (b"chr1\t10\t20\nchr1\t10\t20\tname\n", "line 2: 4 fields where a BED line has 3"),
    (b"chrX\t10\t20\n", "line 1: 'chrX' is not a record"),
    (b"chr1\t30\t20\n", "line 1: the region 30-20 is not one"),
    (b"chr2\t0\t3\nchr2\t2\t6\n", "line 2: the region chr2:2-6 runs past the end of 'chr2' \\(5 bases\\)"),
    (b"chr2\t9\t12\n", "line 1: the region chr2:9-12 runs past the end"),
])
def test_bad_bed_lines_name_their_line(small_genome, tmp_path, line, message):
    bed = tmp_path / "r.bed"
    bed.write_bytes(line)
    with pytest.raises(InputError, match=message) as caught:
        GenomeWindows(small_genome, Tokenizer("chars"), regions=bed)
    assert str(bed) in str(caught.value)


def test_collate_pads_on_the_family_side(small_genome):
    for tokenizer in (Tokenizer("chars"), Tokenizer("overlapping", k=3)):
        windows = GenomeWindows(small_genome, tokenizer, regions=(["chr1", "chr1"], [0, 0], [10, 30]), max_length=20)
        batch = windows.collate(windows.__getitems__([0, 1]))
        want = tokenizer.encode_batch([Genome(small_genome).fetch("chr1", 0, e) for e in (10, 30)], max_length=20)
        assert batch["input_ids"].tolist() == want["input_ids"].tolist()
        assert batch["attention_mask"].tolist() == want["attention_mask"].tolist()


def test_collate_packs_items_end_to_end(small_genome):
    windows = GenomeWindows(small_genome, Tokenizer("overlapping", k=6), window=700, samples=9, seed=2,
                            strand="random", add_special_tokens=True, max_length=600)
    items = windows.__getitems__(range(9))
    batch = windows.collate(items, packed=True)
    rows = [item["input_ids"][:600] for item in items]
    assert batch["input_ids"].tolist() == [np.concatenate(rows).tolist()]
    assert batch["cu_seq_lens_q"].tolist() == np.cumsum([0] + [len(r) for r in rows]).tolist()
    assert batch["position_ids"].tolist() == [[j for r in rows for j in range(len(r))]]
    assert batch["name"] == [item["name"] for item in items]


def _items(windows):
    return [(i["name"], i["start"], i["strand"], i["input_ids"].tolist()) for i in windows.__getitems__(range(24))]


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_workers_and_threads_get_the_same_items(small_genome, start):
    windows = GenomeWindows(small_genome, Tokenizer("overlapping", k=6), window=800, samples=24, seed=9,
                            strand="random", shift=50)
    want = _items(windows)
    with multiprocessing.get_context(start).Pool(2) as pool:
        assert pool.map(_items, [windows, windows]) == [want, want]
    assert child.in_threads(lambda: _items(windows)) == [want] * 4


_HELD = {}


def _hold(data):
    _HELD["data"] = data


def _held_items(_):
    data = _HELD["data"]
    return data.epoch, [(i["name"], i["start"], i["strand"]) for i in data.__getitems__(range(12))]


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
@pytest.mark.parametrize("mixed", [False, True])
def test_set_epoch_reaches_workers_that_hold_their_copies(small_genome, start, mixed):
    # As DataLoader(persistent_workers=True) holds them: copied once, when the workers start.
    data = GenomeWindows(small_genome, Tokenizer("chars"), window=300, samples=12, seed=5, strand="random", shift=9)
    if mixed:
        data = Mixture([data, GenomeWindows(small_genome, Tokenizer("chars"), window=200, samples=7, seed=1)])
    with multiprocessing.get_context(start).Pool(1, _hold, (data,)) as pool:
        for epoch in (0, 3, 1):
            data.set_epoch(epoch)
            want = (epoch, [(i["name"], i["start"], i["strand"]) for i in data.__getitems__(range(12))])
            assert pool.apply_async(_held_items, (None,)).get(timeout=120) == want, epoch


def test_a_copy_whose_maker_is_gone_keeps_its_epoch(small_genome):
    data = GenomeWindows(small_genome, Tokenizer("chars"), window=300, samples=12, seed=5, strand="random")
    data.set_epoch(4)
    state = pickle.dumps(data)
    want = _summary(data)
    del data
    gc.collect()
    copy = pickle.loads(state)
    assert copy.epoch == 4 and _summary(copy) == want


def _summary(data):
    return [(i["name"], i["start"], i["strand"]) for i in data.__getitems__(range(len(data)))]


def genome_of(tmp_path, lengths):
    """A plain genome of records chr0, chr1, ... of the given lengths."""
    rng = random.Random(len(lengths))
    records = [(f"chr{j}".encode(), bytes(rng.choice(b"ACGT") for _ in range(n))) for j, n in enumerate(lengths)]
    path = tmp_path / "g.fa"
    path.write_bytes(fasta_text(records, 60))
    return path


def _places(windows):
    return [(i["name"], i["start"], i["end"], len(i["input_ids"])) for i in windows.__getitems__(range(len(windows)))]


def test_shifted_windows_stay_whole_inside_their_record(tmp_path):
    """A shift moves a window, never cuts it: each keeps its tile's size
    (the last tile of a record holds what remains) and its record."""
    path = genome_of(tmp_path, [1000, 300, 120])
    genome = Genome(path)
    tiles = _places(GenomeWindows(path, Tokenizer("chars"), window=100, overlap=0))
    windows = GenomeWindows(path, Tokenizer("chars"), window=100, overlap=0, shift=60)
    for epoch in range(5):
        windows.set_epoch(epoch)
        for (name, start, end, ids), tile in zip(_places(windows), tiles):
            assert 0 <= start and end <= genome.lengths[name], (epoch, name, start, end)
            assert end - start == ids == tile[2] - tile[1]


def test_shifts_are_drawn_again_each_epoch(tmp_path):
    windows = GenomeWindows(genome_of(tmp_path, [5000]), Tokenizer("chars"), window=100, overlap=0, shift=40)
    epochs = []
    for epoch in range(3):
        windows.set_epoch(epoch)
        epochs.append([start for _, start, _, _ in _places(windows)])
    assert epochs[0] != epochs[1] != epochs[2]
    windows.set_epoch(1)
    assert [start for _, start, _, _ in _places(windows)] == epochs[1]


def test_every_start_of_every_record_is_drawn(tmp_path):
    """Records of a window and a few bases more, and records exactly one
    window long: every start is drawn, every window whole."""
    lengths = [110, 100, 103, 100]
    windows = GenomeWindows(genome_of(tmp_path, lengths), Tokenizer("chars"), window=100, samples=3000, seed=1)
    drawn = _places(windows)
    starts = {}
    for name, start, end, ids in drawn:
        assert end - start == ids == 100
        starts.setdefault(name, set()).add(start)
    assert starts == {f"chr{j}": set(range(n - 100 + 1)) for j, n in enumerate(lengths)}


def test_bed_columns_come_as_the_types_asked_for(small_genome, tmp_path):
    bed = tmp_path / "r.bed"
    bed.write_bytes(b"chr0\t0\t10\t3\t0.5\t+\tx\nchr0\t10\t20\t-1\t2\t-\ty\n")
    windows = GenomeWindows(small_genome, Tokenizer("chars"), regions=bed,
                            columns={"label": int, "score": float, "column6": str, "tag": str})
    got = [(i["label"], i["score"], i["tag"], i["strand"]) for i in windows.__getitems__([0, 1])]
    assert got == [(3, 0.5, "x", "+"), (-1, 2.0, "y", "-")]
    bed.write_bytes(b"chr0\t0\t10\t3\nchr0\t10\t20\tthree\n")
    with pytest.raises(InputError, match="line 2: column label \\('three'\\) is not int"):
        GenomeWindows(small_genome, Tokenizer("chars"), regions=bed, columns={"label": int})


def test_regions_past_a_records_end_are_cut_there_when_asked(small_genome, tmp_path):
    bed = tmp_path / "r.bed"
    bed.write_bytes(b"chr2\t2\t60\tlong\nchr2\t7\t9\tpast\nchr0\t10\t20\tinside\n")
    windows = GenomeWindows(small_genome, Tokenizer("chars"), regions=bed, clip=True)
    got = [(i["name"], i["start"], i["end"], len(i["input_ids"])) for i in windows.__getitems__(range(3))]
    assert got == [("chr2", 2, 5, 3), ("chr2", 5, 5, 0), ("chr0", 10, 20, 10)]
    with pytest.raises(ValueError, match="region 0: the region chr2:2-60 runs past the end"):
        GenomeWindows(small_genome, Tokenizer("chars"), regions=(["chr2"], [2], [60]))


@pytest.mark.parametrize("lengths, window", [([72_000, 3_000, 1_000], 4096), ([100, 300], 500)])
def test_a_record_shorter_than_the_window_is_weighted_by_its_bases(tmp_path, lengths, window):
    windows = GenomeWindows(genome_of(tmp_path, lengths), Tokenizer("chars"), window=window, samples=20_000, seed=3)
    records, starts, ends = windows.regions(range(len(windows)))[:3]
    starts_of = [n - window + 1 if n >= window else n for n in lengths]
    shares = np.bincount(records, minlength=len(lengths)) / len(records)
    assert np.abs(shares - np.array(starts_of) / sum(starts_of)).max() < 0.01, shares
    short = np.array(lengths)[records] < window
    assert (starts[short] == 0).all() and (ends[short] == np.array(lengths)[records][short]).all()


# -- signal tracks as targets --------------------------------------------------------


@pytest.fixture(scope="module")
def tracked_genome(tmp_path_factory):
    """A genome of records long enough for windows of 640, and two tracks
    over it (the second lacking one record)."""
    pytest.importorskip("pyBigWig")
    from track_files import write_track

    folder = tmp_path_factory.mktemp("tracked")
    lengths = [3000, 70_000, 12_345]
    path = genome_of(folder, lengths)
    chroms = [(f"chr{j}", n) for j, n in enumerate(lengths)]
    write_track(folder / "a.bw", 1, chroms)
    write_track(folder / "b.bw", 2, chroms[:2])
    return path, folder / "a.bw", folder / "b.bw"


@pytest.mark.parametrize("stat", ["mean", "max", "coverage", "std"])
def test_track_targets_are_each_bins_statistic(tracked_genome, stat):
    from tavrin_bulk import BigWig

    path, a, _ = tracked_genome
    track = BigWig(a)
    data = GenomeWindows(path, Tokenizer("chars"), window=640, samples=60, strand="random", seed=3,
                         tracks={"signal": str(a), "again": track}, bin_size=32, track_stat=stat, missing=-1.0)
    items = data.__getitems__(range(len(data)))
    assert {item["strand"] for item in items} == {"+", "-"}
    for item in items:
        name, start = item["name"], item["start"]
        want = np.array([track.stats(name, start + 32 * j, start + 32 * (j + 1), stat=stat)[0] for j in range(20)])
        want = np.where(np.isnan(want), np.float32(-1.0), want).astype(np.float32)
        if item["strand"] == "-":
            want = want[::-1]
        assert item["targets"].dtype == np.float32 and item["targets"].shape == (2, 20)
        np.testing.assert_array_equal(item["targets"], np.stack([want, want]))
    batch = data.collate(items)
    assert batch["targets"].shape == (60, 2, 20)


def test_targets_of_items_of_different_lengths_are_filled_out(tracked_genome):
    path, a, _ = tracked_genome
    data = GenomeWindows(path, Tokenizer("chars"), regions=(["chr0", "chr1"], [0, 100], [64, 100 + 32 * 5]),
                         tracks={"a": a}, bin_size=32, missing=7.5)
    batch = data.collate(data.__getitems__([0, 1]))
    assert batch["targets"].shape == (2, 1, 5)
    assert (batch["targets"][0, :, 2:] == 7.5).all()


def test_bad_tracks(tracked_genome):
    path, a, b = tracked_genome
    with pytest.raises(ValueError, match="window must be whole bins: 100 is not a multiple of bin_size 32"):
        GenomeWindows(path, Tokenizer("chars"), window=100, overlap=0, tracks={"a": a}, bin_size=32)
    data = GenomeWindows(path, Tokenizer("chars"), regions=(["chr2"], [0], [64]), tracks={"a": a, "b": b}, bin_size=32)
    with pytest.raises(KeyError, match=f"'chr2' is not a chromosome of the track 'b' \\({b}\\)"):
        data[0]
    odd = GenomeWindows(path, Tokenizer("chars"), regions=(["chr0"], [0], [50]), tracks={"a": a}, bin_size=32)
    with pytest.raises(ValueError, match="the window chr0:0-50 is not whole bins of 32 bases"):
        odd[0]
    with pytest.raises(ValueError, match="track_stat must be one of"):
        GenomeWindows(path, Tokenizer("chars"), window=64, overlap=0, tracks={"a": a}, bin_size=32, track_stat="median")

"""A genome read at random: Genome's indexes and reads against samtools' own
(pysam) and a plain model of its indexing rule, bad files and indexes, BGZF
blocks read in part, and a genome shared by threads and worker processes."""

import gzip
import multiprocessing
import os
import pickle
import random
import warnings

import child
import genome_model
import pytest
from conftest import fewer_emulated
from record_files import bgzf, fasta_text, genome_records, write_genome

from tavrin_bulk import Genome, InputError
from tavrin_bulk._genome import genome as _genome

np = pytest.importorskip("numpy")
pysam = pytest.importorskip("pysam")
pq = pytest.importorskip("pyarrow.parquet")

PAIRS = dict(zip(b"ACGTUNRYKMBVDHSWacgtunrykmbvdhsw", b"TGCAANYRMKVBHDSWtgcaanyrmkvbhdsw"))


def reverse_complement(seq):
    return bytes(PAIRS.get(b, b) for b in reversed(seq))


def samtools_index(path, folder):
    """The indexes samtools writes for a copy of the file: (.fai, .gzi or None)."""
    folder.mkdir()
    copy = folder / path.name
    copy.write_bytes(path.read_bytes())
    pysam.faidx(str(copy))
    gzi = folder / (path.name + ".gzi")
    return (folder / (path.name + ".fai")).read_bytes(), gzi.read_bytes() if gzi.exists() else None


# Record lengths: one base, one line and around it, and one that spans many
# BGZF blocks (64 KiB of data each).
LENGTHS = [1, 5, 59, 60, 61, 120, 1000, 150_001]


@pytest.fixture(scope="module",
                params=fewer_emulated([(60, b"\n", False), (60, b"\n", True), (1, b"\n", True), (61, b"\r\n", False),
                                       (80, b"\r\n", True), (7, b"\n", False)],
                                      keep={(60, b"\n", True), (61, b"\r\n", False)}, fixture=True),
                ids=["60-plain", "60-bgzf", "1-bgzf", "61-crlf-plain", "80-crlf-bgzf", "7-plain"])
def genome_file(request, tmp_path_factory):
    width, line_end, bgzf = request.param
    records = genome_records(width, LENGTHS)
    folder = tmp_path_factory.mktemp("genome")
    path = write_genome(folder, "g.fa", fasta_text(records, width, line_end), bgzf)
    return path, {name.split(b" ")[0].decode(): seq for name, seq in records}


def test_the_indexes_are_samtools_own(genome_file, tmp_path):
    path, _ = genome_file
    for index in (path.parent / (path.name + ".fai"), path.parent / (path.name + ".gzi")):
        index.unlink(missing_ok=True)
    genome = Genome(path)
    assert genome.index_written
    fai, gzi = samtools_index(path, tmp_path / "samtools")
    assert (path.parent / (path.name + ".fai")).read_bytes() == fai
    if gzi is not None:
        assert (path.parent / (path.name + ".gzi")).read_bytes() == gzi
    assert not [p for p in os.listdir(path.parent) if p.endswith(".partial")]


def _regions(records, rng, count):
    """Regions at a record's start and end, across line ends and BGZF block
    edges, past the end and empty, then random ones."""
    out = []
    for name, seq in records.items():
        n = len(seq)
        out += [(name, 0, n), (name, 0, 1), (name, n - 1, n), (name, n, n), (name, 0, n + 100), (name, n + 5, n + 9),
                (name, 3, 3)]
        out += [(name, e - 2, e + 3) for e in (59, 60, 61, 65280, 65281, 130560, 130561) if e < n]
    for _ in range(count):
        name = rng.choice(list(records))
        start = rng.randrange(0, len(records[name]) + 3)
        out.append((name, start, start + rng.randrange(0, 3000)))
    return out


def test_fetch_is_what_samtools_reads(genome_file):
    path, records = genome_file
    genome = Genome(path)
    theirs = pysam.FastaFile(str(path))
    assert genome.names == list(theirs.references) == list(records)
    assert genome.lengths == dict(zip(theirs.references, theirs.lengths))
    for name, start, end in _regions(records, random.Random(7), 300):
        got = genome.fetch(name, start, end)
        assert got.decode() == theirs.fetch(name, start, end), (name, start, end)
        assert got == records[name][start:end]
        assert genome.fetch(name, start, end, strand="-") == reverse_complement(got)
    assert genome.fetch(next(iter(records))) == next(iter(records.values()))


def test_either_reads_the_others_index(genome_file, tmp_path):
    path, records = genome_file
    ours = tmp_path / "ours"
    ours.mkdir()
    copy = ours / path.name
    copy.write_bytes(path.read_bytes())
    Genome(copy)  # writes its indexes
    theirs = pysam.FastaFile(str(copy))
    for name, seq in records.items():
        assert theirs.fetch(name) == seq.decode()
    samtools_index(path, tmp_path / "samtools")
    other = tmp_path / "samtools" / path.name
    genome = Genome(other)
    assert not genome.index_written
    assert [genome.fetch(name) for name in records] == list(records.values())


@pytest.mark.parametrize("data, lengths", [
    (b">a\n>b\nACGT\n", {"b": 4}),                       # a record without bases is left out
    (b">a\nACGT\nAC\n\n>b\nACGT\n", {"a": 6, "b": 4}),   # a blank line after a record
    (b"\n\n>a x y\nAC\n", {"a": 2}),                     # blank lines first; the name ends at a space
    (b">a\nAC\n>a\nGG\n", {"a": 2}),                     # a name met again keeps its first record
    (b">a\nACGT\nAC", {"a": 6}),                         # no line feed at the end
])
def test_records_as_samtools_indexes_them(tmp_path, data, lengths):
    path = tmp_path / "g.fa"
    path.write_bytes(data)
    genome = Genome(path)
    assert genome.lengths == lengths
    fai, _ = samtools_index(path, tmp_path / "samtools")
    assert (tmp_path / "g.fa.fai").read_bytes() == fai


def odd_fasta(rng):
    """A small FASTA-like file: records of lines of a few widths, now and
    then a line out of step, a blank line, a carriage return, a space or a
    bare header."""
    out = bytearray()
    for r in range(rng.randrange(0, 5)):
        out += b">" + rng.choice([b"r%d" % r, b" r%d x" % r, b"r%d\t\r" % r, b"", b"r0"]) + b"\n"
        width, n = rng.randrange(1, 6), rng.randrange(0, 14)
        seq = bytes(rng.choice(b"ACGTNacgtRY") for _ in range(n))
        for i in range(0, n, width):
            line = seq[i:i + width]
            if rng.random() < 0.06:
                line = rng.choice([b"", b" ", b"\r", line + b"A", line[:-1], b"@" + line])
            out += line + rng.choice([b"\n"] * 12 + [b"\r\n"])
        if rng.random() < 0.1:
            out += rng.choice([b"\n", b"\r\n", b"\r"])
    if rng.random() < 0.2:
        out = out[:rng.randrange(0, len(out) + 1)]
    return bytes(out)


def _rules_differ(data, error):
    """Where tavrin's rule differs from samtools': a last record without
    bases (samtools refuses the file; tavrin leaves the record out), and a
    record whose bases lie past the lines that hold them (samtools writes
    an index no read can use; tavrin refuses the file)."""
    lines = [line for line in data.split(b"\n") if line.strip(b"\r")]
    return bool(lines) and lines[-1][:1] == b">" or error is not None and error.unreadable


def test_odd_files_as_samtools_indexes_them(tmp_path):
    """Genome's index and reads against the plain model, and the model
    against samtools itself, on many small odd files."""
    rng = random.Random(31)
    for case in range(250):
        data = odd_fasta(rng)
        path = tmp_path / f"{case}.fa"
        path.write_bytes(data)
        error = None
        try:
            want = genome_model.faidx(data)
        except genome_model.ModelError as e:
            with pytest.raises(InputError, match=f"line {e.line}: "):
                Genome(path)
            want, error = None, e
        else:
            genome = Genome(path)
            assert (tmp_path / f"{case}.fa.fai").read_bytes() == genome_model.fai_text(want), data
            for record in want:
                for start in range(record[1] + 1):
                    end = start + rng.randrange(0, 6)
                    assert genome.fetch(record[0], start, end) == genome_model.fetch(data, record, start, end)
        copy = tmp_path / f"{case}-samtools.fa"
        copy.write_bytes(data)
        try:
            pysam.faidx(str(copy))
        except pysam.SamtoolsError:
            theirs = None
        else:
            theirs = (tmp_path / f"{case}-samtools.fa.fai").read_bytes()
        if not _rules_differ(data, error):
            assert theirs == (None if want is None else genome_model.fai_text(want)), data


def _fasta_gz(records):
    return gzip.compress(fasta_text(records, 60), mtime=0)


@pytest.mark.parametrize("name, data, message", [
    ("plain.fa.gz", _fasta_gz([(b"a", b"ACGT" * 10)]), "not BGZF, so it cannot be read at random; recompress"),
    ("reads.fq", b"@r1\nACGT\n+\nIIII\n", "line 1: this is FASTQ"),
    ("wide.fa", b">a\nACGT\nACGTT\nAC\n", "line 3: the lines of record 'a' differ in width"),
    ("ragged.fa", b">a\nACGT\nAC\nACGT\n", "line 4: the lines of record 'a' differ in width"),
    ("text.fa", b"hello\n", "line 1: not FASTA"),
    ("spaced.fa", b">a\n\r>\nAA", "line 1: record 'a' cannot be indexed: its lines do not hold the bases"),
])
def test_bad_genomes_are_one_clear_error(tmp_path, name, data, message):
    path = tmp_path / name
    path.write_bytes(data)
    with pytest.raises(InputError, match=message) as caught:
        Genome(path)
    assert str(path) in str(caught.value)
    assert os.listdir(tmp_path) == [name]  # nothing written


@pytest.fixture(scope="module")
def bgzf_bytes(tmp_path_factory):
    """One record of 200,000 random bases, as bgzip writes it (four blocks)."""
    bases = random.Random(3).randbytes(200_000).translate(bytes(b"ACGT"[b % 4] for b in range(256)))
    return write_genome(tmp_path_factory.mktemp("bgzf"), "g.fa", fasta_text([(b"chr1", bases)], 60), True).read_bytes()


@pytest.fixture
def bgzf_genome(tmp_path, bgzf_bytes):
    path = tmp_path / "g.fa.gz"
    path.write_bytes(bgzf_bytes)
    return path


@pytest.mark.parametrize("cut", ["truncated", "corrupt", "at a block's end"])
def test_a_bad_bgzf_block_names_its_place(tmp_path, cut, bgzf_genome):
    path = bgzf_genome
    data = bytearray(path.read_bytes())
    if cut == "truncated":
        data = data[:len(data) // 2]
    elif cut == "at a block's end":
        data = data[:-28]  # the empty end-of-file block
    else:
        data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(InputError, match=r"the BGZF block at byte \d+: BGZF block (cut short|is corrupt)|"
                                         r"ends without its end-of-file block: it was cut short"):
        Genome(path)


def test_a_block_gone_bad_after_indexing_is_an_error_of_the_read(tmp_path, bgzf_genome):
    path = bgzf_genome
    Genome(path)
    data = bytearray(path.read_bytes())
    data[len(data) * 2 // 3] ^= 0xFF
    path.write_bytes(bytes(data))
    genome = Genome(path)
    with pytest.raises(InputError, match="the BGZF block at byte"):
        for start in range(0, 200_000, 10_000):
            genome.fetch("chr1", start, start + 100)


@pytest.mark.parametrize("index, text, message", [
    (".fai", b"chr1\t999999\t6\t60\t61\n", "the index \\(.fai\\) does not fit this file"),
    (".fai", b"chr1\t100\t7\t60\t61\n", "does not start after a line's end"),
    (".fai", b"chr1\t100\tsix\t60\t61\n", "line 1: not a line of a FASTA index"),
    (".fai", b"chr1\t100\t6\t60\t99999999999999999999\n", "line 1: not a line of a FASTA index"),
    (".fai", b"chr1\t18446744073709551615\t6\t1\t6148914691236517206\n", "ends past its end"),
    (".fai", b"r\t4\t3\t4\t5\t10\n", "an index of FASTQ"),
])
def test_an_index_that_does_not_fit_its_file(tmp_path, index, text, message):
    path = tmp_path / "g.fa"
    path.write_bytes(fasta_text([(b"chr1", b"ACGT" * 100)], 60))
    (tmp_path / ("g.fa" + index)).write_bytes(text)
    with pytest.raises(InputError, match=message):
        Genome(path)


def test_a_block_index_that_does_not_fit(tmp_path, bgzf_genome):
    path = bgzf_genome
    Genome(path)
    gzi = tmp_path / "g.fa.gz.gzi"
    data = bytearray(gzi.read_bytes())
    data[8] ^= 0x01  # the second block's compressed offset, off by one
    gzi.write_bytes(bytes(data))
    with pytest.raises(InputError, match=r"block index \(.gzi\) does not fit"):
        genome = Genome(path)
        for start in range(0, 200_000, 5_000):
            genome.fetch("chr1", start, start + 10)


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.fetch("chrX"), KeyError, "'chrX' is not a record"),
    (lambda g: g.fetch("chr1", 10, 5), ValueError, "start 10 is after end 5"),
    (lambda g: g.fetch("chr1", -1, 5), ValueError, "start -1 is negative"),
    (lambda g: g.fetch("chr1", 0, 5, strand="x"), ValueError, 'strand must be "\\+" or "-"'),
])
def test_bad_reads(tmp_path, call, error, message):
    path = tmp_path / "g.fa"
    path.write_bytes(fasta_text([(b"chr1", b"ACGT" * 100)], 60))
    with pytest.raises(error, match=message):
        call(Genome(path))


def test_an_index_is_kept_in_memory_where_it_cannot_be_written(tmp_path, monkeypatch):
    path = tmp_path / "g.fa"
    path.write_bytes(fasta_text([(b"chr1", b"ACGT" * 100)], 60))

    def refused(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(_genome.tempfile, "mkstemp", refused)
    monkeypatch.setattr(_genome, "_SAID", set())
    with pytest.warns(_genome.IndexNotWritten, match=r"fai=\.\.\., gzi=\.\.\."):
        genome = Genome(path)
    assert not genome.index_written and genome.fetch("chr1", 2, 6) == b"GTAC"
    assert os.listdir(tmp_path) == ["g.fa"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Genome(path)  # said once


def test_indexes_kept_elsewhere(tmp_path, bgzf_genome):
    folder = tmp_path / "indexes"
    folder.mkdir()
    fai, gzi = folder / "g.fai", folder / "g.gzi"
    genome = Genome(bgzf_genome, fai=fai, gzi=gzi)
    assert genome.index_written and fai.exists() and gzi.exists()
    assert not any(bgzf_genome.with_name(bgzf_genome.name + suffix).exists() for suffix in (".fai", ".gzi"))
    again = pickle.loads(pickle.dumps(genome))
    assert (again.fai_path, again.gzi_path) == (str(fai), str(gzi)) and not again.index_written
    assert again.fetch("chr1", 5, 40) == genome.fetch("chr1", 5, 40)


def test_workers_opening_one_genome_at_once_see_whole_indexes(tmp_path, bgzf_genome):
    path = bgzf_genome
    got = child.in_threads(lambda: Genome(path).fetch("chr1", 100_000, 100_010), count=8)
    assert None not in got and len(set(got)) == 1
    fai, gzi = samtools_index(path, tmp_path / "samtools")
    assert (tmp_path / "g.fa.gz.fai").read_bytes() == fai and (tmp_path / "g.fa.gz.gzi").read_bytes() == gzi


def _fetch_all(genome):
    return [genome.fetch(name, 1000, 9000, strand) for name in genome.names for strand in "+-"]


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_genome_pickles_into_workers(genome_file, start):
    genome = Genome(genome_file[0])
    assert pickle.loads(pickle.dumps(genome)).names == genome.names
    with multiprocessing.get_context(start).Pool(2) as pool:
        assert pool.map(_fetch_all, [genome, genome]) == [_fetch_all(genome)] * 2


@pytest.mark.parametrize("index", ["built", "samtools"])
def test_reads_that_stop_inside_a_block(bgzf_genome, bgzf_bytes, tmp_path, index):
    """With one block cached, every read inflates again, only as far as it
    needs once the block's whole data has passed its CRC."""
    if index == "samtools":
        samtools_index(bgzf_genome, tmp_path / "samtools")
        for suffix in (".fai", ".gzi"):
            (tmp_path / "samtools" / ("g.fa.gz" + suffix)).rename(tmp_path / ("g.fa.gz" + suffix))
    genome = Genome(bgzf_genome, cache_bytes=1)
    assert genome.index_written == (index == "built")
    bases = pysam.FastaFile(str(bgzf_genome)).fetch("chr1").encode()
    rng = random.Random(2)
    for _ in range(400):
        start = rng.randrange(0, len(bases))
        end = start + rng.choice([1, 10, 700, 5000, 70_000])
        assert genome.fetch("chr1", start, end) == bases[start:end]


def test_threads_share_one_genome(tmp_path, bgzf_genome):
    path = bgzf_genome
    genome = Genome(path, cache_bytes=1)  # one block cached: the threads race for it
    want = {s: genome.fetch("chr1", s, s + 5000) for s in range(0, 200_000, 7_000)}
    read = lambda: all(genome.fetch("chr1", s, s + 5000) == seq for s, seq in want.items())  # noqa: E731
    assert child.in_threads(read) == [True] * 4


# -- BGZF blocks at their edges ------------------------------------------------------------


def random_bases(seed, n):
    return random.Random(seed).randbytes(n).translate(bytes(b"ACGTacgtN"[b % 9] for b in range(256)))


@pytest.mark.parametrize("index", ["built", "from disk"])
def test_a_record_that_starts_a_block_is_read_from_that_block(tmp_path, index):
    """Blocks cut where a record's bases start and at line starts: every read
    that starts at a block's first byte takes its bases from that block."""
    first, second = random_bases(1, 500), random_bases(2, 3000)
    head = fasta_text([(b"a", first)], 60) + b">b\n"
    body = fasta_text([(b"b", second)], 60)[3:]
    data = head + body
    cuts = [len(head)] + [len(head) + 61 * line for line in (1, 2, 7, 30)] + [len(head) + 61 * 7 + 13]
    path = tmp_path / "g.fa.gz"
    path.write_bytes(bgzf(data, cuts))
    if index == "from disk":
        Genome(path)
    genome = Genome(path)
    assert genome.index_written == (index == "built")
    assert genome.fetch("b") == second and genome.fetch("a") == first
    for cut in cuts:
        at = (cut - len(head)) // 61 * 60 + (cut - len(head)) % 61  # the base the block starts with
        for end in (at + 1, at + 60, at + 200):
            assert genome.fetch("b", at, end) == second[at:end], (cut, end)
        if at:
            assert genome.fetch("b", at - 1, at + 1) == second[at - 1:at + 1]


def test_a_damaged_block_is_found_when_the_indexes_come_from_disk(tmp_path):
    """A block whose CRC no longer fits its data still inflates: the first
    read of it checks it whole, even when the read needs only its start."""
    bases = random_bases(3, 200_000)
    data = fasta_text([(b"chr1", bases)], 60)
    cuts = list(range(60_000, len(data), 60_000))
    path = tmp_path / "g.fa.gz"
    blocks = bytearray(bgzf(data, cuts))
    path.write_bytes(bytes(blocks))
    Genome(path)  # the indexes written
    second = int.from_bytes(blocks[16:18], "little") + 1  # where block 1 starts
    crc = second + int.from_bytes(blocks[second + 16:second + 18], "little") + 1 - 8
    blocks[crc] ^= 0x01
    path.write_bytes(bytes(blocks))
    genome = Genome(path)
    assert not genome.index_written
    first_base = (60_000 - 6) // 61 * 60 + (60_000 - 6) % 61 + 1  # just inside block 1
    with pytest.raises(InputError, match=f"{path}: the BGZF block at byte {second}: .*CRC"):
        genome.fetch("chr1", first_base, first_base + 10)


def test_a_checked_block_is_read_again_only_as_far_as_each_read_needs(bgzf_genome):
    """A fresh genome has checked every block while indexing; each longer
    read of a block's start inflates it again, a little further."""
    genome = Genome(bgzf_genome)
    assert genome.index_written
    bases = pysam.FastaFile(str(bgzf_genome)).fetch("chr1").encode()
    assert genome.fetch("chr1", 0, 10) == bases[:10]
    for k in range(300):
        assert genome.fetch("chr1", 0, 10 + k) == bases[:10 + k], k


def test_a_block_index_missing_beside_its_fai_is_made_again(bgzf_genome):
    Genome(bgzf_genome)
    gzi = bgzf_genome.with_name(bgzf_genome.name + ".gzi")
    made = gzi.read_bytes()
    gzi.unlink()
    genome = Genome(bgzf_genome)
    assert genome.index_written and gzi.read_bytes() == made
    assert genome.fetch("chr1", 100_000, 100_050) == pysam.FastaFile(str(bgzf_genome)).fetch("chr1", 100_000,
                                                                                               100_050).encode()


def test_another_files_fai_beside_a_bgzf_genome_without_gzi_is_refused_before_anything_is_written(tmp_path):
    other = write_genome(tmp_path, "other.fa", fasta_text([(b"chr1", b"ACGT" * 500), (b"chr2", b"GG" * 90)], 60),
                         True)
    Genome(other)
    path = write_genome(tmp_path, "g.fa", fasta_text([(b"chr1", b"TTGCA" * 700)], 61), True)
    fai = path.with_name(path.name + ".fai")
    fai.write_bytes(other.with_name(other.name + ".fai").read_bytes())
    for _ in range(2):  # and again: nothing was left behind to make a later open differ
        with pytest.raises(InputError, match=r"\.fai"):
            Genome(path)
        assert not path.with_name(path.name + ".gzi").exists()


# -- regions -----------------------------------------------------------------------


def test_regions_by_name_or_by_place(small_genome):
    genome = Genome(small_genome)
    names = ["chr1", "chr0", "chr3", "chr1", "chr2"]
    starts, ends = [0, 5, 100, 69_990, 9], [10, 3000, 50_000, 80_000, 9]
    strands = ["+", "-", ".", "-", "+"]
    want = [genome.fetch(n, s, e, "-" if t == "-" else "+") for n, s, e, t in zip(names, starts, ends, strands)]
    assert genome.fetch_regions(names, starts, ends, strands) == want
    places = np.array([genome.record(name) for name in names])
    assert genome.fetch_regions(places, np.array(starts), ends, np.array([t == "-" for t in strands])) == want
    assert genome.fetch_regions(names, starts, ends) == [genome.fetch(*r) for r in zip(names, starts, ends)]
    records, starts_, ends_, minus = genome.regions(names, starts, ends, strands)
    assert (records.tolist(), starts_.tolist(), ends_.tolist()) == (places.tolist(), starts, ends)
    assert minus.tolist() == [0, 1, 0, 1, 0]
    assert len(genome.region_set(names, starts, ends)) == 5
    with pytest.raises(KeyError, match=f"4 is not a record of {small_genome}"):
        genome.regions(np.array([0, 4]), [0, 0], [1, 1])


@pytest.mark.parametrize("call", ["regions", "region_set", "fetch_regions"])
@pytest.mark.parametrize("starts, ends, message", [
    ([0, -1], [5, 5], "region 1: start -1 is negative"),
    ([0, 9], [5, 5], "region 1: start 9 is after end 5"),
    ([0], [5, 5], "differ in length"),
])
def test_bad_regions_of_a_genome(small_genome, call, starts, ends, message):
    genome = Genome(small_genome)
    with pytest.raises(ValueError, match=message):
        getattr(genome, call)(["chr0", "chr1"], starts, ends)

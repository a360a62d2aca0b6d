"""BGZF input (bgzip's blocked gzip) inflated a stretch of members at a time
on many threads: every file job's output byte for byte that of the plain
input, whatever the members' sizes and where the stretches cut them, with a
fault named at its block and plain gzip members after BGZF read on."""

import gzip

import pytest

from conftest import fewer_emulated, partial_of
from record_files import READS, bgzf, fasta, fastq, generated_records
from tavrin_bulk import InputError, tokenize_file, translate_file
from tavrin_bulk._files import input as _input

pq = pytest.importorskip("pyarrow.parquet")


def outputs(tmp_path, src, threads):
    """What translate_file and tokenize_file (windows, both strands) write of src."""
    prot, table = tmp_path / f"p{threads}.fa", tmp_path / f"t{threads}.parquet"
    translate_file(src, prot, threads=threads)
    tokenize_file(src, table, 4, window=50, strands="both", threads=threads)
    return prot.read_bytes(), pq.read_table(table).to_pylist()


@pytest.fixture(scope="module")
def records():
    return generated_records(seed="bgzf", count=400)


# Members of a few bytes, of about a line, and of bgzip's size; stretches
# that end inside members and on their edges.  Under emulation, members of a
# line and of bgzip's size in stretches of either size: the inflating is the
# other processor's, the stretches' bookkeeping the same Python.
@pytest.mark.parametrize("member", fewer_emulated([7, 61, 1000, 65280], {61, 65280}))
@pytest.mark.parametrize("stretch", fewer_emulated([40, 4096, 4 << 20], {4096, 4 << 20}))
@pytest.mark.parametrize("kind", ["fasta", "fastq"])
def test_bgzf_gives_what_the_plain_input_gives(tmp_path, monkeypatch, records, member, stretch, kind):
    data = fasta(records, 60) if kind == "fasta" else fastq(READS[:300])
    plain, packed = tmp_path / "in", tmp_path / "in.gz"
    plain.write_bytes(data)
    packed.write_bytes(bgzf(data, range(0, len(data), member)))
    monkeypatch.setattr(_input.Bgzf, "STRETCH", stretch)
    monkeypatch.setattr(_input, "CHUNK", 8192)  # many blocks, records cut across them
    want = outputs(tmp_path, plain, 1)
    for threads in (1, 2, 15):
        assert outputs(tmp_path, packed, threads) == want


def test_without_the_end_marker_and_then_plain_gzip(tmp_path, records):
    data = fasta(records, 60)
    plain = tmp_path / "in.fa"
    plain.write_bytes(data)
    want = outputs(tmp_path, plain, 1)
    cut = len(data) // 3
    no_marker = bgzf(data, range(0, len(data), 5000))[:-28]  # bgzip's empty last member left off
    for name, body in (("no-marker", no_marker),
                       ("then-gzip", bgzf(data[:cut], range(0, cut, 3000))[:-28] + gzip.compress(data[cut:])),
                       ("then-members", bgzf(data[:cut], [1000]) + gzip.compress(data[cut:2 * cut]) +
                        gzip.compress(data[2 * cut:]))):
        src = tmp_path / f"{name}.gz"
        src.write_bytes(body)
        assert outputs(tmp_path, src, 4) == want, name


@pytest.mark.parametrize("damage", ["crc", "deflate", "cut"])
def test_a_bad_member_is_named_and_the_output_before_it_kept(tmp_path, monkeypatch, records, damage):
    data = fasta(records, 60)
    members = bytearray(bgzf(data, range(0, len(data), 2000)))
    sizes, at = [], 0
    while at < len(members):
        size = int.from_bytes(members[at + 16:at + 18], "little") + 1
        sizes.append((at, size))
        at += size
    bad_at, bad_size = sizes[len(sizes) // 2]
    if damage == "crc":
        members[bad_at + bad_size - 8] ^= 1
    elif damage == "deflate":
        members[bad_at + 20] ^= 0xFF
    else:
        members = members[:bad_at + bad_size // 2]
    src, out = tmp_path / "in.gz", tmp_path / "out.fa"
    src.write_bytes(bytes(members))
    monkeypatch.setattr(_input.Bgzf, "STRETCH", 9000)
    with pytest.raises(InputError, match=f"the BGZF block at byte {bad_at:,}") as raised:
        translate_file(src, out, threads=3)
    assert str(partial_of(out)) in str(raised.value)
    kept = partial_of(out).read_bytes()
    plain = tmp_path / "in.fa"
    plain.write_bytes(data)
    translate_file(plain, tmp_path / "whole.fa")
    assert kept and (tmp_path / "whole.fa").read_bytes().startswith(kept)


def test_a_piped_bgzf_input(tmp_path, records):
    import subprocess
    import sys

    data = fasta(records, 60)
    plain = tmp_path / "in.fa"
    plain.write_bytes(data)
    translate_file(plain, tmp_path / "want.fa")
    code = ("import sys; from tavrin_bulk import translate_file; "
            "translate_file('-', sys.argv[1], threads=3)")
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "got.fa")],
                          input=bgzf(data, range(0, len(data), 3000)), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "got.fa").read_bytes() == (tmp_path / "want.fa").read_bytes()


def test_memory_kept_for_reuse_stays_within_its_bounds(tmp_path, records):
    """Freed buffers are kept for the next block or batch up to a bound for
    the whole process, whatever the threads: a job on 15 threads, and a run
    of large batches, leave no more kept than that."""
    from tavrin_bulk import Genome, GenomeWindows, Tokenizer, _engine

    data = fasta(generated_records(seed="kept", count=40), 60) * 40
    src = tmp_path / "in.fa"
    src.write_bytes(data)
    tokenize_file(src, tmp_path / "out.parquet", 6, window=3000, strands="both", threads=15)
    (arrays, maps), (most_arrays, most_maps) = _engine.kept_memory()
    assert maps <= most_maps and arrays <= most_arrays
    plain = tmp_path / "g.fa"
    plain.write_bytes(b">a\n" + b"ACGT" * 500_000 + b"\n")
    windows = GenomeWindows(Genome(plain), Tokenizer("chars"), window=20_000, samples=2_000, seed=1)
    held = [windows.collate(windows.__getitems__(list(range(j, j + 250)))) for j in range(0, 2_000, 250)]
    del held
    arrays, maps = _engine.kept_memory()[0]
    assert 0 < arrays <= most_arrays and maps <= most_maps

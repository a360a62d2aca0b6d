"""The variants of a VCF against pysam.VariantFile, and their windows for
scoring against a plain model of the rule over pysam's reads of the genome,
for every family's tokenizer."""

import gzip
import multiprocessing

import child
import pytest
import variant_model
from record_files import fasta_text, genome_records, write_genome
from tokenizer_cases import family_tokenizers

from tavrin_bulk import Genome, InputError, Tokenizer, Variants, VariantWindows

np = pytest.importorskip("numpy")
pysam = pytest.importorskip("pysam")


@pytest.fixture(scope="module")
def genome_and_vcfs(tmp_path_factory):
    """A genome of records long and short (one shorter than a window), and
    its VCF as plain text, gzip and BGZF."""
    folder = tmp_path_factory.mktemp("variants")
    records = genome_records(31, [5000, 1200, 300, 2500, 40])
    path = write_genome(folder, "g.fa", fasta_text(records, 60), False)
    seqs = {name.split(b" ")[0].decode(): seq for name, seq in records}
    text, lines = variant_model.random_vcf(4, seqs, 400)
    plain = folder / "v.vcf"
    plain.write_text(text)
    (folder / "v.vcf.gz").write_bytes(gzip.compress(text.encode(), mtime=0))
    pysam.tabix_compress(str(plain), str(folder / "v.bgzf.vcf.gz"), force=True)
    return path, folder, lines


@pytest.mark.parametrize("name", ["v.vcf", "v.vcf.gz", "v.bgzf.vcf.gz"])
def test_variants_are_pysams(genome_and_vcfs, name):
    _, folder, lines = genome_and_vcfs
    ours = Variants(folder / name)
    want, skipped = [], 0
    for record in pysam.VariantFile(str(folder / "v.vcf")):  # pysam reads no plain gzip
        ref = record.ref
        for alt in record.alts or ("",):
            if variant_model.is_bases(ref) and variant_model.is_bases(alt):
                want.append((record.chrom, record.pos - 1, ref, alt, record.id or "."))
            else:
                skipped += 1
    got = list(zip(ours.names, ours.positions.tolist(), ours.refs, ours.alts, ours.ids))
    assert got == want and ours.skipped == skipped and len(ours) == len(want)
    assert ours.positions.dtype == np.int64


@pytest.mark.parametrize("line, message", [
    ("chr0\t12\trs1\tA\n", "line 3: 4 columns where a VCF data line has at least 8"),
    ("chr0\t0\trs1\tA\tG\t.\t.\t.\n", "line 3: the position 0 is not a positive integer"),
    ("chr0\tx12\trs1\tA\tG\t.\t.\t.\n", "line 3: the position x12 is not a positive integer"),
])
def test_a_malformed_line_is_named(tmp_path, line, message):
    path = tmp_path / "bad.vcf"
    path.write_text("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + line)
    with pytest.raises(InputError, match=f"^{path}: {message}$"):
        Variants(path)


def model_items(genome_path, variants, width, strand, keep):
    """(name, position, ref, alt, strand, start, reference bases, alternative bases, offset) of
    every item, by the rule over pysam's reads."""
    fasta = pysam.FastaFile(str(genome_path))
    out = []
    for name, p, ref, alt in zip(variants.names, variants.positions.tolist(), variants.refs, variants.alts):
        seq = fasta.fetch(name).encode()
        if not keep(seq, p, ref):
            continue
        for s in (("+", "-") if strand == "both" else (strand,)):
            start, ref_window, alt_window, offset = variant_model.windows(seq, p, ref, alt, width, s)
            out.append((name, p, ref, alt, s, start, ref_window, alt_window, offset))
    return out


def matching(seq, p, ref):
    return seq[p:p + len(ref)].upper() == ref.upper().encode()


@pytest.mark.parametrize("tokenizer", family_tokenizers(), ids=repr)
@pytest.mark.parametrize("width, strand", [(101, "+"), (100, "-"), (1000, "both")])
def test_windows_are_the_rule_over_the_genome(genome_and_vcfs, tokenizer, width, strand):
    genome_path, folder, _ = genome_and_vcfs
    variants = Variants(folder / "v.vcf")
    data = VariantWindows(genome_path, tokenizer, variants, window=width, strand=strand, mismatch="skip")
    want = model_items(genome_path, variants, width, strand, matching)
    items = data.__getitems__(range(len(data)))
    assert len(items) == len(want) == len(data)
    for item, (name, p, ref, alt, s, start, ref_window, alt_window, offset) in zip(items, want):
        assert (item["name"], item["position"], item["ref"], item["alt"], item["strand"], item["start"],
                item["offset"], item["ref_matches"]) == (name, p, ref, alt, s, start, offset, True)
        assert item["ref_ids"].tolist() == tokenizer.encode(ref_window).tolist()
        assert item["alt_ids"].tolist() == tokenizer.encode(alt_window).tolist()


def test_mismatched_refs_in_each_mode(genome_and_vcfs):
    genome_path, folder, _ = genome_and_vcfs
    variants = Variants(folder / "v.vcf")
    genome = Genome(genome_path)
    wrong = [j for j, (n, p, r) in enumerate(zip(variants.names, variants.positions.tolist(), variants.refs))
             if genome.fetch(n, p, p + len(r)).upper() != r.upper().encode()]
    assert wrong, "the generated VCF holds REFs that do not match"
    tokenizer = Tokenizer("chars")
    with pytest.raises(ValueError, match=f"variant {wrong[0]} .* has REF .*; {len(wrong)} variants differ so"):
        VariantWindows(genome, tokenizer, variants, window=50)
    skipped = VariantWindows(genome, tokenizer, variants, window=50, mismatch="skip")
    kept = VariantWindows(genome, tokenizer, variants, window=50, mismatch="keep")
    assert len(skipped) == len(variants) - len(wrong) and skipped.skipped == variants.skipped + len(wrong)
    assert len(kept) == len(variants)
    flags = [item["ref_matches"] for item in kept.__getitems__(range(len(kept)))]
    assert [j for j, ok in enumerate(flags) if not ok] == wrong


def test_a_name_the_genome_lacks(genome_and_vcfs, tmp_path):
    genome_path, _, _ = genome_and_vcfs
    path = tmp_path / "x.vcf"
    path.write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr0\t5\t.\tA\tG\t.\t.\t.\n"
                    "chrZ\t5\t.\tA\tG\t.\t.\t.\n")
    with pytest.raises(KeyError, match="variant 1 \\(chrZ:5 A>G\\): 'chrZ' is not a record of"):
        VariantWindows(genome_path, Tokenizer("chars"), path, window=10)
    assert len(VariantWindows(genome_path, Tokenizer("chars"), path, window=10, mismatch="skip")) <= 1
    with pytest.raises(ValueError, match="window must be an int of 1 or more"):
        VariantWindows(genome_path, Tokenizer("chars"), path, window=0)


@pytest.mark.parametrize("packed", [False, True])
def test_collate_pads_or_packs_both_windows(genome_and_vcfs, packed):
    genome_path, folder, _ = genome_and_vcfs
    tokenizer = Tokenizer("overlapping", k=3)
    data = VariantWindows(genome_path, tokenizer, folder / "v.vcf", window=60, mismatch="skip", strand="both")
    items = data.__getitems__(range(8))
    batch = data.collate(items, packed=packed)
    for which in ("ref", "alt"):
        rows = [item[f"{which}_ids"] for item in items]
        want = tokenizer.pack(rows) if packed else tokenizer.pad(rows)
        for key, value in want.items():
            np.testing.assert_array_equal(batch[f"{which}_{key}"], value)
    assert batch["strand"] == ["+", "-"] * 4


def _items(data):
    return [(i["start"], i["ref_ids"].tolist(), i["alt_ids"].tolist()) for i in data.__getitems__(range(len(data)))]


@pytest.mark.slow_emulated
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_workers_and_threads_get_the_same_items(genome_and_vcfs, start):
    genome_path, folder, _ = genome_and_vcfs
    data = VariantWindows(genome_path, Tokenizer("overlapping", k=6), folder / "v.vcf.gz", window=200,
                          mismatch="skip", strand="both")
    want = _items(data)
    with multiprocessing.get_context(start).Pool(2) as pool:
        assert pool.map(_items, [data, data]) == [want, want]
    assert child.in_threads(lambda: _items(data)) == [want] * 4

"""tavrin in a few lines each: the seven functions over the records of a
FASTA file, then a file job (reads to proteins, and to a dataset of a model
family's IDs) and one batch of genome windows for a data loader, on the
files bundled beside this script.

    python examples/demo.py examples/sample.fa
"""

import shutil
import sys
import tempfile
from pathlib import Path

import tavrin

EXAMPLES = Path(__file__).resolve().parent


def read_fasta(path):
    """Yield (header, sequence bytes) pairs; sequence lines are joined as they are."""
    header, chunks = None, []
    for line in Path(path).read_bytes().splitlines():
        if line.startswith(b">"):
            if header is not None:
                yield header, b"".join(chunks)
            header, chunks = line[1:].decode(), []
        elif line.strip():
            chunks.append(line.strip())
    if header is not None:
        yield header, b"".join(chunks)


def preview(items, limit=6):
    shown = ", ".join(repr(x) for x in items[:limit])
    more = f", ... ({len(items)} in all)" if len(items) > limit else ""
    return f"[{shown}{more}]"


def kernels(path):
    print(tavrin.__doc__)
    for header, seq in read_fasta(path):
        protein = tavrin.translate_linear(seq)
        print(f"\n>{header}  ({len(seq)} bytes)")
        print(f"  sequence               {seq.decode()}")
        print(f"  translate_linear       {protein}")
        print(f"  translate_bidi         {tavrin.translate_bidi(seq)}")
        print(f"  aa_to_reduced          {tavrin.aa_to_reduced(protein)}")
        k = min(3, len(seq))
        print(f"  tokenize_bytes k={k}     {preview(tavrin.tokenize_bytes(seq, k))}")
        print(f"  tokenize_str k={k}       {preview(tavrin.tokenize_str(seq.decode(), k))}")
        print(f"  tokenize_gapped_bytes  {preview(tavrin.tokenize_gapped_bytes(seq, k, ord('N')))}")
        print(f"  tokenize_gapped_str    {preview(tavrin.tokenize_gapped_str(seq.decode(), k, ord('.')))}")


def file_jobs(work):
    """A gzipped FASTQ to protein FASTA, and to a Parquet dataset of the
    Nucleotide Transformer's IDs, on every core."""
    from tavrin_bulk import Tokenizer, translate_file

    reads = EXAMPLES / "reads.fq.gz"
    done = translate_file(reads, work / "proteins.fa")
    first = (work / "proteins.fa").read_text().splitlines()[:2]
    print(f"\ntranslate_file({reads.name}): {done}\n  {first[0]}\n  {first[1][:60]}...")
    tokenizer = Tokenizer("nonoverlapping", k=6)
    done = tokenizer.tokenize_file(reads, work / "reads.parquet", add_special_tokens=True)
    print(f"{tokenizer!r}.tokenize_file: {done}")


def windows(work):
    """A batch of the labelled regions of an indexed genome (BGZF, its
    indexes made beside it), as a DataLoader's worker makes it."""
    from tavrin_bulk import Genome, GenomeWindows, Tokenizer

    path = work / "genome.fa.gz"
    shutil.copy(EXAMPLES / "genome.bgzf.fa.gz", path)  # the indexes go beside the copy
    genome = Genome(path)
    data = GenomeWindows(genome, Tokenizer("chars"), regions=EXAMPLES / "regions.bed", columns=["label", "score"],
                         add_special_tokens=True)
    items = data.__getitems__(range(4))
    batch = data.collate(items)
    print(f"\nGenome: {', '.join(f'{name} ({n:,} bases)' for name, n in genome.lengths.items())}, BGZF")
    print(f"GenomeWindows over {len(data)} regions of {EXAMPLES.name}/regions.bed, by HyenaDNA's characters")
    first = items[0]
    print(f"  item 0: {first['name']}:{first['start']}-{first['end']} ({first['strand']}) {first['label']}, "
          f"input_ids {first['input_ids'][:8].tolist()} ... ({len(first['input_ids'])})")
    print(f"  collate(items 0-3): input_ids {batch['input_ids'].shape} padded on the left, "
          f"labels {batch['label']}")


def main(path):
    kernels(path)
    with tempfile.TemporaryDirectory() as work:
        file_jobs(Path(work))
        windows(Path(work))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else EXAMPLES / "sample.fa")

"""Run every tavrin function over the records of a FASTA file.

    python examples/demo.py examples/sample.fa
"""

import sys
from pathlib import Path

import tavrin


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


def main(path):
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


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_name("sample.fa"))

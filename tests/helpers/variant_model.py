"""VCF files of every kind of variant, and a plain model of the windows a
variant is scored in: the reference window and the window with the
alternative allele put in, by the rule VariantWindows states."""

import random

# U pairs with A as T does; S, W and N are their own complements.
COMPLEMENT = dict(zip(b"ACGTUNacgtunRYKMBVDHSWrykmbvdhsw", b"TGCAANtgcaanYRMKVBHDSWyrmkvbhdsw"))


def reverse_complement(seq):
    return bytes(COMPLEMENT.get(b, b) for b in reversed(seq))


def random_vcf(seed, genome, count):
    """(text, lines): a VCF over genome ({name: bases}) of SNVs, insertions,
    deletions, MNPs, multi-allelic lines, symbolic alleles, absent ALTs, lower
    case and REFs the genome lacks, positions at record starts and ends among
    them; lines are
    (name, 1-based position, id, ref, [alts])."""
    rng = random.Random(seed)
    names = list(genome)
    lines = []
    for j in range(count):
        name = rng.choice(names)
        seq = genome[name]
        p = rng.choice([0, len(seq) - 1, rng.randrange(len(seq))])
        r = min(rng.choice([1, 1, 1, 2, 3, 8]), len(seq) - p)
        ref = seq[p:p + r].decode()
        kind = rng.random()
        if kind < 0.4:
            alts = [rng.choice("ACGT")]
            ref = ref[0]
        elif kind < 0.55:
            alts = [ref[0] + "".join(rng.choice("ACGT") for _ in range(rng.randrange(1, 30)))]
            ref = ref[0]
        elif kind < 0.7:
            alts = [ref[0]]
        elif kind < 0.8:
            alts = ["".join(rng.choice("ACGTacgt") for _ in ref)]
        elif kind < 0.9:
            alts = [rng.choice("ACGT"), ref[0] + "TT", "<DEL>", "*"][:rng.randrange(1, 5)]
            ref = ref[0]
        else:
            alts = [rng.choice(["<INS>", ".", "G]chr1:5]", "A.", "ACGTR"])]
        if rng.random() < 0.2:
            ref = ref.lower()
        if rng.random() < 0.08:  # a REF the genome does not hold there (mostly)
            ref = rng.choice("ACGT") * len(ref)
        lines.append((name, p + 1, rng.choice([".", f"rs{j}"]), ref, alts))
    lines.sort(key=lambda line: (names.index(line[0]), line[1]))
    head = ["##fileformat=VCFv4.2"] + [f"##contig=<ID={n},length={len(s)}>" for n, s in genome.items()]
    head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1")
    body = [f"{n}\t{p}\t{i}\t{ref}\t{','.join(alts)}\t50\tPASS\tDP=10\tGT\t0/1" for n, p, i, ref, alts in lines]
    return "\n".join(head + body) + "\n", lines


def is_bases(allele):
    return bool(allele) and all(c in "ACGTNacgtn" for c in allele)


def windows(seq, p, ref, alt, width, strand):
    """(start, reference window, alternative window, offset) of a variant at
    0-based p in a record `seq` (bytes), by the rule."""
    n = min(width, len(seq))
    s = min(max(p - width // 2, 0), len(seq) - width) if len(seq) >= width else 0
    ref_window = seq[s:s + n]
    alt_window = (seq[s:p] + alt.encode() + seq[p + len(ref):])[:n]
    if strand == "-":
        return s, reverse_complement(ref_window), reverse_complement(alt_window), n - (p - s) - len(ref)
    return s, ref_window, alt_window, p - s

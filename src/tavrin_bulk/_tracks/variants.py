"""The variants of a VCF, plain, gzip or BGZF: one entry for each alternative
allele, parsed by the engine as the text is read (and inflated)."""

import os

from .. import _engine
from .._files.input import InputError, Source, engine_faults, open_input


class Variants:
    """The variants of a VCF (plain, gzip or BGZF): len() entries, one for
    each alternative allele of a data line, in the file's order (a
    multi-allelic line gives one entry per ALT, in its order).

    names (each entry's chromosome), positions (a numpy int64 array, 0-based,
    of the first REF base), refs, alts and ids.  Symbolic alleles (<DEL>, *,
    breakends), an absent ALT and alleles of letters other than A, C, G, T and
    N (either case) are left out and counted in `skipped`.  Header lines are
    read for nothing but their place; genotype columns are not read.  A line
    with fewer than eight columns, or a position that is not a positive
    integer, is an InputError naming the file and the line.  A Variants
    pickles whole."""

    def __init__(self, path):
        self.path = os.fspath(path)
        parser = _engine.VcfParser(self.path)
        raw, name = open_input(self.path)
        try:
            source = Source(raw)
            try:
                with engine_faults():
                    while True:
                        parts, fault, _ = source.read()
                        for part in parts:
                            parser.feed(part)
                        if fault:
                            raise InputError(f"{name}: {fault}")
                        if not parts:
                            break
                    parser.finish()
            finally:
                source.close()
        finally:
            raw.close()
        chroms, places, self.positions, self.refs, self.alts, self.ids, self.skipped = parser.variants()
        self.chromosomes = chroms
        self.names = [chroms[place] for place in places.tolist()]

    def __len__(self):
        return len(self.positions)

    def __repr__(self):
        return f"<Variants of {self.path}: {len(self)} alleles, {self.skipped} left out>"

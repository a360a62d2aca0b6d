"""Bulk work around the tavrin kernels, on a native engine of its own (the
module tavrin_bulk._engine, built on the same kernels), without the
interpreter lock and on every core.

Files through tavrin: FASTA or FASTQ, plain or gzip, in; protein FASTA out.

    from tavrin_bulk import translate_file
    done = translate_file("reads.fq.gz", "proteins.fa.gz", bidi=True)

k-mer IDs for language models, as numpy arrays, and whole files as Parquet:

    from tavrin_bulk import Vocabulary, kmer_ids, kmer_ids_batch, tokenize_file
    vocab = Vocabulary.kmers(6)                 # or Vocabulary.load("vocab.txt")
    ids = kmer_ids("ACGTACGTAC", 6, vocab)      # numpy int32 array
    batch = kmer_ids_batch(reads, 6, vocab, add_special_tokens=True, max_length=512)
    tokenize_file("reads.fq.gz", "reads.parquet", 6, vocab)

Every family of DNA models, ID for ID (overlapping or non-overlapping
k-mers, characters, bytes, or a tokenizer.json's BPE):

    from tavrin_bulk import Tokenizer
    tokenizer = Tokenizer.from_file("vocab.txt", "nonoverlapping")
    batch = tokenizer.encode_batch(reads, add_special_tokens=True)
    tokenizer.tokenize_file("reads.fq.gz", "reads.parquet", add_special_tokens=True)

Training straight from a genome (FASTA, plain or BGZF, read at random
through samtools' indexes), windows cut as a data loader asks for them:

    from tavrin_bulk import Genome, GenomeWindows
    genome = Genome("genome.fa.gz")
    data = GenomeWindows(genome, tokenizer, window=1000, samples=100_000, strand="random")
    batch = data.collate(data.__getitems__(range(32)))

On many ranks, each epoch a permutation dealt as torch's DistributedSampler
deals it, in (epoch, index) pairs the datasets take as they are, so that a
run resumes where it stopped:

    from tavrin_bulk import WindowSampler
    sampler = WindowSampler(data, seed=1, rank=rank, world_size=world_size)
    loader = DataLoader(data, sampler=sampler, batch_size=32, collate_fn=data.collate)
    sampler.load_state_dict(saved)               # from sampler.state_dict()

Signal tracks as targets (bigWig, binned as sequence-to-function models
learn them), and variants of a VCF as reference and alternative windows
for zero-shot scoring:

    from tavrin_bulk import BigWig, Variants, VariantWindows
    data = GenomeWindows(genome, tokenizer, window=4096, samples=10_000,
                         tracks={"dnase": "dnase.bw"}, bin_size=32)
    scoring = VariantWindows(genome, tokenizer, Variants("clinvar.vcf.gz"), window=1000)

The same jobs on the command line are `tavrin-translate` and `tavrin-tokenize`.
The tavrin extension itself reads no files and holds the interpreter lock.

The package by layer, each importing only those below it: _engine (the
native engine); _files (the frame of the file jobs); _jobs (translation and
Parquet datasets on that frame); _tracks (bigWig tracks, VCF variants);
_tokens and _genome (tokenizers of every family; genomes, BED files and the
window and variant datasets); and at the top this module, cli and
__main__.
"""

from ._files.input import InputError
from ._jobs.translate import FileTranslation, translate_file

__all__ = ["BigWig", "FileTokenization", "FileTranslation", "Genome", "GenomeWindows", "InputError", "Mixture",
           "Tokenizer", "VariantWindows", "Variants", "Vocabulary", "WindowSampler", "kmer_ids", "kmer_ids_batch",
           "kmer_ids_flat", "shipped_vocabulary", "tokenize_file", "translate_file"]

# Loaded when first asked for: the translation command starts without the
# engine or the token code.
_LATER = {"Tokenizer": "_tokens.tokenizer", "Vocabulary": "_tokens.vocabulary",
          "shipped_vocabulary": "_tokens.families", "kmer_ids": "_tokens.kmers", "kmer_ids_batch": "_tokens.kmers",
          "kmer_ids_flat": "_tokens.kmers", "tokenize_file": "_tokens.kmers", "FileTokenization": "_jobs.dataset",
          "Genome": "_genome.genome", "GenomeWindows": "_genome.windows", "BigWig": "_tracks.bigwig",
          "Variants": "_tracks.variants", "VariantWindows": "_genome.variant_windows",
          "WindowSampler": "_genome.sampler", "Mixture": "_genome.mixture"}


def __getattr__(name):
    if name in _LATER:
        import importlib

        value = getattr(importlib.import_module(f".{_LATER[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_LATER))

"""The k-mer functions: overlapping k-mer IDs of a sequence, a batch or a
whole file, with a Vocabulary and k given each time.  Each is a thin wrapper
over a Tokenizer of the overlapping scheme, kept here for each vocabulary,
k, stride and way of reading letters (these calls are made per read).

The windows are those tavrin.tokenize_bytes makes (every stride-th of them);
the engine reads each one as a number, two bits a base, and looks it up in a
table, without the interpreter lock.
"""

from .tokenizer import Tokenizer
from .vocabulary import Vocabulary


def kmer_tokenizer(k, vocab, stride=1, as_is=False):
    """The overlapping tokenizer over vocab that the k-mer functions use.
    Unlike Tokenizer's own, it takes any vocabulary: windows it lacks get
    its unknown token."""
    if not isinstance(vocab, Vocabulary):
        raise TypeError(f"vocab must be a Vocabulary, not {type(vocab).__name__}")
    return vocab.kept(("kmer tokenizer", k, stride, bool(as_is)),
                      lambda: Tokenizer("overlapping", vocab, k, stride=stride, as_is=as_is, _check_fits=False))


def kmer_ids(seq, k, vocab, *, stride=1, as_is=False, strands="+", dtype="int32"):
    """The IDs of the k-mer windows of seq as a 1-D numpy array.

    seq: str (its UTF-8 bytes), bytes, bytearray or any contiguous buffer.
    The windows are those tavrin.tokenize_bytes(seq, k) gives, every
    stride-th of them (1: overlapping k-mers, k: non-overlapping).  Letters
    are read as the file jobs read them (lower case as upper case, U as T)
    unless as_is.  A window not in vocab gets its unknown token's ID.  k is 1
    to 32.  Unlike tokenize_bytes, a sequence shorter than k gives an empty
    array, not an error.  dtype: int32, int64, or uint16 for a vocabulary
    whose IDs are below 65,536.  strands="both": a 2-D array, the IDs of seq
    and those of its reverse complement.  The interpreter lock is released
    meanwhile.
    """
    tokenizer = kmer_tokenizer(k, vocab, stride, as_is)
    if strands == "+":
        return tokenizer.encode(seq, dtype=dtype)
    both = tokenizer.encode_flat([seq], strands=strands, dtype=dtype)[0]
    return both.reshape(2, -1)


def kmer_ids_batch(seqs, k, vocab, *, stride=1, as_is=False, strands="+", add_special_tokens=False, max_length=None,
                   truncation=True, dtype="int32"):
    """A batch as models take it: {"input_ids", "attention_mask"}, two numpy
    arrays of shape (len(seqs), length).

    Each row is the IDs of kmer_ids(seq, k, vocab) (with CLS before and SEP
    after when add_special_tokens), then the padding token's ID to the
    length; the mask is 1 over the tokens and 0 over the padding.  The length
    is the longest row's, or max_length when given: longer rows are cut to it
    (keeping their SEP) unless truncation is False, which makes them an
    error.  A sequence shorter than k has no windows: its row is padding
    only (or CLS, SEP and padding).  Hugging Face's return_tensors="np"
    layout: torch.from_numpy takes each array as it is.  strands="both": each
    sequence's row is followed by the row of its reverse complement.
    """
    return kmer_tokenizer(k, vocab, stride, as_is).encode_batch(
        seqs, add_special_tokens=add_special_tokens, max_length=max_length, truncation=truncation,
        padding_side="right", strands=strands, dtype=dtype)


def kmer_ids_flat(seqs, k, vocab, *, stride=1, as_is=False, strands="+", add_special_tokens=False, dtype="int32"):
    """The IDs of a batch packed end to end: (ids, offsets), where sequence j's
    IDs (with CLS and SEP around them when add_special_tokens) are
    ids[offsets[j]:offsets[j + 1]]; offsets is int64, len(seqs) + 1 long.
    For packing sequences into fixed-length training blocks.  strands="both":
    each sequence is followed by its reverse complement (2 * len(seqs) rows)."""
    return kmer_tokenizer(k, vocab, stride, as_is).encode_flat(seqs, add_special_tokens=add_special_tokens,
                                                               strands=strands, dtype=dtype)


def tokenize_file(source, destination, k=None, vocab=None, *, tokenizer=None, add_special_tokens=False, stride=1,
                  as_is=False, window=None, overlap=0, strands="+", min_length=None, progress=False, threads=None,
                  format="parquet", shards=None):
    """Every record of a FASTA or FASTQ file as rows of a Parquet file: name
    (string: its header up to the first space or tab) and input_ids
    (list<int32>: the IDs of its sequence).

    The IDs are tokenizer's (a Tokenizer: any family's rule, loaded by
    Tokenizer.from_file), or overlapping k-mers over vocab (a Vocabulary;
    default: the built-in Vocabulary.kmers(k)), every stride-th of them;
    give one or the other.  add_special_tokens: each row between the
    family's special tokens.

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes.  destination: the Parquet file to
    write; it may not be the input.  Sequences are read as translate_file
    reads them (lines joined; lower case as upper case, U as T, spaces and
    tabs dropped) unless as_is (the tokenizer's own, with one).

    A record is one row, unless window is given: then each record is cut
    into windows of `window` bases starting every window - overlap bases
    (0, window - overlap, ...; the last is the first that reaches the
    record's end and holds what remains; a record of window bases or fewer
    is one window), each a row tokenized on its own, with a start column
    (int64, 0-based in the record).  strands="both" writes after each row
    the row of its reverse complement (IUPAC codes complemented), with a
    strand column ("+" or "-"; start stays the forward position).
    min_length: rows of fewer bases are not written.

    The schema: name string, [start int64,] [strand string,] input_ids
    list<element: int32>, every field not null; IDs bit-packed (13 bits each
    for the built-in set at k = 6), nothing else compressed.

    format="megatron" writes Megatron's indexed dataset instead, as
    megatron-core's IndexedDataset(destination) reads it: destination.bin
    with the IDs (uint16 when the vocabulary's IDs are all below 65,500,
    else int32) and destination.idx, a sequence per row (the IDs the
    Parquet file's row holds) and a document per record.

    shards=N deals the rows in turn to N files in the folder destination,
    part-00000-of-0000N.parquet and on (.bin and .idx for Megatron), whose
    row counts differ by at most one; a folder already there is replaced if
    it holds nothing but shards.  The folder is written as .NAME.partial
    beside it and renamed once whole.

    The file is written under a hidden name beside destination
    (.NAME.partial) and renamed to destination once whole: a dataset under
    its final name is always complete.  Bad input raises InputError, whose
    message names the input and the partial file, which keeps the rows
    before the fault and reads back.  Returns FileTokenization(records,
    rows, ids).
    """
    if tokenizer is None:
        if k is None:
            raise ValueError("give k (and a vocab), or a tokenizer")
        if vocab is not None and not isinstance(vocab, Vocabulary):
            raise TypeError(f"vocab must be a Vocabulary, not {type(vocab).__name__}")
        tokenizer = Tokenizer("overlapping", vocab, k, stride=stride, as_is=as_is)
    elif k is not None or vocab is not None or stride != 1 or as_is:
        raise ValueError("k, vocab, stride and as_is are the tokenizer's own: give them to it")
    elif not isinstance(tokenizer, Tokenizer):
        raise TypeError(f"tokenizer must be a Tokenizer, not {type(tokenizer).__name__}")
    return tokenizer.tokenize_file(source, destination, add_special_tokens=add_special_tokens, window=window,
                                   overlap=overlap, strands=strands, min_length=min_length, progress=progress,
                                   threads=threads, format=format, shards=shards)


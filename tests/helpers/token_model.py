"""A deliberately plain Python model of k-mer IDs: the windows sliced one by
one, read as the file jobs read letters, and looked up in a dict."""

import itertools

# Every lower-case letter as upper case, U as T.
FOLD = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyzU", b"ABCDEFGHIJKLMNOPQRSTTVWXYZT")
SPECIALS = ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")


class Missing(Exception):
    """A window without an ID in a vocabulary without an unknown token."""

    def __init__(self, start):
        super().__init__(start)
        self.start = start


def as_bytes(seq):
    return seq.encode() if isinstance(seq, str) else bytes(seq)


def kmer_ids(seq, k, vocab, unk, stride=1, as_is=False):
    """vocab: {bytes: id}; unk: the unknown ID or None."""
    data = as_bytes(seq)
    if not as_is:
        data = data.translate(FOLD)
    out = []
    for start in range(0, len(data) - k + 1, stride):
        id_ = vocab.get(data[start : start + k], unk)
        if id_ is None:
            raise Missing(start)
        out.append(id_)
    return out


def kmer_set(k, specials=SPECIALS):
    """The built-in vocabulary as a dict: specials, then k-mers in sorted order."""
    vocab = {s.encode(): i for i, s in enumerate(specials)}
    for letters in itertools.product("ACGT", repeat=k):
        vocab["".join(letters).encode()] = len(vocab)
    return vocab


class KmerSet:
    """The built-in vocabulary looked up by rule, for k too large for a dict:
    specials first, then a k-mer's ID is their count plus its number in base 4."""

    def __init__(self, k, specials=SPECIALS):
        self.k, self.specials = k, {s.encode(): i for i, s in enumerate(specials)}

    def get(self, token, default=None):
        if token in self.specials:
            return self.specials[token]
        if len(token) != self.k or token.strip(b"ACGT"):
            return default
        return len(self.specials) + int(token.translate(bytes.maketrans(b"ACGT", b"0123")), 4)


def padded(rows, pad, max_length=None):
    """input_ids and attention_mask as lists of lists."""
    width = max_length if max_length is not None else max((len(r) for r in rows), default=0)
    ids = [r[:width] + [pad] * (width - len(r[:width])) for r in rows]
    mask = [[1] * min(len(r), width) + [0] * (width - min(len(r), width)) for r in rows]
    return ids, mask


# What Python's str.split() splits at, in ASCII (the non-overlapping family's
# tokenizer splits the text that starts no token with it).
SPLITS = b" \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f"


def longest_match_ids(seq, vocab, unk, as_is=False):
    """The non-overlapping rule, one obvious step at a time: at each place from
    the left, the longest token of vocab ({bytes: ID}) there; a run of bytes
    where no token starts is one unk per piece between whitespace."""
    seq = as_bytes(seq)
    if not as_is:
        seq = seq.translate(FOLD)
    lengths = sorted({len(t) for t in vocab if t}, reverse=True)
    out, i, run_start = [], 0, None

    def end_run(stop):
        j = run_start
        while j < stop:
            if seq[j] in SPLITS:
                j += 1
                continue
            if unk is None:
                raise Missing(j)
            out.append(unk)
            while j < stop and seq[j] not in SPLITS:
                j += 1

    while i < len(seq):
        found = next((L for L in lengths if seq[i:i + L] in vocab and i + L <= len(seq)), None)
        if found is None:
            if run_start is None:
                run_start = i
            i += 1
            continue
        if run_start is not None:
            end_run(i)
            run_start = None
        out.append(vocab[seq[i:i + found]])
        i += found
    if run_start is not None:
        end_run(len(seq))
    return out

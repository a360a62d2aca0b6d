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

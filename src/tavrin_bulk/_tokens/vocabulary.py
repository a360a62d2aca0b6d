"""Vocabularies: tokens and their IDs, built in or loaded from what a model
ships (a vocab.txt or a WordLevel tokenizer.json), held by the engine so
that its rules read them without the interpreter lock.
"""

from .. import _engine
from .._files.input import InputError
from .tokenizer_json import TokenizerJson

SPECIALS = ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")
SPECIAL_NAMES = ("unk", "pad", "cls", "sep", "mask")
MAX_ID = 2**31 - 1
KMER_SET_MAX_K = 15
# Things kept for each vocabulary (Vocabulary.kept), at most.
KEPT = 64


def _token_bytes(token, where):
    if isinstance(token, str):
        return token.encode()
    if isinstance(token, bytes):
        return token
    raise TypeError(f"{where}: a token must be str or bytes, not {type(token).__name__}")


class Vocabulary:
    """Tokens and their IDs, for kmer_ids and its batch forms.

    Vocabulary(tokens) takes a mapping of token to ID, or a sequence of tokens
    (the ID of each being its place).  Tokens are str (their UTF-8 bytes are
    matched) or bytes.  The named special tokens are looked up among the
    tokens: a window that is not in the vocabulary gets the unknown token's ID
    (when there is none, the call that meets such a window raises
    ValueError), padding takes the padding token's ID, and the CLS and SEP
    tokens go around each sequence when asked for.  Pass None for a special
    the vocabulary should not use.

    Also: Vocabulary.kmers(k) (the built-in set), Vocabulary.from_vocab_txt,
    Vocabulary.from_tokenizer_json and Vocabulary.load (either file).  A
    vocabulary pickles, for worker processes.
    """

    __slots__ = ("_native", "_specials", "_kept")

    def __init__(self, tokens, *, unk_token="[UNK]", pad_token="[PAD]", cls_token="[CLS]", sep_token="[SEP]",
                 mask_token="[MASK]"):
        if hasattr(tokens, "keys"):
            pairs = ((token, tokens[token]) for token in tokens.keys())
        else:
            pairs = ((token, i) for i, token in enumerate(tokens))
        native = _engine.Vocabulary()
        for token, id_ in pairs:
            _add(native, _token_bytes(token, "Vocabulary"), id_, "Vocabulary")
        self._set_up(native, unk_token, pad_token, cls_token, sep_token, mask_token)

    def _set_up(self, native, unk, pad, cls, sep, mask):
        self._native = native
        self._kept = {}
        self._specials = {}
        for name, token in zip(SPECIAL_NAMES, (unk, pad, cls, sep, mask)):
            id_ = -1 if token is None else native.find(_token_bytes(token, f"{name}_token"))
            self._specials[name] = (token, None if id_ < 0 else id_)
        native.unknown = -1 if self.unk_id is None else self.unk_id

    @classmethod
    def _made(cls, native, specials):
        vocab = cls.__new__(cls)
        vocab._set_up(native, *specials)
        return vocab

    @classmethod
    def kmers(cls, k, specials=SPECIALS, *, unk_token="[UNK]", pad_token="[PAD]", cls_token="[CLS]",
              sep_token="[SEP]", mask_token="[MASK]"):
        """The built-in vocabulary: the special tokens first (IDs 0, 1, ...), then
        every k-mer over A, C, G, T in sorted order, AA..A first and TT..T last.
        So a k-mer's ID is len(specials) plus its number in base 4 with A = 0,
        C = 1, G = 2, T = 3.  k is 1 to 15; nothing is stored per k-mer."""
        if isinstance(k, bool) or not isinstance(k, int) or not 1 <= k <= KMER_SET_MAX_K:
            raise ValueError(f"k must be between 1 and {KMER_SET_MAX_K} for the built-in set of k-mers")
        native = _engine.Vocabulary()
        for i, token in enumerate(specials):
            _add(native, _token_bytes(token, "specials"), i, "specials")
        if not native.add_kmer_set(k, len(specials)):
            raise ValueError(f"a special token is a {k}-mer over ACGT")
        return cls._made(native, (unk_token, pad_token, cls_token, sep_token, mask_token))

    @classmethod
    def from_vocab_txt(cls, path, *, unk_token="[UNK]", pad_token="[PAD]", cls_token="[CLS]", sep_token="[SEP]",
                       mask_token="[MASK]"):
        """A BERT-style vocab.txt: one token a line, its ID the line's number
        from 0.  A line that is not UTF-8 or repeats a token is an error that
        names the file and the line."""
        with open(path, "rb") as f:
            data = f.read()
        native = _engine.Vocabulary()
        seen = {}
        lines = data.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()  # the line break that ends the last line
        for number, line in enumerate(lines):
            if line.endswith(b"\r"):
                line = line[:-1]
            try:
                line.decode()
            except UnicodeDecodeError:
                raise InputError(f"{path}: line {number + 1} is not UTF-8") from None
            if line in seen:
                raise InputError(f"{path}: line {number + 1} repeats the token {line.decode()!r} of line "
                                 f"{seen[line] + 1}")
            seen[line] = number
            native.add(line, number)
        return cls._made(native, (unk_token, pad_token, cls_token, sep_token, mask_token))

    @classmethod
    def from_tokenizer_json(cls, path, *, pad_token="[PAD]", cls_token="[CLS]", sep_token="[SEP]",
                            mask_token="[MASK]"):
        """A Hugging Face tokenizer.json whose model is WordLevel: its vocab,
        its added tokens, and its unk_token as the unknown token."""
        return word_level(TokenizerJson.read(path), pad_token=pad_token, cls_token=cls_token, sep_token=sep_token,
                          mask_token=mask_token)

    @classmethod
    def load(cls, path, **specials):
        """from_tokenizer_json for a path ending in .json, else from_vocab_txt."""
        if str(path).endswith(".json"):
            return cls.from_tokenizer_json(path, **specials)
        return cls.from_vocab_txt(path, **specials)

    def _id(self, name):
        return self._specials[name][1]

    def _token(self, name):
        return self._specials[name][0]

    unk_id = property(lambda self: self._id("unk"), doc="the unknown token's ID, or None")
    pad_id = property(lambda self: self._id("pad"), doc="the padding token's ID, or None")
    cls_id = property(lambda self: self._id("cls"), doc="the CLS token's ID, or None")
    sep_id = property(lambda self: self._id("sep"), doc="the SEP token's ID, or None")
    mask_id = property(lambda self: self._id("mask"), doc="the mask token's ID, or None")
    # The names given for each special token (None: not used), whether the
    # vocabulary holds it or not (its ID is None then).
    unk_token = property(lambda self: self._token("unk"), doc="the unknown token named, or None")
    pad_token = property(lambda self: self._token("pad"), doc="the padding token named, or None")
    cls_token = property(lambda self: self._token("cls"), doc="the CLS token named, or None")
    sep_token = property(lambda self: self._token("sep"), doc="the SEP token named, or None")
    mask_token = property(lambda self: self._token("mask"), doc="the mask token named, or None")

    @property
    def max_id(self):
        """The largest ID (-1 for an empty vocabulary)."""
        return self._native.max_id

    def kmer_lengths(self):
        """The lengths of the tokens of A, C, G and T only (the built-in set's k among them)."""
        lengths = {len(token) for token in self._native.tokens() if token and not token.strip(b"ACGT")}
        if self._native.kmer_set is not None:
            lengths.add(self._native.kmer_set[0])
        return lengths

    def kept(self, key, make):
        """make(), made once for each key and kept with this vocabulary (up
        to KEPT of them; the k-mer functions keep their tokenizers here, as
        these calls are made per read).  A key that cannot be one is not
        kept."""
        try:
            return self._kept[key]
        except KeyError:
            pass
        except TypeError:
            return make()
        value = make()
        if len(self._kept) >= KEPT:
            self._kept.clear()
        self._kept[key] = value
        return value

    def rule(self, scheme, k, *, stride=1, as_is=False, prefix=(), suffix=()):
        """The engine's rule that reads sequences into IDs of this vocabulary
        by `scheme` (its k and stride), with the IDs prefix and suffix around
        each row, as a Tokenizer runs it."""
        return _engine.TokenRule(scheme=scheme, k=k, stride=stride, as_is=as_is, vocabulary=self._native,
                                 prefix=list(prefix), suffix=list(suffix))

    def __len__(self):
        return len(self._native)

    def get(self, token, default=None):
        id_ = self._native.find(_token_bytes(token, "get"))
        return default if id_ < 0 else id_

    def __getitem__(self, token):
        id_ = self.get(token)
        if id_ is None:
            raise KeyError(token)
        return id_

    def __contains__(self, token):
        return isinstance(token, (str, bytes)) and self.get(token) is not None

    def to_dict(self):
        """{token: ID}, tokens as str (bytes where they are not UTF-8)."""
        out = {}
        for token, id_ in self._native.tokens().items():
            try:
                out[token.decode()] = id_
            except UnicodeDecodeError:
                out[token] = id_
        kmer_set = self._native.kmer_set
        if kmer_set is not None:
            import itertools

            k, first = kmer_set
            for i, letters in enumerate(itertools.product("ACGT", repeat=k)):
                out["".join(letters)] = first + i
        return out

    def save_vocab_txt(self, path):
        """Write the vocabulary as a vocab.txt (IDs must be 0 to len - 1)."""
        by_id = sorted((id_, token) for token, id_ in self.to_dict().items())
        if [id_ for id_, _ in by_id] != list(range(len(by_id))):
            raise ValueError("a vocab.txt needs the IDs 0 to len(vocabulary) - 1, each once")
        with open(path, "wb") as f:
            for _, token in by_id:
                f.write((token.encode() if isinstance(token, str) else token) + b"\n")

    def __repr__(self):
        specials = ", ".join(f"{name}_token={token!r}" for name, (token, id_) in self._specials.items()
                             if id_ is not None)
        return f"<Vocabulary of {len(self)} tokens{', ' if specials else ''}{specials}>"

    def __reduce__(self):
        names = tuple(token for token, _ in self._specials.values())
        return _rebuilt, (self._native.tokens(), self._native.kmer_set, names)


def _rebuilt(tokens, kmer_set, specials):
    """A pickled Vocabulary made again: its tokens, its built-in k-mers, its specials."""
    native = _engine.Vocabulary()
    for token, id_ in tokens.items():
        native.add(token, id_)
    if kmer_set is not None:
        native.add_kmer_set(*kmer_set)
    return Vocabulary._made(native, specials)


def _add(native, token, id_, where):
    """token with id_ into native; a bad ID or a token given twice is bad input, named by `where`."""
    if isinstance(id_, bool) or not isinstance(id_, int) or not 0 <= id_ <= MAX_ID:
        raise InputError(f"{where}: an ID must be an int from 0 to {MAX_ID}, not {id_!r}")
    if not native.add(token, id_):
        raise InputError(f"{where}: the token {token.decode(errors='replace')!r} appears twice")


def word_level(tokenizer_json, *, pad_token="[PAD]", cls_token="[CLS]", sep_token="[SEP]", mask_token="[MASK]"):
    """The Vocabulary of a WordLevel tokenizer.json already read (a TokenizerJson)."""
    native = _engine.Vocabulary()
    unk = tokenizer_json.word_level(lambda token, id_, where: _add(native, token, id_, where), native.find)
    return Vocabulary._made(native, (unk, pad_token, cls_token, sep_token, mask_token))

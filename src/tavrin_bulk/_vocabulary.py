"""k-mer IDs for language models: a vocabulary, and the IDs of a sequence's
windows as numpy arrays, one sequence at a time or a batch at a time.

The windows are those tavrin.tokenize_bytes makes (every stride-th of them);
the engine reads each one as a number, two bits a base, and looks it up in a
table, without the interpreter lock.
"""

from . import _engine

SPECIALS = ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")
MAX_ID = 2**31 - 1
KMER_SET_MAX_K = 15
ID_TYPES = ("int32", "int64", "uint16")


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
    Vocabulary.from_tokenizer_json and Vocabulary.load (either file).
    """

    __slots__ = ("_native", "_specials", "_rules")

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
        self._rules = {}  # the engine's rules over this vocabulary, by kmer_rule's arguments
        self._specials = {}
        for name, token in (("unk", unk), ("pad", pad), ("cls", cls), ("sep", sep), ("mask", mask)):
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
                raise ValueError(f"{path}: line {number + 1} is not UTF-8") from None
            if line in seen:
                raise ValueError(f"{path}: line {number + 1} repeats the token {line.decode()!r} of line "
                                 f"{seen[line] + 1}")
            seen[line] = number
            native.add(line, number)
        return cls._made(native, (unk_token, pad_token, cls_token, sep_token, mask_token))

    @classmethod
    def from_tokenizer_json(cls, path, *, pad_token="[PAD]", cls_token="[CLS]", sep_token="[SEP]",
                            mask_token="[MASK]"):
        """A Hugging Face tokenizer.json whose model is WordLevel: its vocab,
        its added tokens, and its unk_token as the unknown token."""
        import json

        try:
            with open(path, "rb") as f:
                data = json.load(f)
        except UnicodeDecodeError:
            raise ValueError(f"{path}: not UTF-8") from None
        except json.JSONDecodeError as e:
            raise ValueError(f"{path}: not JSON ({e.msg} at line {e.lineno}, column {e.colno})") from None
        model = data.get("model") if isinstance(data, dict) else None
        if not isinstance(model, dict):
            raise ValueError(f"{path}: no 'model' object")
        if model.get("type") != "WordLevel":
            raise ValueError(f"{path}: model.type is {model.get('type')!r}, not 'WordLevel'")
        vocab = model.get("vocab")
        if not isinstance(vocab, dict):
            raise ValueError(f"{path}: model.vocab is not an object of token to ID")
        native = _engine.Vocabulary()
        for token, id_ in vocab.items():
            _add(native, token.encode(), id_, f"{path}: model.vocab[{token!r}]")
        for i, added in enumerate(data.get("added_tokens") or ()):
            where = f"{path}: added_tokens[{i}]"
            if not isinstance(added, dict) or not isinstance(added.get("content"), str):
                raise ValueError(f"{where} has no 'content'")
            token = added["content"].encode()
            known = native.find(token)
            if known < 0:
                _add(native, token, added.get("id"), where)
            elif known != added.get("id"):
                raise ValueError(f"{where}: {added['content']!r} has ID {added.get('id')!r} there and {known} in "
                                 "model.vocab")
        return cls._made(native, (model.get("unk_token"), pad_token, cls_token, sep_token, mask_token))

    @classmethod
    def load(cls, path, **specials):
        """from_tokenizer_json for a path ending in .json, else from_vocab_txt."""
        if str(path).endswith(".json"):
            return cls.from_tokenizer_json(path, **specials)
        return cls.from_vocab_txt(path, **specials)

    def _id(self, name):
        return self._specials[name][1]

    unk_id = property(lambda self: self._id("unk"), doc="the unknown token's ID, or None")
    pad_id = property(lambda self: self._id("pad"), doc="the padding token's ID, or None")
    cls_id = property(lambda self: self._id("cls"), doc="the CLS token's ID, or None")
    sep_id = property(lambda self: self._id("sep"), doc="the SEP token's ID, or None")
    mask_id = property(lambda self: self._id("mask"), doc="the mask token's ID, or None")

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


def _add(native, token, id_, where):
    if isinstance(id_, bool) or not isinstance(id_, int) or not 0 <= id_ <= MAX_ID:
        raise ValueError(f"{where}: an ID must be an int from 0 to {MAX_ID}, not {id_!r}")
    if not native.add(token, id_):
        raise ValueError(f"{where}: the token {token.decode(errors='replace')!r} appears twice")


def _id_type(dtype, max_id):
    name = dtype if isinstance(dtype, str) else None
    if name not in ID_TYPES:
        import numpy

        try:
            name = numpy.dtype(dtype).name
        except TypeError:
            name = None
        if name not in ID_TYPES:
            raise ValueError(f"dtype must be int32, int64 or uint16, not {dtype!r}")
    if name == "uint16" and max_id > 0xFFFF:
        raise ValueError(f"uint16 holds IDs up to 65535; this vocabulary's largest is {max_id}")
    return name


def check_windows(k, stride):
    """TypeError or ValueError unless k and stride are what the engine takes."""
    for name, value in (("k", k), ("stride", stride)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    _engine.check_windows(k, stride)


def _engine_call(call, k, stride, *args):
    """call(*args) into the engine.  Its TypeError for an argument of the
    wrong type names its own internals; where k or stride was the cause, the
    error says so instead (checked only then: these calls are made per read)."""
    try:
        return call(*args)
    except TypeError as error:
        try:
            check_windows(k, stride)
        except (TypeError, ValueError) as clearer:
            raise clearer from None
        raise error


def _vocabulary(vocab):
    if not isinstance(vocab, Vocabulary):
        raise TypeError(f"vocab must be a Vocabulary, not {type(vocab).__name__}")
    return vocab._native


STRANDS = ("+", "both")


def check_strands(strands):
    """True for both strands; ValueError unless strands is '+' or 'both'."""
    if strands not in STRANDS:
        raise ValueError(f"strands must be '+' or 'both', not {strands!r}")
    return strands == "both"


def reverse_complement(seq):
    """The reverse complement of a sequence as bytes: IUPAC codes complemented
    (R and Y, K and M, B and V, D and H; S, W and N stay), U as A, in either
    case; other bytes kept.  The table is the file jobs' own."""
    data = seq.encode() if isinstance(seq, str) else memoryview(seq).cast("B").tobytes()
    return data.translate(_engine.COMPLEMENT)[::-1]


def _with_strands(seqs, both):
    """seqs, or each followed by its reverse complement."""
    if not both:
        return seqs
    out = []
    for seq in seqs:
        out += (seq, reverse_complement(seq))
    return out


RULES_KEPT = 64


def kmer_rule(k, vocab, stride=1, as_is=False, add_special_tokens=False):
    """The engine's rule for overlapping k-mers over vocab, with CLS before
    and SEP after each row when add_special_tokens; made once and kept by
    the vocabulary (these calls are made per read)."""
    native = _vocabulary(vocab)
    key = (k, stride, as_is, add_special_tokens)
    try:
        return vocab._rules[key]
    except (KeyError, TypeError):  # TypeError: an argument that cannot be a key, for the checks below
        pass
    if isinstance(stride, bool) or not isinstance(stride, int):
        check_windows(k, stride)
    prefix, suffix = (([vocab.cls_id], [vocab.sep_id]) if add_special_tokens else ([], []))
    for ids, name in ((prefix, "CLS"), (suffix, "SEP")):
        if None in ids:
            raise ValueError(f"the vocabulary has no {name} token")
    rule = _engine_call(lambda: _engine.TokenRule(scheme="overlapping", k=k, stride=stride, as_is=as_is,
                                                  vocabulary=native, prefix=prefix, suffix=suffix), k, stride)
    if len(vocab._rules) >= RULES_KEPT:
        vocab._rules.clear()
    vocab._rules[key] = rule
    return rule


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
    both = check_strands(strands)
    rule = kmer_rule(k, vocab, stride, as_is)
    dtype = _id_type(dtype, vocab._native.max_id)
    ids = _engine.encode(rule, seq, dtype, False)
    if not both:
        return ids
    import numpy

    return numpy.stack([ids, _engine.encode(rule, reverse_complement(seq), dtype, False)])


def strand_rows(seqs, strands):
    """A batch's sequences as a list or tuple, each followed by its reverse
    complement when strands is "both"."""
    both = check_strands(strands)
    if not isinstance(seqs, (list, tuple)):
        seqs = list(seqs)
    return _with_strands(seqs, both)


def _batch_args(seqs, vocab, dtype, strands):
    return strand_rows(seqs, strands), _id_type(dtype, _vocabulary(vocab).max_id)


def check_max_length(max_length):
    if max_length is not None and (isinstance(max_length, bool) or not isinstance(max_length, int)
                                   or max_length < 0):
        raise ValueError(f"max_length must be a non-negative int or None, not {max_length!r}")
    return -1 if max_length is None else max_length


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
    seqs, dtype = _batch_args(seqs, vocab, dtype, strands)
    length = check_max_length(max_length)
    rule = kmer_rule(k, vocab, stride, as_is, add_special_tokens)
    pad = -1 if vocab.pad_id is None else vocab.pad_id
    ids, mask = _engine.encode_padded(rule, seqs, dtype, bool(add_special_tokens), pad, length, bool(truncation),
                                      False)
    return {"input_ids": ids, "attention_mask": mask}


def kmer_ids_flat(seqs, k, vocab, *, stride=1, as_is=False, strands="+", add_special_tokens=False, dtype="int32"):
    """The IDs of a batch packed end to end: (ids, offsets), where sequence j's
    IDs (with CLS and SEP around them when add_special_tokens) are
    ids[offsets[j]:offsets[j + 1]]; offsets is int64, len(seqs) + 1 long.
    For packing sequences into fixed-length training blocks.  strands="both":
    each sequence is followed by its reverse complement (2 * len(seqs) rows)."""
    seqs, dtype = _batch_args(seqs, vocab, dtype, strands)
    rule = kmer_rule(k, vocab, stride, as_is, add_special_tokens)
    return _engine.encode_flat(rule, seqs, dtype, bool(add_special_tokens))

"""One tokenizer type for every family of DNA language models, loaded from
what a model ships, giving the IDs its model was trained with: for one
sequence, a padded batch, the flat form and whole files.

The rules (schemes) run on the engine, without the interpreter lock:

    overlapping     every k-mer window (DNABERT); [CLS] ... [SEP]
    nonoverlapping  k-mers from the left, single letters where no k-mer
                    fits, N a token of its own that restarts the grid, a run
                    of other letters one <unk> (the Nucleotide Transformer
                    family, as transformers' EsmTokenizer); <cls> in front
    chars           a token a letter (HyenaDNA, Caduceus); ... [SEP], padded
                    on the left
    bytes           the byte's value (Evo); padding 1

A tokenizer.json whose model is not WordLevel (BPE: DNABERT-2, GENA-LM) is
run by the Hugging Face tokenizers library itself, so that its IDs are that
library's by construction; the file job feeds it the engine's records.
"""

from . import _engine
from ._tokens import Vocabulary, _id_type, _vocabulary, check_max_length, check_windows, strand_rows

SCHEMES = ("overlapping", "nonoverlapping", "chars", "bytes")
KMER_SCHEMES = ("overlapping", "nonoverlapping")

# What each family ships: the names of its special tokens (unknown, padding,
# the one in front, the one at the end, mask), which of them go around a
# row, and the side padding goes on.
FAMILIES = {
    "overlapping": {"names": ("[UNK]", "[PAD]", "[CLS]", "[SEP]", "[MASK]"), "front": True, "end": True,
                    "side": "right"},
    "nonoverlapping": {"names": ("<unk>", "<pad>", "<cls>", None, "<mask>"), "front": True, "end": True,
                       "side": "right"},
    "chars": {"names": ("[UNK]", "[PAD]", "[CLS]", "[SEP]", "[MASK]"), "front": False, "end": True, "side": "left"},
}
BYTES_VOCAB_SIZE = 512
BYTES_PAD_ID = 1
SIDES = ("right", "left")


def shipped_vocabulary(scheme, k=None):
    """The vocabulary as the family ships it: for nonoverlapping, <unk> <pad>
    <mask> <cls> <eos> <bos>, then every k-mer in A, T, C, G order, then A T
    C G N (k up to 8); for chars, [CLS] [SEP] [BOS] [MASK] [PAD] [RESERVED]
    [UNK], then A C G T N."""
    import itertools

    if scheme == "nonoverlapping":
        if isinstance(k, bool) or not isinstance(k, int) or not 1 <= k <= 8:
            raise ValueError("the shipped non-overlapping vocabulary has k from 1 to 8")
        kmers = ("".join(p) for p in itertools.product("ATCG", repeat=k)) if k > 1 else ()
        tokens = ["<unk>", "<pad>", "<mask>", "<cls>", "<eos>", "<bos>", *kmers, "A", "T", "C", "G", "N"]
        return Vocabulary(tokens, unk_token="<unk>", pad_token="<pad>", cls_token="<cls>", sep_token=None,
                          mask_token="<mask>")
    if scheme == "chars":
        tokens = ["[CLS]", "[SEP]", "[BOS]", "[MASK]", "[PAD]", "[RESERVED]", "[UNK]", "A", "C", "G", "T", "N"]
        return Vocabulary(tokens)
    raise ValueError(f"no vocabulary is shipped for the {scheme} scheme")


def _is_kmer(token):
    return bool(token) and not token.strip(b"ACGT")


def check_fits(vocab, scheme, k, source):
    """ValueError, naming source and what is missing, unless vocab has the
    tokens the rule makes: k-mers of length k, the single letters a
    non-overlapping vocabulary falls back to, the letters of a character one."""
    native = vocab._native
    tokens = native.tokens()
    kmer_set = native.kmer_set
    if scheme in KMER_SCHEMES:
        lengths = _kmer_lengths(vocab)
        if k not in lengths:
            found = sorted(lengths - {1}) or sorted(lengths)
            what = f"; its k-mers are {', '.join(map(str, found))} letters long" if found else ""
            raise ValueError(f"{source}: no token is a {k}-mer of A, C, G and T{what}")
    if scheme in ("nonoverlapping", "chars"):
        singles = set(tokens)
        if kmer_set is not None and kmer_set[0] == 1:
            singles |= {b"A", b"C", b"G", b"T"}
        missing = [letter for letter in "ACGT" if letter.encode() not in singles]
        if missing:
            need = ("the single letters A, C, G and T, for what no k-mer covers" if scheme == "nonoverlapping"
                    else "a token for each of A, C, G and T")
            raise ValueError(f"{source}: a {scheme} vocabulary needs {need}; it has no {', '.join(missing)}")


def _kmer_lengths(vocab):
    """The lengths of the vocabulary's tokens of A, C, G and T only."""
    lengths = {len(token) for token in vocab._native.tokens() if _is_kmer(token)}
    if vocab._native.kmer_set is not None:
        lengths.add(vocab._native.kmer_set[0])
    return lengths


class Tokenizer:
    """How a model turns sequences into IDs, for one sequence, a padded batch,
    the flat form and whole files.

    Tokenizer(scheme, vocab=None, k=None, ...): scheme is "overlapping",
    "nonoverlapping", "chars" or "bytes"; vocab a Vocabulary (the bytes
    scheme takes none; without one, overlapping has the built-in set of
    k-mers and the others their family's vocabulary as shipped,
    shipped_vocabulary).  Or load what a model ships: Tokenizer.from_file(vocab.txt or
    tokenizer.json, scheme=...).

    k: the k-mer length, for the k-mer schemes (from the vocabulary's
    k-mers when they have one length).  stride: every stride-th window
    (overlapping only).  Letters are read as the file jobs read them (lower
    case as upper case, U as T) unless as_is.  prefix, suffix: the IDs of
    the special tokens put around each row when add_special_tokens (default:
    the family's own).  padding_side: "right" or "left" (default: the
    family's).  pad_id: the padding ID (default: the vocabulary's).
    """

    def __init__(self, scheme="overlapping", vocab=None, k=None, *, stride=1, as_is=False, prefix=None, suffix=None,
                 padding_side=None, pad_id=None, source=None):
        if scheme not in SCHEMES:
            raise ValueError(f"scheme must be one of {', '.join(SCHEMES)}, not {scheme!r}")
        self.scheme = scheme
        self.source = source or "the vocabulary"
        self.as_is = bool(as_is)
        self._library = None
        self.stride = stride
        if scheme in KMER_SCHEMES:
            if k is None and vocab is not None:
                lengths = _kmer_lengths(vocab) - {1}  # single letters are the fallback, not the k-mers
                if len(lengths) != 1:
                    raise ValueError(f"{self.source}: give k (its k-mers are "
                                     f"{', '.join(map(str, sorted(lengths))) or 'none'} letters long)")
                k = lengths.pop()
            if k is None:
                raise ValueError(f"the {scheme} scheme needs k")
            check_windows(k, stride)
            if vocab is None:
                vocab = Vocabulary.kmers(k) if scheme == "overlapping" else shipped_vocabulary(scheme, k)
            if scheme == "nonoverlapping" and stride != 1:
                raise ValueError("stride is for overlapping k-mers only")
        elif k is not None or stride != 1:
            raise ValueError(f"k and stride are for the k-mer schemes, not {scheme}")
        self.k = k
        if scheme == "bytes":
            if vocab is not None:
                raise ValueError("the bytes scheme takes no vocabulary: a byte's ID is its value")
            self.vocab = None
            front, end = None, None
            self.pad_id = BYTES_PAD_ID if pad_id is None else pad_id
            self.vocab_size = BYTES_VOCAB_SIZE
            family_side = "right"
        else:
            if vocab is None:
                vocab = shipped_vocabulary(scheme)
            _vocabulary(vocab)
            check_fits(vocab, scheme, k, self.source)
            self.vocab = vocab
            family = FAMILIES[scheme]
            front = vocab.cls_id if family["front"] else None
            end = vocab.sep_id if family["end"] else None
            self.pad_id = vocab.pad_id if pad_id is None else pad_id
            self.vocab_size = vocab._native.max_id + 1
            family_side = family["side"]
        self.prefix = tuple(prefix) if prefix is not None else (() if front is None else (front,))
        self.suffix = tuple(suffix) if suffix is not None else (() if end is None else (end,))
        self.padding_side = _side(padding_side or family_side)
        self._rules = {}

    @classmethod
    def from_file(cls, path, scheme=None, k=None, *, stride=1, as_is=False, padding_side=None, unk_token=None,
                  pad_token=None, cls_token=None, sep_token=None, eos_token=None, mask_token=None):
        """What a model ships: a vocab.txt (one token a line, IDs from 0) read by
        `scheme` (default overlapping), with the family's special tokens
        (<unk> <pad> <cls> <mask> for nonoverlapping, eos_token at the end when
        given; [UNK] [PAD] [CLS] [SEP] [MASK] otherwise); or a tokenizer.json.
        A WordLevel tokenizer.json is read by `scheme` as well, its unknown
        token, post-processor (the special tokens around a row) and padding
        its own; any other model (BPE, ...) is that library's own rule."""
        path = str(path)
        if path.endswith(".json"):
            return cls._from_tokenizer_json(path, scheme, k, stride=stride, as_is=as_is, padding_side=padding_side)
        scheme = scheme or "overlapping"
        if scheme not in SCHEMES:
            raise ValueError(f"scheme must be one of {', '.join(SCHEMES)}, not {scheme!r}")
        if scheme == "bytes":
            raise ValueError("the bytes scheme takes no vocabulary: a byte's ID is its value")
        names = list(FAMILIES[scheme]["names"])
        if eos_token is not None:
            sep_token = eos_token
        for i, given in enumerate((unk_token, pad_token, cls_token, sep_token, mask_token)):
            if given is not None:
                names[i] = given
        unk, pad, cls_, sep, mask = names
        vocab = Vocabulary.from_vocab_txt(path, unk_token=unk, pad_token=pad, cls_token=cls_, sep_token=sep,
                                          mask_token=mask)
        return cls(scheme, vocab, k, stride=stride, as_is=as_is, padding_side=padding_side, source=path)

    @classmethod
    def _from_tokenizer_json(cls, path, scheme, k, *, stride, as_is, padding_side):
        import json

        try:
            with open(path, "rb") as f:
                data = json.load(f)
        except (UnicodeDecodeError, json.JSONDecodeError):
            data = None
        model = data.get("model") if isinstance(data, dict) else None
        if isinstance(model, dict) and model.get("type") == "WordLevel":
            vocab = Vocabulary.from_tokenizer_json(path)
            prefix, suffix = _post_processor(data.get("post_processor"), path)
            padding = data.get("padding") if isinstance(data.get("padding"), dict) else {}
            side = padding_side or {"Left": "left", "Right": "right"}.get(padding.get("direction"))
            return cls(scheme or "overlapping", vocab, k, stride=stride, as_is=as_is, prefix=prefix, suffix=suffix,
                       padding_side=side, pad_id=padding.get("pad_id"), source=path)
        try:
            import tokenizers
        except ImportError:
            raise ValueError(f"{path}: a model other than WordLevel needs the tokenizers library "
                             "(pip install tokenizers)") from None
        try:
            library = tokenizers.Tokenizer.from_file(path)
        except Exception as e:  # the library's own reason, whatever it raises
            raise ValueError(f"{path}: {e}") from None
        kind = model.get("type") if isinstance(model, dict) else "its model"
        if scheme is not None or k is not None or stride != 1:
            raise ValueError(f"{path}: a {kind} tokenizer brings its own rule; give no scheme, k or stride")
        tokenizer = cls.__new__(cls)
        tokenizer.scheme = kind
        tokenizer.source = path
        tokenizer.as_is = bool(as_is)
        tokenizer.k = None
        tokenizer.stride = 1
        tokenizer.vocab = None
        tokenizer._library = library
        tokenizer._rules = {}
        tokenizer.prefix = tokenizer.suffix = ()
        padding = library.padding or {}
        tokenizer.pad_id = padding.get("pad_id")
        if tokenizer.pad_id is None:
            for name in ("[PAD]", "<pad>"):
                tokenizer.pad_id = library.token_to_id(name)
                if tokenizer.pad_id is not None:
                    break
        tokenizer.padding_side = _side(padding_side or padding.get("direction") or "right")
        tokenizer.vocab_size = max(library.get_vocab(with_added_tokens=True).values(), default=-1) + 1
        return tokenizer

    @classmethod
    def bytes(cls, *, as_is=False):
        """Evo's rule: a byte's ID is its value, in a vocabulary of 512, padding 1."""
        return cls("bytes", as_is=as_is)

    def __repr__(self):
        k = f", k={self.k}" if self.k is not None else ""
        return f"<Tokenizer {self.scheme}{k} of {self.vocab_size} IDs from {self.source}>"

    # -- the engine's rule ---------------------------------------------------

    def _rule(self, specials):
        """The engine's rule, made once for each way of asking."""
        rule = self._rules.get(specials)
        if rule is None:
            if specials and None in self.prefix + self.suffix:
                raise ValueError(f"{self.source}: the vocabulary lacks a special token the {self.scheme} scheme "
                                 "puts around a row")
            native = None if self.vocab is None else self.vocab._native
            rule = _engine.TokenRule(scheme=self.scheme, k=self.k or 1, stride=self.stride, as_is=self.as_is,
                                     vocabulary=native, prefix=list(self.prefix) if specials else [],
                                     suffix=list(self.suffix) if specials else [])
            self._rules[specials] = rule
        return rule

    def _dtype(self, dtype):
        return _id_type(dtype, self.vocab_size - 1)

    # -- in memory -----------------------------------------------------------

    def encode(self, seq, *, add_special_tokens=False, dtype="int32"):
        """The IDs of one sequence (str, bytes or any buffer) as a 1-D numpy array."""
        if self._library is not None:
            ids, _ = self.encode_flat([seq], add_special_tokens=add_special_tokens, dtype=dtype)
            return ids
        return _engine.encode(self._rule(bool(add_special_tokens)), seq, self._dtype(dtype), bool(add_special_tokens))

    def encode_flat(self, seqs, *, add_special_tokens=False, strands="+", dtype="int32"):
        """(ids, offsets): sequence j's IDs are ids[offsets[j]:offsets[j + 1]];
        offsets is int64.  strands="both": each sequence is followed by its
        reverse complement."""
        seqs = strand_rows(seqs, strands)
        dtype = self._dtype(dtype)
        if self._library is not None:
            return self._library_flat(seqs, bool(add_special_tokens), dtype)
        return _engine.encode_flat(self._rule(bool(add_special_tokens)), seqs, dtype, bool(add_special_tokens))

    def encode_batch(self, seqs, *, add_special_tokens=False, max_length=None, truncation=True, padding_side=None,
                     strands="+", dtype="int32"):
        """{"input_ids", "attention_mask"}: numpy arrays of shape (len(seqs),
        length), each row its IDs (between the family's special tokens when
        add_special_tokens) and padding on the family's side (padding_side to
        choose).  length: the longest row's, or max_length, to which longer
        rows are cut (keeping their special tokens) unless truncation is
        False, which makes them an error.  strands="both": each sequence's
        row is followed by that of its reverse complement."""
        seqs = strand_rows(seqs, strands)
        dtype = self._dtype(dtype)
        length = check_max_length(max_length)
        left = _side(padding_side or self.padding_side) == "left"
        pad = -1 if self.pad_id is None else self.pad_id
        if self._library is not None:
            return self._library_padded(seqs, bool(add_special_tokens), dtype, pad, length, bool(truncation), left)
        ids, mask = _engine.encode_padded(self._rule(bool(add_special_tokens)), seqs, dtype, bool(add_special_tokens),
                                          pad, length, bool(truncation), left)
        return {"input_ids": ids, "attention_mask": mask}

    __call__ = encode_batch

    # -- the tokenizers library's models ---------------------------------------

    def texts(self, seqs):
        """Sequences as str for the library, their letters read as the engine reads them."""
        out = []
        for seq in seqs:
            data = seq.encode() if isinstance(seq, str) else memoryview(seq).cast("B").tobytes()
            if not self.as_is:
                data = data.translate(_engine.PEER_LETTERS)
            out.append(data.decode(errors="replace"))
        return out

    def library_ids(self, texts, add_special_tokens):
        """(ids, offsets) of texts, by the library: int32 IDs, int64 offsets."""
        import numpy

        flat, counts = [], []
        for encoding in self._library.encode_batch_fast(texts, add_special_tokens=add_special_tokens):
            ids = encoding.ids
            flat += ids
            counts.append(len(ids))
        offsets = numpy.zeros(len(counts) + 1, dtype=numpy.int64)
        numpy.cumsum(counts, out=offsets[1:])
        return numpy.array(flat, dtype=numpy.int32), offsets

    def _library_flat(self, seqs, specials, dtype):
        ids, offsets = self.library_ids(self.texts(seqs), specials)
        return ids.astype(dtype, copy=False), offsets

    def _library_padded(self, seqs, specials, dtype, pad, length, truncation, left):
        import numpy

        ids, offsets = self.library_ids(self.texts(seqs), specials)
        counts = numpy.diff(offsets)
        width = int(counts.max(initial=0)) if length < 0 else length
        if length >= 0 and not truncation and (counts > width).any():
            j = int(numpy.argmax(counts > width))
            raise ValueError(f"sequence {j} makes {counts[j]} tokens, more than max_length {width}, and truncation "
                             "is off")
        if (counts < width).any() and pad < 0:
            raise ValueError("the vocabulary has no padding token")
        out = numpy.full((len(seqs), width), max(pad, 0), dtype=dtype)
        mask = numpy.zeros((len(seqs), width), dtype=dtype)
        for j in range(len(seqs)):
            row = ids[offsets[j]:offsets[j + 1]]
            if len(row) > width:  # the library's own truncation keeps its special tokens
                row = self._truncated(seqs[j], width, specials)
            start = width - len(row) if left else 0
            out[j, start:start + len(row)] = row
            mask[j, start:start + len(row)] = 1
        return {"input_ids": out, "attention_mask": mask}

    def _truncated(self, seq, width, specials):
        """The library's own truncation to width tokens, its special tokens
        kept, without changing the shared tokenizer's settings."""
        library = self._library
        encoding = library.encode(self.texts([seq])[0], add_special_tokens=False)
        encoding.truncate(max(width - (library.num_special_tokens_to_add(False) if specials else 0), 0))
        return library.post_process(encoding, add_special_tokens=specials).ids

    # -- files ---------------------------------------------------------------

    def tokenize_file(self, source, destination, *, add_special_tokens=False, window=None, overlap=0, strands="+",
                      min_length=None, progress=False, threads=None):
        """Every record of a FASTA or FASTQ file as rows of a Parquet file, as
        tavrin_bulk.tokenize_file writes them, with this tokenizer's IDs
        (between its special tokens on each row when add_special_tokens)."""
        from ._dataset import write_dataset

        return write_dataset(self, source, destination, add_special_tokens=add_special_tokens, window=window,
                             overlap=overlap, strands=strands, min_length=min_length, progress=progress,
                             threads=threads)


def _side(side):
    if side not in SIDES:
        raise ValueError(f"padding_side must be 'right' or 'left', not {side!r}")
    return side


def _post_processor(processor, path):
    """(prefix, suffix): the IDs a tokenizer.json's post-processor puts around
    a single sequence (none when it has no post-processor)."""
    if not isinstance(processor, dict):
        return [], []
    kind = processor.get("type")
    if kind == "Sequence":
        for inner in processor.get("processors") or ():
            found = _post_processor(inner, path)
            if found != ([], []):
                return found
        return [], []
    if kind in ("BertProcessing", "RobertaProcessing"):
        return [processor["cls"][1]], [processor["sep"][1]]
    if kind == "TemplateProcessing":
        specials = processor.get("special_tokens") or {}
        prefix, suffix, seen = [], [], False
        for piece in processor.get("single") or ():
            if "Sequence" in piece:
                seen = True
                continue
            name = piece.get("SpecialToken", {}).get("id")
            if name not in specials:
                raise ValueError(f"{path}: post_processor uses {name!r}, which is not among its special tokens")
            (suffix if seen else prefix).extend(specials[name]["ids"])
        return prefix, suffix
    return [], []

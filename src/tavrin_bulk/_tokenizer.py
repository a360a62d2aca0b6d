"""One tokenizer type for every family of DNA language models, loaded from
what a model ships, giving the IDs its model was trained with: for one
sequence, a padded batch, the flat form, stored rows and whole files.

A Tokenizer holds one backend, chosen when it is made.  The engine's rules
(schemes) run without the interpreter lock:

    overlapping     every k-mer window (DNABERT); [CLS] ... [SEP]
    nonoverlapping  k-mers from the left, single letters where no k-mer
                    fits, N a token of its own that restarts the grid, a run
                    of other letters one <unk> (the Nucleotide Transformer
                    family, as transformers' EsmTokenizer); <cls> in front
    chars           a token a letter (HyenaDNA, Caduceus); ... [SEP], padded
                    on the left
    bytes           the byte's value (Evo); padding 1

A tokenizer.json with a BPE model (DNABERT-2, GENA-LM) runs on the engine
too, ID for ID as the Hugging Face tokenizers library runs it, where the
engine reproduces every part of it (tavrin_bulk._bpe says which).  Any other
tokenizer.json is run by that library itself, so that its IDs are the
library's by construction; the file job feeds it the engine's rows.
"""

import os

from . import _engine
from ._bpe import NotReproduced, engine_bpe, is_ascii, max_id, special_ids
from ._dataset import RowIds, check_strands, write_dataset
from ._genome import engine_faults
from ._input import InputError
from ._vocabulary import Vocabulary, id_type, shipped_vocabulary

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
BACKENDS = ("engine", "library")


# -- the arguments every form takes ---------------------------------------------


def check_scheme(scheme):
    if scheme not in SCHEMES:
        raise ValueError(f"scheme must be one of {', '.join(SCHEMES)}, not {scheme!r}")
    return scheme


def check_windows(k, stride):
    """TypeError or ValueError unless k and stride are what the engine takes."""
    for name, value in (("k", k), ("stride", stride)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    _engine.check_windows(k, stride)


def check_max_length(max_length):
    """max_length as the engine takes it (-1: none), or ValueError."""
    if max_length is not None and (isinstance(max_length, bool) or not isinstance(max_length, int)
                                   or max_length < 0):
        raise ValueError(f"max_length must be a non-negative int or None, not {max_length!r}")
    return -1 if max_length is None else max_length


def check_side(side):
    if side not in SIDES:
        raise ValueError(f"padding_side must be 'right' or 'left', not {side!r}")
    return side


def padded_rows(rows, width, pad, left, dtype):
    """(ids, mask): rows of at most `width` IDs, each padded with `pad` on the
    left or the right, as arrays of shape (len(rows), width)."""
    import numpy

    out = numpy.full((len(rows), width), pad, dtype=dtype)
    mask = numpy.zeros((len(rows), width), dtype=dtype)
    for j, row in enumerate(rows):
        start = width - len(row) if left else 0
        out[j, start:start + len(row)] = row
        mask[j, start:start + len(row)] = 1
    return out, mask


def reverse_complement(seq):
    """The reverse complement of a sequence as bytes: IUPAC codes complemented
    (R and Y, K and M, B and V, D and H; S, W and N stay), U as A, in either
    case; other bytes kept.  The table is the file jobs' own."""
    data = seq.encode() if isinstance(seq, str) else memoryview(seq).cast("B").tobytes()
    return data.translate(_engine.COMPLEMENT)[::-1]


def strand_rows(seqs, strands):
    """A batch's sequences as a list or tuple, each followed by its reverse
    complement when strands is "both"."""
    both = check_strands(strands)
    if not isinstance(seqs, (list, tuple)):
        seqs = list(seqs)
    if not both:
        return seqs
    out = []
    for seq in seqs:
        out += (seq, reverse_complement(seq))
    return out


# -- what a vocabulary holds ------------------------------------------------------


def _is_kmer(token):
    return bool(token) and not token.strip(b"ACGT")


def kmer_lengths(vocab):
    """The lengths of the vocabulary's tokens of A, C, G and T only."""
    lengths = {len(token) for token in vocab._native.tokens() if _is_kmer(token)}
    if vocab._native.kmer_set is not None:
        lengths.add(vocab._native.kmer_set[0])
    return lengths


def check_fits(vocab, scheme, k, source):
    """InputError, naming source and what is missing, unless vocab has the
    tokens the rule makes: k-mers of length k, the single letters a
    non-overlapping vocabulary falls back to, the letters of a character one."""
    native = vocab._native
    if scheme in KMER_SCHEMES:
        lengths = kmer_lengths(vocab)
        if k not in lengths:
            found = sorted(lengths - {1}) or sorted(lengths)
            what = f"; its k-mers are {', '.join(map(str, found))} letters long" if found else ""
            raise InputError(f"{source}: no token is a {k}-mer of A, C, G and T{what}")
    if scheme in ("nonoverlapping", "chars"):
        singles = set(native.tokens())
        if native.kmer_set is not None and native.kmer_set[0] == 1:
            singles |= {b"A", b"C", b"G", b"T"}
        missing = [letter for letter in "ACGT" if letter.encode() not in singles]
        if missing:
            need = ("the single letters A, C, G and T, for what no k-mer covers" if scheme == "nonoverlapping"
                    else "a token for each of A, C, G and T")
            raise InputError(f"{source}: a {scheme} vocabulary needs {need}; it has no {', '.join(missing)}")


def _special(vocab, name):
    """The IDs a special token of vocab puts around a row: none when the
    vocabulary names no such token, (None,) when it names one it lacks."""
    token, id_ = vocab._specials[name]
    return () if token is None else (id_,)


# Threads that tokenize a batch in memory (and read a batch's regions): a
# data loader's workers are processes of their own, each making a batch at
# a time.
BATCH_THREADS = min(os.cpu_count() or 1, 4)


# -- the two backends ---------------------------------------------------------------


class _EngineRule:
    """The engine's rule: a scheme over a vocabulary, made once for each way
    of asking (with or without the special tokens), then run without the
    interpreter lock."""

    def __init__(self, scheme, vocab, k, stride, as_is, prefix, suffix, source, bpe=None):
        self._args = dict(scheme=scheme, k=k or 1, stride=stride, as_is=as_is,
                          vocabulary=None if vocab is None else vocab._native, bpe=bpe)
        self._around = (prefix, suffix)
        self._source = source
        self._rules = {}

    def rule(self, specials):
        rule = self._rules.get(specials)
        if rule is None:
            prefix, suffix = self._around if specials else ((), ())
            for ids, name in ((prefix, "CLS"), (suffix, "SEP")):
                if None in ids:
                    where = "" if self._source == "the vocabulary" else f"{self._source}: "
                    raise ValueError(f"{where}the vocabulary has no {name} token")
            rule = _engine.TokenRule(prefix=list(prefix), suffix=list(suffix), **self._args)
            self._rules[specials] = rule
        return rule

    def encode(self, seq, specials, dtype):
        return _engine.encode(self.rule(specials), seq, dtype, specials)

    def flat(self, seqs, specials, dtype):
        return _engine.encode_flat(self.rule(specials), seqs, dtype, specials, BATCH_THREADS)

    def padded(self, seqs, specials, dtype, pad, length, truncation, left):
        return _engine.encode_padded(self.rule(specials), seqs, dtype, specials, pad, length, truncation, left,
                                     BATCH_THREADS)

    def regions(self, genome, regions, specials, dtype, pad, length, truncation, left):
        with engine_faults():
            return _engine.encode_regions(self.rule(specials), genome._file, _engine.Regions(*regions), dtype,
                                          specials, pad, length, truncation, left, BATCH_THREADS)

    def rows(self, specials, max_id):
        return RowIds(self.rule(specials), specials, max_id)

    def describe(self):
        return "on the engine"


class _EngineBpe(_EngineRule):
    """A tokenizer.json's BPE on the engine.  The engine reads ASCII only: a
    call with a sequence that is not goes to the tokenizers library, which
    gives the same IDs for the rest."""

    def __init__(self, bpe, as_is, prefix, suffix, json_text, source):
        super().__init__("bpe", None, None, 1, as_is, prefix, suffix, source, bpe=bpe)
        self._json = json_text
        self._as_is = as_is
        self._library = None

    def _other(self, seqs):
        """The library's backend when a sequence is not ASCII, else None."""
        if all(map(is_ascii, seqs)):
            return None
        if self._library is None:
            self._library = _Library(_load_library(self._json, self._source), self._as_is)
        return self._library

    def encode(self, seq, specials, dtype):
        other = self._other((seq,))
        return (other or super()).encode(seq, specials, dtype)

    def flat(self, seqs, specials, dtype):
        other = self._other(seqs)
        return (other or super()).flat(seqs, specials, dtype)

    def padded(self, seqs, specials, dtype, pad, length, truncation, left):
        other = self._other(seqs)
        return (other or super()).padded(seqs, specials, dtype, pad, length, truncation, left)


class _Library:
    """A model of the Hugging Face tokenizers library, run by the library:
    the sequences' letters read as the engine reads them, then its
    encode_batch_fast (on its own threads, without the interpreter lock)."""

    def __init__(self, library, as_is, why=None):
        # A batch is padded here: the library's own padding would pad the flat form too.
        library.no_padding()
        self.library = library
        self._as_is = as_is
        self._why = why
        # The rule that only cuts rows and reads their letters, for the file job.
        self._letters = _engine.TokenRule(scheme="bytes", k=1, stride=1, as_is=as_is, vocabulary=None, prefix=[],
                                          suffix=[])

    def texts(self, seqs):
        """Sequences as str for the library, their letters read as the engine reads them."""
        out = []
        for seq in seqs:
            data = seq.encode() if isinstance(seq, str) else memoryview(seq).cast("B").tobytes()
            if not self._as_is:
                data = data.translate(_engine.PEER_LETTERS)
            out.append(data.decode(errors="replace"))
        return out

    def ids(self, texts, specials):
        """(ids, offsets) of texts, by the library: int32 IDs, int64 offsets."""
        import numpy

        flat, counts = [], []
        for encoding in self.library.encode_batch_fast(texts, add_special_tokens=specials):
            ids = encoding.ids
            flat += ids
            counts.append(len(ids))
        offsets = numpy.zeros(len(counts) + 1, dtype=numpy.int64)
        numpy.cumsum(counts, out=offsets[1:])
        return numpy.array(flat, dtype=numpy.int32), offsets

    def encode(self, seq, specials, dtype):
        return self.flat([seq], specials, dtype)[0]

    def flat(self, seqs, specials, dtype):
        ids, offsets = self.ids(self.texts(seqs), specials)
        return ids.astype(dtype, copy=False), offsets

    def padded(self, seqs, specials, dtype, pad, length, truncation, left):
        import numpy

        ids, offsets = self.ids(self.texts(seqs), specials)
        counts = numpy.diff(offsets)
        width = int(counts.max(initial=0)) if length < 0 else length
        if length >= 0 and not truncation and (counts > width).any():
            j = int(numpy.argmax(counts > width))
            raise ValueError(f"sequence {j} makes {counts[j]} tokens, more than max_length {width}, and truncation "
                             "is off")
        if (counts < width).any() and pad < 0:
            raise ValueError("the vocabulary has no padding token")
        rows = []
        for j in range(len(seqs)):
            row = ids[offsets[j]:offsets[j + 1]]
            # The library's own truncation keeps its special tokens.
            rows.append(row if len(row) <= width else self._truncated(seqs[j], width, specials))
        return padded_rows(rows, width, max(pad, 0), left, dtype)

    def regions(self, genome, regions, specials, dtype, pad, length, truncation, left):
        with engine_faults():
            seqs = [genome._file.fetch(int(r), int(s), int(e), bool(m)) for r, s, e, m in zip(*regions)]
        return self.padded(seqs, specials, dtype, pad, length, truncation, left)

    def _truncated(self, seq, width, specials):
        """The library's own truncation to width tokens, its special tokens
        kept, without changing the shared tokenizer's settings."""
        library = self.library
        encoding = library.encode(self.texts([seq])[0], add_special_tokens=False)
        encoding.truncate(max(width - (library.num_special_tokens_to_add(False) if specials else 0), 0))
        return library.post_process(encoding, add_special_tokens=specials).ids

    def rows(self, specials, max_id):
        return RowIds(self._letters, specials, max_id, encode=lambda texts: self.ids(texts, specials))

    def describe(self):
        return "by the tokenizers library" + (f" ({self._why})" if self._why else "")


# -- the tokenizer ----------------------------------------------------------------


class Tokenizer:
    """How a model turns sequences into IDs, for one sequence, a padded batch,
    the flat form, stored rows and whole files.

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
                 padding_side=None, pad_id=None, source=None, _check_fits=True):
        check_scheme(scheme)
        source = source or "the vocabulary"
        if scheme in KMER_SCHEMES:
            if k is None and vocab is not None:
                lengths = kmer_lengths(vocab) - {1}  # single letters are the fallback, not the k-mers
                if len(lengths) != 1:
                    raise ValueError(f"{source}: give k (its k-mers are "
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
        if scheme == "bytes":
            if vocab is not None:
                raise ValueError("the bytes scheme takes no vocabulary: a byte's ID is its value")
            front = end = ()
            pad_id = BYTES_PAD_ID if pad_id is None else pad_id
            vocab_size = BYTES_VOCAB_SIZE
            family_side = "right"
        else:
            if vocab is None:
                vocab = shipped_vocabulary(scheme)
            if not isinstance(vocab, Vocabulary):
                raise TypeError(f"vocab must be a Vocabulary, not {type(vocab).__name__}")
            if _check_fits:
                check_fits(vocab, scheme, k, source)
            family = FAMILIES[scheme]
            # A special token the vocabulary names but lacks stays None: an
            # error once a row asks for it.
            front = _special(vocab, "cls") if family["front"] else ()
            end = _special(vocab, "sep") if family["end"] else ()
            pad_id = vocab.pad_id if pad_id is None else pad_id
            vocab_size = vocab._native.max_id + 1
            family_side = family["side"]
        prefix = tuple(front if prefix is None else prefix)
        suffix = tuple(end if suffix is None else suffix)
        backend = _EngineRule(scheme, vocab, k, stride, as_is, prefix, suffix, source)
        # What makes it again in another process (a data loader's worker).
        self._made_with = dict(scheme=scheme, vocab=vocab, k=k, stride=stride, as_is=as_is, prefix=prefix,
                               suffix=suffix, padding_side=padding_side, pad_id=pad_id, source=source,
                               _check_fits=False)
        self._set(scheme, source, as_is, backend, vocab_size, pad_id, padding_side or family_side, k=k,
                  stride=stride, vocab=vocab, prefix=prefix, suffix=suffix)

    def _set(self, scheme, source, as_is, backend, vocab_size, pad_id, padding_side, *, k=None, stride=1, vocab=None,
             prefix=(), suffix=()):
        self.scheme = scheme
        self.source = source
        self.as_is = bool(as_is)
        self.k = k
        self.stride = stride
        self.vocab = vocab
        self.prefix = prefix
        self.suffix = suffix
        self.pad_id = pad_id
        self.padding_side = check_side(padding_side)
        self.vocab_size = vocab_size
        self._backend = backend

    @classmethod
    def from_file(cls, path, scheme=None, k=None, *, stride=1, as_is=False, padding_side=None, unk_token=None,
                  pad_token=None, cls_token=None, sep_token=None, eos_token=None, mask_token=None, backend=None):
        """What a model ships: a vocab.txt (one token a line, IDs from 0) read by
        `scheme` (default overlapping), with the family's special tokens
        (<unk> <pad> <cls> <mask> for nonoverlapping, eos_token at the end when
        given; [UNK] [PAD] [CLS] [SEP] [MASK] otherwise); or a tokenizer.json.
        A WordLevel tokenizer.json is read by `scheme` as well, its unknown
        token, post-processor (the special tokens around a row) and padding
        its own; any other model (BPE, ...) is that library's own rule, run
        on the engine where it reproduces every part (a BPE model's, and the
        common normalizers, pre-tokenizers and post-processors), else by the
        library.  backend="library" or "engine" to choose (the engine's
        refusal says which part it lacks); repr() says which runs."""
        path = str(path)
        if backend is not None and backend not in BACKENDS:
            raise ValueError(f"backend must be 'engine' or 'library', not {backend!r}")
        if backend == "library" and not path.endswith(".json"):
            raise ValueError(f"{path}: backend='library' is for a tokenizer.json")
        if path.endswith(".json"):
            with open(path, "rb") as f:
                text = f.read()
            return cls._from_json_text(text, path, scheme, k, stride=stride, as_is=as_is,
                                       padding_side=padding_side, backend=backend)
        scheme = check_scheme(scheme or "overlapping")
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
    def _from_json_text(cls, text, path, scheme, k, *, stride, as_is, padding_side, backend):
        import json

        try:
            data = json.loads(text)
        except (UnicodeDecodeError, json.JSONDecodeError):
            data = None
        model = data.get("model") if isinstance(data, dict) else None
        if isinstance(model, dict) and model.get("type") == "WordLevel":
            vocab = Vocabulary.from_tokenizer_json(path)
            prefix, suffix = _post_processor(data.get("post_processor"), path)
            pad_id, side = _padding(data)
            return cls(scheme or "overlapping", vocab, k, stride=stride, as_is=as_is, prefix=prefix, suffix=suffix,
                       padding_side=padding_side or side, pad_id=pad_id, source=path)
        kind = model.get("type") if isinstance(model, dict) else "its model"
        if scheme is not None or k is not None or stride != 1:
            raise ValueError(f"{path}: a {kind} tokenizer brings its own rule; give no scheme, k or stride")
        why = None
        if backend != "library" and isinstance(data, dict):
            try:
                bpe, prefix, suffix = engine_bpe(data)
            except (NotReproduced, ValueError) as e:  # ValueError: what the engine refuses in the parts given
                why = f"the engine does not run it: {e}"
            else:
                pad_id, side = _padding(data)
                if pad_id is None:
                    ids = {t.get("content"): t.get("id") for t in data.get("added_tokens") or ()}
                    ids = {**model["vocab"], **ids}
                    pad_id = next((ids[t] for t in ("[PAD]", "<pad>") if t in ids), None)
                backend_ = _EngineBpe(bpe, bool(as_is), tuple(prefix), tuple(suffix), text, path)
                return cls._of_json(kind, path, as_is, backend_, max_id(data) + 1, pad_id,
                                    padding_side or side or "right",
                                    (text, path, as_is, padding_side, backend))
        if backend == "engine":
            raise ValueError(f"{path}: {why or 'the engine does not run it'}")
        library = _load_library(text, path)
        padding = library.padding or {}
        pad_id = padding.get("pad_id")
        if pad_id is None:
            pad_id = next((i for i in map(library.token_to_id, ("[PAD]", "<pad>")) if i is not None), None)
        return cls._of_json(kind, path, as_is, _Library(library, bool(as_is), why),
                            max(library.get_vocab(with_added_tokens=True).values(), default=-1) + 1, pad_id,
                            padding_side or padding.get("direction") or "right",
                            (text, path, as_is, padding_side, backend))

    @classmethod
    def _of_json(cls, kind, source, as_is, backend, vocab_size, pad_id, padding_side, made_with):
        tokenizer = cls.__new__(cls)
        tokenizer._made_with = None
        tokenizer._json = made_with
        tokenizer._set(kind, source, as_is, backend, vocab_size, pad_id, padding_side)
        return tokenizer

    def __reduce__(self):
        if self._made_with is not None:
            return _remade, (self._made_with,)
        return _json_remade, self._json

    @classmethod
    def bytes(cls, *, as_is=False):
        """Evo's rule: a byte's ID is its value, in a vocabulary of 512, padding 1."""
        return cls("bytes", as_is=as_is)

    def __repr__(self):
        k = f", k={self.k}" if self.k is not None else ""
        return f"<Tokenizer {self.scheme}{k} of {self.vocab_size} IDs from {self.source}, {self._backend.describe()}>"

    def _dtype(self, dtype):
        return id_type(dtype, self.vocab_size - 1)

    def _batch(self, max_length, padding_side, dtype):
        """(dtype, pad, length) of a padded batch, checked."""
        return self._dtype(dtype), -1 if self.pad_id is None else self.pad_id, check_max_length(max_length)

    def _left(self, padding_side):
        return check_side(padding_side or self.padding_side) == "left"

    # -- in memory -----------------------------------------------------------

    def encode(self, seq, *, add_special_tokens=False, dtype="int32"):
        """The IDs of one sequence (str, bytes or any buffer) as a 1-D numpy array."""
        return self._backend.encode(seq, bool(add_special_tokens), self._dtype(dtype))

    def encode_flat(self, seqs, *, add_special_tokens=False, strands="+", dtype="int32"):
        """(ids, offsets): sequence j's IDs are ids[offsets[j]:offsets[j + 1]];
        offsets is int64.  strands="both": each sequence is followed by its
        reverse complement."""
        seqs = strand_rows(seqs, strands)
        return self._backend.flat(seqs, bool(add_special_tokens), self._dtype(dtype))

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
        ids, mask = self._backend.padded(seqs, bool(add_special_tokens), *self._batch(max_length, padding_side, dtype),
                                         bool(truncation), self._left(padding_side))
        return {"input_ids": ids, "attention_mask": mask}

    __call__ = encode_batch

    def encode_regions(self, genome, names, starts, ends, strands=None, *, add_special_tokens=False,
                       max_length=None, truncation=True, padding_side=None, dtype="int32"):
        """Regions of a Genome as encode_batch makes the batch of their
        sequences: names, starts and ends (0-based, end excluded, clipped to
        the record) and strands ("+" or "-"; None: all "+"), lists or arrays
        of one length.  Read and tokenized in one call on the engine,
        without the interpreter lock."""
        regions = genome.regions(names, starts, ends, strands)
        ids, mask = self._backend.regions(genome, regions, bool(add_special_tokens),
                                          *self._batch(max_length, padding_side, dtype), bool(truncation),
                                          self._left(padding_side))
        return {"input_ids": ids, "attention_mask": mask}

    def pad(self, rows, *, max_length=None, padding_side=None, dtype="int32"):
        """Rows of IDs already made (lists or arrays, as a Parquet dataset's
        input_ids column holds them) as a batch: {"input_ids",
        "attention_mask"}, padded with this tokenizer's padding ID on the
        family's side (padding_side to choose), to the longest row or to
        max_length, to which longer rows are cut from the end."""
        import numpy

        dtype, _, length = self._batch(max_length, padding_side, dtype)
        left = self._left(padding_side)
        rows = [numpy.asarray(row, dtype=numpy.int64).reshape(-1) for row in rows]
        width = max((len(row) for row in rows), default=0) if length < 0 else length
        if any(len(row) < width for row in rows) and self.pad_id is None:
            raise ValueError("the vocabulary has no padding token")
        rows = [row[:width] for row in rows]
        for j, row in enumerate(rows):
            if len(row) and (row.min() < 0 or row.max() >= self.vocab_size):
                raise ValueError(f"row {j} holds an ID beyond the vocabulary's {self.vocab_size}")
        ids, mask = padded_rows(rows, width, self.pad_id or 0, left, dtype)
        return {"input_ids": ids, "attention_mask": mask}

    # -- files ---------------------------------------------------------------

    def tokenize_file(self, source, destination, *, add_special_tokens=False, window=None, overlap=0, strands="+",
                      min_length=None, progress=False, threads=None):
        """Every record of a FASTA or FASTQ file as rows of a Parquet file, as
        tavrin_bulk.tokenize_file writes them, with this tokenizer's IDs
        (between its special tokens on each row when add_special_tokens)."""
        rows = self._backend.rows(bool(add_special_tokens), max(self.vocab_size - 1, 0))
        return write_dataset(rows, source, destination, window=window, overlap=overlap, strands=strands,
                             min_length=min_length, progress=progress, threads=threads)


def _remade(made_with):
    return Tokenizer(**made_with)


def _json_remade(text, source, as_is, padding_side, backend):
    return Tokenizer._from_json_text(text, source, None, None, stride=1, as_is=as_is, padding_side=padding_side,
                                     backend=backend)


def _load_library(text, source):
    """The tokenizers library's Tokenizer of a tokenizer.json's text."""
    try:
        import tokenizers
    except ImportError:
        raise InputError(f"{source}: this tokenizer needs the tokenizers library "
                         "(pip install 'tavrin[models]')") from None
    try:
        library = tokenizers.Tokenizer.from_str(text.decode() if isinstance(text, bytes) else text)
    except Exception as e:  # the library's own reason, whatever it raises
        raise InputError(f"{source}: {e}") from None
    return library


def _padding(data):
    """(pad_id, side) a parsed tokenizer.json's padding sets, each None when unset."""
    padding = data.get("padding") if isinstance(data.get("padding"), dict) else {}
    return padding.get("pad_id"), {"Left": "left", "Right": "right"}.get(padding.get("direction"))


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

    def unknown(name):
        return InputError(f"{path}: post_processor uses {name!r}, which is not among its special tokens")

    return special_ids(processor, unknown) or ([], [])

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
engine reproduces every part of it (_tokens.tokenizer_json says which).  Any other
tokenizer.json is run by that library itself, so that its IDs are the
library's by construction; the file job feeds it the engine's rows.
"""

from collections.abc import Mapping

from .. import _engine
from .._jobs.dataset import check_strands, write_dataset
from .backends import BATCH_THREADS
from .families import BACKENDS, FAMILIES, MAKERS, by_file, by_rule, check_scheme, check_side
from .vocabulary import Vocabulary


def check_max_length(max_length):
    """max_length as the engine takes it (-1: none), or ValueError."""
    if max_length is not None and (isinstance(max_length, bool) or not isinstance(max_length, int)
                                   or max_length < 0):
        raise ValueError(f"max_length must be a non-negative int or None, not {max_length!r}")
    return -1 if max_length is None else max_length


def id_type(dtype, max_id):
    """The name of the numpy type of IDs up to max_id that dtype asks for, or ValueError."""
    name = dtype if isinstance(dtype, str) else None
    if name not in _engine.ID_TYPES:
        import numpy

        try:
            name = numpy.dtype(dtype).name
        except TypeError:
            name = None
        if name not in _engine.ID_TYPES:
            raise ValueError(f"dtype must be {', '.join(_engine.ID_TYPES[:-1])} or {_engine.ID_TYPES[-1]}, "
                             f"not {dtype!r}")
    if name == "uint16" and max_id > 0xFFFF:
        raise ValueError(f"uint16 holds IDs up to 65535; this vocabulary's largest is {max_id}")
    return name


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
        self._take(by_rule(scheme, vocab, k, stride=stride, as_is=as_is, prefix=prefix, suffix=suffix,
                           padding_side=padding_side, pad_id=pad_id, source=source, check=_check_fits))

    @classmethod
    def _made(cls, made):
        tokenizer = cls.__new__(cls)
        tokenizer._take(made)
        return tokenizer

    def _take(self, made):
        """Every Tokenizer's state, from its Made (families.py)."""
        self.scheme, self.source, self.as_is = made.scheme, made.source, made.as_is
        self.k, self.stride, self.vocab = made.k, made.stride, made.vocab
        self.prefix, self.suffix = made.prefix, made.suffix
        self.pad_id, self.padding_side, self.vocab_size = made.pad_id, made.padding_side, made.vocab_size
        self._backend = made.backend
        self._recipe = made.recipe  # what makes it again in another process (a data loader's worker)
        self._special_tokens = None  # _specials(), when first asked for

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
            return cls._made(by_file(text, path, scheme, k, stride=stride, as_is=as_is, padding_side=padding_side,
                                     backend=backend))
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
    def bytes(cls, *, as_is=False):
        """Evo's rule: a byte's ID is its value, in a vocabulary of 512, padding 1."""
        return cls("bytes", as_is=as_is)

    def __reduce__(self):
        return _remade, (self._recipe,)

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
                       max_length=None, truncation=True, padding_side=None, dtype="int32", return_length=False):
        """Regions of a Genome as encode_batch makes the batch of their
        sequences: names, starts and ends (0-based, end excluded, clipped to
        the record) and strands ("+" or "-"; None: all "+"), lists or arrays
        of one length.  Read and tokenized in one call on the engine,
        without the interpreter lock.  return_length: "length" too, each
        row's tokens (int64), as transformers' tokenizers give it."""
        regions = genome.region_set(names, starts, ends, strands)
        out = self._backend.regions(regions, bool(add_special_tokens), *self._batch(max_length, padding_side, dtype),
                                    bool(truncation), self._left(padding_side), bool(return_length))
        batch = {"input_ids": out[0], "attention_mask": out[1]}
        if return_length:
            batch["length"] = out[2]
        return batch

    def encode_regions_flat(self, genome, names, starts, ends, strands=None, *, add_special_tokens=False,
                            dtype="int32", soft_mask_weight=None):
        """(ids, offsets) of regions of a Genome, as encode_flat gives them for
        their sequences; the regions as encode_regions takes them.  Read and
        tokenized in one call on the engine, without the interpreter lock.
        soft_mask_weight=w: (ids, offsets, weights), each token's float32
        weight w where its bases include a lower-case letter, else 1.0 (the
        special tokens 1.0)."""
        regions = genome.region_set(names, starts, ends, strands)
        weight = None if soft_mask_weight is None else float(soft_mask_weight)
        return self._backend.regions_flat(regions, bool(add_special_tokens), self._dtype(dtype), weight)

    def encode_edited_flat(self, genome, names, starts, ends, positions, ref_lengths, alts, strands=None, *,
                           add_special_tokens=False, dtype="int32"):
        """(ids, offsets) of regions of a Genome with an allele put into each,
        as Genome.fetch_edited puts it (alts: bytes each), as encode_flat
        gives them for those sequences.  Read, edited and tokenized in one
        call on the engine, without the interpreter lock."""
        regions = genome.region_set(names, starts, ends, strands)
        return self._backend.edited_flat(regions, positions, ref_lengths, list(alts), bool(add_special_tokens),
                                         self._dtype(dtype))

    def pad(self, rows, *, max_length=None, padding_side=None, dtype=None, return_tensors="np",
            pad_to_multiple_of=None):
        """Rows of IDs already made (lists or arrays, as a Parquet dataset's
        input_ids column holds them; or items with an "input_ids", as
        transformers' collators hand them over) as a batch: {"input_ids",
        "attention_mask"}, padded with this tokenizer's padding ID on the
        family's side (padding_side to choose), to the longest row (rounded
        up to a multiple of pad_to_multiple_of) or to max_length, to which
        longer rows are cut from the end; numpy arrays, or torch tensors
        with return_tensors="pt".  dtype: int32 by default, int64 for
        tensors as transformers' tokenizers give them (its collators put
        int64 IDs into them)."""
        rows = list(rows)
        if rows and isinstance(rows[0], Mapping):
            rows = [row["input_ids"] for row in rows]
        if pad_to_multiple_of and max_length is None and rows:
            longest = max(map(len, rows))
            max_length = -(-longest // pad_to_multiple_of) * pad_to_multiple_of
        if return_tensors not in ("np", "pt"):
            raise ValueError(f'return_tensors must be "np" or "pt", not {return_tensors!r}')
        if dtype is None:
            dtype = "int64" if return_tensors == "pt" else "int32"
        padded = self._padded(rows, max_length, padding_side, dtype)
        return self.tensors(padded) if return_tensors == "pt" else padded

    @staticmethod
    def tensors(batch):
        """A batch's numpy arrays as torch tensors (torch imported only
        here: they cross a data loader's pipes in shared memory), the rest
        as it is."""
        import numpy
        import torch

        return {key: torch.from_numpy(value) if isinstance(value, numpy.ndarray) else value
                for key, value in batch.items()}

    def _padded(self, rows, max_length, padding_side, dtype):
        import numpy

        batch = self._batch(max_length, padding_side, dtype)
        left = self._left(padding_side)
        try:  # arrays of int32 (or of int64) each, as a batch's items hold them: read where they are
            ids, mask = _engine.pad_row_list(rows, *batch, True, left, self.vocab_size, threads=BATCH_THREADS)
            return {"input_ids": ids, "attention_mask": mask}
        except TypeError:
            pass
        offsets = numpy.zeros(len(rows) + 1, dtype=numpy.int64)
        try:  # rows of IDs end to end in one copy, in their own type (the engine reads int32 as it is)
            numpy.cumsum(numpy.fromiter(map(len, rows), dtype=numpy.int64, count=len(rows)), out=offsets[1:])
            ids = numpy.concatenate(rows) if rows else numpy.zeros(0, dtype=numpy.int64)
            if ids.ndim != 1 or len(ids) != offsets[-1]:
                raise ValueError("not rows of IDs")
        except (TypeError, ValueError):  # a scalar or a nested row: each row as a flat array of int64
            rows = [numpy.asarray(row, dtype=numpy.int64).reshape(-1) for row in rows]
            numpy.cumsum([len(row) for row in rows], out=offsets[1:])
            ids = numpy.concatenate(rows) if rows else numpy.zeros(0, dtype=numpy.int64)
        ids, mask = _engine.pad_rows(ids, offsets, *batch, True, left, self.vocab_size, threads=BATCH_THREADS)
        return {"input_ids": ids, "attention_mask": mask}

    def pack(self, rows, *, max_length=None, dtype="int32"):
        """Rows of IDs end to end in one row, as padding-free training takes
        them and transformers' DataCollatorWithFlattening makes them (with
        its flash-attention arguments): input_ids and labels (the IDs, -100
        at each row's first) of shape (1, total) in dtype, position_ids
        (int64, from 0 in each row), cu_seq_lens_q and cu_seq_lens_k (int32,
        where each row starts, and the total), max_length_q and max_length_k
        (the longest row).  Each row is cut to max_length first; empty rows
        are left out."""
        import numpy

        length = check_max_length(max_length)
        rows = [numpy.asarray(row).reshape(-1) for row in rows]
        rows = [row if length < 0 else row[:length] for row in rows]
        rows = [row for row in rows if len(row)]
        if not rows:
            raise ValueError("every row of the batch is empty: nothing to pack")
        lengths = numpy.fromiter(map(len, rows), dtype=numpy.int64, count=len(rows))
        starts = numpy.zeros(len(rows) + 1, dtype=numpy.int64)
        numpy.cumsum(lengths, out=starts[1:])
        ids = numpy.concatenate(rows).astype(self._dtype(dtype), copy=False)
        labels = ids.copy()
        labels[starts[:-1]] = -100
        positions = numpy.arange(starts[-1], dtype=numpy.int64) - numpy.repeat(starts[:-1], lengths)
        bounds, longest = starts.astype(numpy.int32), int(lengths.max())
        return {"input_ids": ids[None], "labels": labels[None], "position_ids": positions[None],
                "cu_seq_lens_q": bounds, "cu_seq_lens_k": bounds.copy(), "max_length_q": longest,
                "max_length_k": longest}

    # -- what transformers' collators and trainers ask of a tokenizer ---------

    def _specials(self):
        """({role: (name, ID) or None}, {role: ID or None}, every special
        ID), worked out once: a collator asks for them row by row."""
        if self._special_tokens is None:
            self._special_tokens = self._specials_found()
        return self._special_tokens

    def _specials_found(self):
        """_specials() from the vocabulary, or from a tokenizer.json's tokens
        by their names; the padding ID and the IDs put around rows among
        the special ones."""
        roles, marked = dict.fromkeys(("unk", "pad", "cls", "sep", "mask")), []
        if self.vocab is not None:
            for role in roles:
                name, id_ = getattr(self.vocab, f"{role}_token"), getattr(self.vocab, f"{role}_id")
                roles[role] = None if id_ is None else (name, id_)
        elif getattr(self._backend, "tokenizer_json", None) is not None:
            roles, marked = self._backend.tokenizer_json.special_ids()
        ids = {role: None if held is None else held[1] for role, held in roles.items()}
        ids["pad"] = self.pad_id
        every = {i for i in ids.values() if i is not None} | set(marked) | set(self.prefix) | set(self.suffix)
        return roles, ids, sorted(every)

    pad_token_id = property(lambda self: self.pad_id, doc="the padding ID, or None")
    unk_token_id = property(lambda self: self._specials()[1]["unk"], doc="the unknown token's ID, or None")
    cls_token_id = property(lambda self: self._specials()[1]["cls"], doc="the CLS token's ID, or None")
    sep_token_id = property(lambda self: self._specials()[1]["sep"], doc="the SEP token's ID, or None")
    mask_token_id = property(lambda self: self._specials()[1]["mask"], doc="the mask token's ID, or None")
    all_special_ids = property(lambda self: self._specials()[2], doc="every special token's ID, in order")
    is_fast = False

    @property
    def mask_token(self):
        """The mask token's name, or None where the family has none (a
        collator of masked language models needs one)."""
        held = self._specials()[0]["mask"]
        return None if held is None else held[0]

    def __len__(self):
        return self.vocab_size

    def convert_tokens_to_ids(self, tokens):
        """The mask token's ID for mask_token (what collators ask for), or
        for a vocabulary's token its ID (None for one it lacks); a list for
        a list."""
        if isinstance(tokens, (list, tuple)):
            return [self.convert_tokens_to_ids(token) for token in tokens]
        for held in self._specials()[0].values():
            if held is not None and held[0] == tokens:
                return held[1]
        return self.vocab.get(tokens) if self.vocab is not None else None

    def get_special_tokens_mask(self, ids, already_has_special_tokens=False):
        """1 for each ID of a special token (padding among them), 0 for the others."""
        special = set(self.all_special_ids)
        return [1 if int(i) in special else 0 for i in ids]

    # -- files ---------------------------------------------------------------

    def tokenize_file(self, source, destination, *, add_special_tokens=False, window=None, overlap=0, strands="+",
                      min_length=None, progress=False, threads=None, format="parquet", shards=None):
        """Every record of a FASTA or FASTQ file as rows of a dataset (a
        Parquet file, or Megatron's), as tavrin_bulk.tokenize_file writes
        them, with this tokenizer's IDs (between its special tokens on each
        row when add_special_tokens)."""
        rows = self._backend.rows(bool(add_special_tokens), max(self.vocab_size - 1, 0))
        return write_dataset(rows, source, destination, window=window, overlap=overlap, strands=strands,
                             min_length=min_length, progress=progress, threads=threads, format=format,
                             shards=shards)


def _remade(recipe):
    """A pickled Tokenizer made again, in the way it was made."""
    how, arguments = recipe
    return Tokenizer._made(MAKERS[how](**arguments))

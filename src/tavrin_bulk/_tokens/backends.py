"""The two ways a Tokenizer's IDs are made, behind one set of calls (a
sequence, a batch end to end or padded, a genome's regions, the file job's
rows):

    engine   the engine's rule (a scheme over a vocabulary, or a
             tokenizer.json's BPE), run without the interpreter lock;
    library  the Hugging Face tokenizers library, for a tokenizer.json the
             engine does not reproduce: its IDs are the library's by
             construction, and tavrin pads and cuts its rows by the engine's
             rule.
"""

import os

from .. import _engine
from .._files.input import engine_faults
from .._jobs.dataset import RowIds

# Threads that tokenize a batch in memory (and read a batch's regions): a
# data loader's workers are processes of their own, each making a batch at
# a time.
BATCH_THREADS = min(os.cpu_count() or 1, 4)


def is_ascii(seq):
    """Whether a sequence (str, bytes or any buffer) is ASCII throughout."""
    if isinstance(seq, (str, bytes, bytearray)):
        return seq.isascii()
    return memoryview(seq).cast("B").tobytes().isascii()


class EngineRule:
    """The engine's rule: a scheme over a vocabulary (none for bytes and
    bpe), made once for each way of asking (with or without the special
    tokens), then run without the interpreter lock.  source names the
    vocabulary in messages."""

    def __init__(self, scheme, vocab, k, stride, as_is, prefix, suffix, source, bpe=None):
        self._scheme, self._vocab, self._k, self._stride, self._as_is = scheme, vocab, k or 1, stride, as_is
        self._bpe = bpe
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
            if self._vocab is not None:
                rule = self._vocab.rule(self._scheme, self._k, stride=self._stride, as_is=self._as_is, prefix=prefix,
                                        suffix=suffix)
            else:
                rule = _engine.TokenRule(scheme=self._scheme, k=self._k, stride=self._stride, as_is=self._as_is,
                                         vocabulary=None, prefix=list(prefix), suffix=list(suffix), bpe=self._bpe)
            self._rules[specials] = rule
        return rule

    def encode(self, seq, specials, dtype):
        return _engine.encode(self.rule(specials), seq, dtype, specials)

    def flat(self, seqs, specials, dtype):
        return _engine.encode_flat(self.rule(specials), seqs, dtype, specials, BATCH_THREADS)

    def padded(self, seqs, specials, dtype, pad, length, truncation, left):
        return _engine.encode_padded(self.rule(specials), seqs, dtype, specials, pad, length, truncation, left,
                                     BATCH_THREADS)

    def regions(self, regions, specials, dtype, pad, length, truncation, left, lengths=False):
        with engine_faults():
            return _engine.encode_regions(self.rule(specials), regions, dtype, specials, pad, length, truncation,
                                          left, BATCH_THREADS, lengths)

    def regions_flat(self, regions, specials, dtype, soft_mask_weight=None):
        with engine_faults():
            return _engine.encode_regions_flat(self.rule(specials), regions, dtype, specials, BATCH_THREADS,
                                               soft_mask_weight)

    def edited_flat(self, regions, positions, ref_lengths, alts, specials, dtype):
        with engine_faults():
            return _engine.encode_edited_flat(self.rule(specials), regions, positions, ref_lengths, alts, dtype,
                                              specials, BATCH_THREADS)

    def rows(self, specials, max_id):
        return RowIds(self.rule(specials), specials, max_id)

    def describe(self):
        return "on the engine"


class EngineBpe(EngineRule):
    """A tokenizer.json's BPE on the engine.  The engine reads ASCII only: a
    call with a sequence that is not goes to the tokenizers library, which
    gives the same IDs for the rest."""

    def __init__(self, bpe, as_is, prefix, suffix, tokenizer_json):
        super().__init__("bpe", None, None, 1, as_is, prefix, suffix, tokenizer_json.path, bpe=bpe)
        self._json = tokenizer_json
        self._library = None

    @property
    def tokenizer_json(self):
        return self._json

    def _other(self, seqs):
        """The library's backend when a sequence is not ASCII, else None."""
        if all(map(is_ascii, seqs)):
            return None
        if self._library is None:
            self._library = Library(self._json, self._as_is)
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


def flat_ids(encodings):
    """(ids, offsets) of the library's encodings end to end: int32 IDs, int64 offsets."""
    import numpy

    flat, counts = [], []
    for encoding in encodings:
        ids = encoding.ids
        flat += ids
        counts.append(len(ids))
    offsets = numpy.zeros(len(counts) + 1, dtype=numpy.int64)
    numpy.cumsum(counts, out=offsets[1:])
    return numpy.array(flat, dtype=numpy.int32), offsets


class Library:
    """A model of the Hugging Face tokenizers library, run by the library:
    the sequences' letters read as the engine reads them, then its
    encode_batch_fast (on its own threads, without the interpreter lock).
    why: why the engine does not run it, for describe()."""

    def __init__(self, tokenizer_json, as_is, why=None):
        self.tokenizer_json = tokenizer_json
        self.library, self.padding = tokenizer_json.library()
        self.vocab_size = max(self.library.get_vocab(with_added_tokens=True).values(), default=-1) + 1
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
        return flat_ids(self.library.encode_batch_fast(texts, add_special_tokens=specials))

    def encode(self, seq, specials, dtype):
        return self.flat([seq], specials, dtype)[0]

    def flat(self, seqs, specials, dtype):
        ids, offsets = self.ids(self.texts(seqs), specials)
        return ids.astype(dtype, copy=False), offsets

    def padded(self, seqs, specials, dtype, pad, length, truncation, left, lengths=False):
        ids, offsets = self.ids(self.texts(seqs), specials)
        if length >= 0 and truncation:
            ids, offsets = self._truncated(seqs, ids, offsets, length, specials)
        return _engine.pad_rows(ids, offsets, dtype, pad, length, truncation, left, self.vocab_size,
                                self.library.num_special_tokens_to_add(False) if specials else 0, BATCH_THREADS,
                                lengths)

    def regions(self, regions, specials, dtype, pad, length, truncation, left, lengths=False):
        with engine_faults():
            seqs = regions.fetch(BATCH_THREADS)
        return self.padded(seqs, specials, dtype, pad, length, truncation, left, lengths)

    def regions_flat(self, regions, specials, dtype, soft_mask_weight=None):
        with engine_faults():
            seqs = regions.fetch(BATCH_THREADS)
        if soft_mask_weight is None:
            return self.flat(seqs, specials, dtype)
        return self.weighted(seqs, specials, dtype, soft_mask_weight)

    def weighted(self, seqs, specials, dtype, weight):
        """(ids, offsets, weights) of seqs: each token's letters by the
        library's offsets, the weight where they include a lower-case one."""
        import numpy

        encodings = self.library.encode_batch(self.texts(seqs), add_special_tokens=specials)
        weights = []
        for seq, encoding in zip(seqs, encodings):
            lower = numpy.zeros(len(seq) + 1, dtype=numpy.int64)
            numpy.cumsum(numpy.frombuffer(seq, dtype=numpy.uint8) - ord("a") < 26, out=lower[1:])
            for (begin, end), special in zip(encoding.offsets, encoding.special_tokens_mask):
                weights.append(weight if not special and lower[end] > lower[begin] else 1.0)
        ids, offsets = flat_ids(encodings)
        return ids.astype(dtype, copy=False), offsets, numpy.array(weights, dtype=numpy.float32)

    def edited_flat(self, regions, positions, ref_lengths, alts, specials, dtype):
        with engine_faults():
            seqs = regions.fetch_edited(positions, ref_lengths, alts, BATCH_THREADS)
        return self.flat(seqs, specials, dtype)

    def _truncated(self, seqs, ids, offsets, width, specials):
        """(ids, offsets) with each row longer than width made again by the
        library's own truncation, which keeps its special tokens, without
        changing the shared tokenizer's settings."""
        import numpy

        long = numpy.flatnonzero(numpy.diff(offsets) > width)
        if not len(long):
            return ids, offsets
        rows = [ids[offsets[j]:offsets[j + 1]] for j in range(len(seqs))]
        library = self.library
        keep = max(width - (library.num_special_tokens_to_add(False) if specials else 0), 0)
        for j in long.tolist():
            encoding = library.encode(self.texts([seqs[j]])[0], add_special_tokens=False)
            encoding.truncate(keep)
            rows[j] = numpy.asarray(library.post_process(encoding, add_special_tokens=specials).ids, dtype=ids.dtype)
        offsets = numpy.zeros(len(rows) + 1, dtype=numpy.int64)
        numpy.cumsum([len(row) for row in rows], out=offsets[1:])
        return numpy.concatenate(rows), offsets

    def rows(self, specials, max_id):
        return RowIds(self._letters, specials, max_id, encode=lambda texts: self.ids(texts, specials))

    def describe(self):
        return "by the tokenizers library" + (f" ({self._why})" if self._why else "")

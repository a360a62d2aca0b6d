"""A tokenizer.json, read in one place: its text parsed once, and what the
rest of tavrin asks of it: a WordLevel model's tokens (for a Vocabulary),
the special tokens its post-processor puts around a row, its padding, the
largest ID it names, the tokenizers library's own Tokenizer of it, and, for
a BPE model (DNABERT-2, GENA-LM), the parts the engine runs ID for ID:

    model           BPE without dropout: an unknown token (fused or not),
                    byte fallback, ignore_merges, a continuing-subword prefix
                    and an end-of-word suffix
    normalizer      none, Strip, Replace (of a string, or of a run of one
                    letter: N{10,}), Lowercase, a Sequence of these
    pre_tokenizer   none, Whitespace, WhitespaceSplit, Split at a string (any
                    behaviour, inverted or not), a Sequence of these
    post_processor  none, TemplateProcessing, BertProcessing, RobertaProcessing
    added_tokens    found in the text, unless they strip or match whole words

Anything else (dropout, byte-level and metaspace parts, other patterns,
other models) is run by the tokenizers library, as is text that is not
ASCII.  TokenizerJson.bpe says which, and why not.
"""

import os
import re

from .. import _engine
from .._files.input import InputError

# A run of one letter: N{10,} or N+.
_RUN = re.compile(r"([A-Za-z0-9])(?:\{([0-9]+),\}|(\+))")
PAD_TOKENS = ("[PAD]", "<pad>")
# The names models give their special tokens, by role.
SPECIAL_NAMES = {"unk": ("[UNK]", "<unk>"), "pad": PAD_TOKENS, "cls": ("[CLS]", "<cls>", "<s>"),
                 "sep": ("[SEP]", "<sep>", "</s>", "<eos>"), "mask": ("[MASK]", "<mask>")}


class TokenizerJson:
    """A tokenizer.json's text (kept, for a worker process to read it again)
    and its parts.  Text that is not JSON has no parts: `error` says why."""

    def __init__(self, text, path):
        import json

        self.text, self.path, self.error = text, os.fspath(path), None
        try:
            data = json.loads(text)
        except UnicodeDecodeError:
            data, self.error = None, "not UTF-8"
        except json.JSONDecodeError as e:
            data, self.error = None, f"not JSON ({e.msg} at line {e.lineno}, column {e.colno})"
        self.data = data if isinstance(data, dict) else None
        model = self.data.get("model") if self.data is not None else None
        self.model = model if isinstance(model, dict) else None
        # The model's type as the file names it ("its model" where it has none).
        self.kind = self.model.get("type") if self.model is not None else "its model"

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read(), path)

    def word_level(self, add, find):
        """A WordLevel model's tokens, each handed to add(token bytes, ID,
        where) in order (model.vocab, then the added tokens the vocabulary
        lacks; find(token bytes) gives the ID it has, -1 for none); its
        unknown token's name.  InputError naming the file for what is not
        such a model."""
        if self.error is not None:
            raise InputError(f"{self.path}: {self.error}")
        if self.model is None:
            raise InputError(f"{self.path}: no 'model' object")
        if self.kind != "WordLevel":
            raise InputError(f"{self.path}: model.type is {self.kind!r}, not 'WordLevel'")
        vocab = self.model.get("vocab")
        if not isinstance(vocab, dict):
            raise InputError(f"{self.path}: model.vocab is not an object of token to ID")
        for token, id_ in vocab.items():
            add(token.encode(), id_, f"{self.path}: model.vocab[{token!r}]")
        for i, added in enumerate(self.data.get("added_tokens") or ()):
            where = f"{self.path}: added_tokens[{i}]"
            if not isinstance(added, dict) or not isinstance(added.get("content"), str):
                raise InputError(f"{where} has no 'content'")
            token = added["content"].encode()
            known = find(token)
            if known < 0:
                add(token, added.get("id"), where)
            elif known != added.get("id"):
                raise InputError(f"{where}: {added['content']!r} has ID {added.get('id')!r} there and {known} in "
                                 "model.vocab")
        return self.model.get("unk_token")

    def post_processor(self):
        """(prefix, suffix): the IDs the post-processor puts around a single
        sequence (none without one; the first of a Sequence that puts any);
        InputError for a template naming a token it lacks."""

        def unknown(name):
            return InputError(f"{self.path}: post_processor uses {name!r}, which is not among its special tokens")

        def ids(processor):
            if not isinstance(processor, dict):
                return [], []
            if processor.get("type") == "Sequence":
                for inner in processor.get("processors") or ():
                    found = ids(inner)
                    if found != ([], []):
                        return found
                return [], []
            return _special_ids(processor, unknown) or ([], [])

        return ids(self.data.get("post_processor"))

    def padding(self):
        """(pad_id, side) the file's padding sets, each None when unset."""
        padding = self.data.get("padding") if isinstance(self.data.get("padding"), dict) else {}
        return padding.get("pad_id"), {"Left": "left", "Right": "right"}.get(padding.get("direction"))

    def bpe(self):
        """(the engine's Bpe, prefix, suffix) for a BPE model whose every part
        the engine reproduces; NotReproduced saying which part it lacks, or
        ValueError for what the engine refuses in the parts given.  (A file
        with data only.)"""
        parts, (prefix, suffix) = _engine_parts(self.data)
        return _engine.Bpe(**parts), prefix, suffix

    def special_ids(self):
        """The special tokens the file holds by the names models give them
        (unk, pad, cls, sep, mask) and the IDs of its added tokens marked
        special: ({role: (name, id) or None}, [id, ...])."""
        ids = self._token_ids()
        roles = {role: next(((t, ids[t]) for t in names if isinstance(ids.get(t), int)), None)
                 for role, names in SPECIAL_NAMES.items()}
        added = self.data.get("added_tokens") or ()
        return roles, sorted(t["id"] for t in added if t.get("special") and isinstance(t.get("id"), int))

    def _token_ids(self):
        """Each token's ID by its text: the model's vocabulary, the added tokens over it."""
        added = {t.get("content"): t.get("id") for t in self.data.get("added_tokens") or ()}
        return {**((self.model or {}).get("vocab") or {}), **added}

    def pad_id(self):
        """The padding ID the file sets, else that of a token named as
        padding tokens are ([PAD], <pad>), else None."""
        pad_id, _ = self.padding()
        if pad_id is None:
            ids = self._token_ids()
            pad_id = next((ids[t] for t in PAD_TOKENS if t in ids), None)
        return pad_id

    def max_id(self):
        """The largest ID the file names: its model's and its added tokens'."""
        ids = list((self.model or {}).get("vocab", {}).values())
        ids += [t.get("id") for t in self.data.get("added_tokens") or () if isinstance(t.get("id"), int)]
        return max(ids, default=-1)

    def library(self):
        """(the tokenizers library's Tokenizer of the text, the padding the
        file sets): its own padding is off, since a batch is padded by
        tavrin on both paths.  InputError naming the file, with the
        library's reason, where it refuses the text."""
        try:
            import tokenizers
        except ImportError:
            raise InputError(f"{self.path}: this tokenizer needs the tokenizers library "
                             "(pip install 'tavrin[models]')") from None
        text = self.text.decode() if isinstance(self.text, bytes) else self.text
        try:
            library = tokenizers.Tokenizer.from_str(text)
        except Exception as e:  # the library's own reason, whatever it raises
            raise InputError(f"{self.path}: {e}") from None
        padding = library.padding or {}
        library.no_padding()
        return library, padding


def library_pad_id(library, padding):
    """The padding ID of the library's Tokenizer of a file: the one the file
    sets, else that of a token named as padding tokens are."""
    pad_id = padding.get("pad_id")
    if pad_id is None:
        pad_id = next((i for i in map(library.token_to_id, PAD_TOKENS) if i is not None), None)
    return pad_id


class NotReproduced(Exception):
    """Why the engine does not run a tokenizer.json (its message)."""


def _ascii(text, what):
    if not isinstance(text, str) or not text or not text.isascii():
        raise NotReproduced(f"its {what} {text!r} is not a string of ASCII letters")
    return text


def _flat(part, key, what):
    """The parts of a Sequence, nested ones flattened, or [part]."""
    if part is None:
        return []
    if not isinstance(part, dict):
        raise NotReproduced(f"its {what} is not an object")
    if part.get("type") == "Sequence":
        out = []
        for inner in part.get(key) or ():
            out += _flat(inner, key, what)
        return out
    return [part]


def _normalizers(normalizer):
    out = []
    for n in _flat(normalizer, "normalizers", "normalizer"):
        kind = n.get("type")
        if kind == "Strip":
            out.append(("Strip", bool(n.get("strip_left")), bool(n.get("strip_right")), "", "", 1))
        elif kind == "Lowercase":
            out.append(("Lowercase", False, False, "", "", 1))
        elif kind == "Replace":
            pattern = n.get("pattern") or {}
            content = n.get("content")
            if not isinstance(content, str) or not content.isascii():
                raise NotReproduced("its Replace normalizer puts in text that is not ASCII")
            if "String" in pattern:
                out.append(("Replace", False, False, _ascii(pattern["String"], "Replace pattern"), content, 1))
                continue
            run = _RUN.fullmatch(pattern.get("Regex") or "")
            if run is None:
                raise NotReproduced(f"its Replace normalizer's pattern {pattern!r} is neither a string nor a run of "
                                    "one letter")
            least = 1 if run.group(3) else int(run.group(2))
            if least < 1:
                raise NotReproduced(f"its Replace normalizer's pattern {pattern!r} matches nothing")
            out.append(("ReplaceRun", False, False, run.group(1), content, least))
        else:
            raise NotReproduced(f"its normalizer {kind} is not the engine's")
    return out


def _pre_tokenizers(pre_tokenizer):
    out = []
    for p in _flat(pre_tokenizer, "pretokenizers", "pre_tokenizer"):
        kind = p.get("type")
        if kind == "Whitespace":
            out.append(("Whitespace", "", "Removed", False))
        elif kind == "WhitespaceSplit":
            out.append(("WhitespaceSplit", "", "Removed", False))
        elif kind == "Split":
            pattern = p.get("pattern") or {}
            if "String" not in pattern:
                raise NotReproduced(f"its Split pre-tokenizer's pattern {pattern!r} is not a string")
            behaviour = p.get("behavior")
            if behaviour not in _engine.Bpe.SPLIT_BEHAVIOURS:
                raise NotReproduced(f"its Split pre-tokenizer's behaviour {behaviour!r} is not known")
            out.append(("Split", _ascii(pattern["String"], "Split pattern"), behaviour, bool(p.get("invert"))))
        else:
            raise NotReproduced(f"its pre_tokenizer {kind} is not the engine's")
    return out


def _special_ids(processor, unknown):
    """(prefix, suffix): the IDs that a post-processor of one of the kinds
    the engine reproduces (TemplateProcessing, BertProcessing,
    RobertaProcessing) puts around a single sequence; None for any other.
    unknown(name): the exception for a template naming a token it lacks."""
    kind = processor.get("type")
    if kind in ("BertProcessing", "RobertaProcessing"):
        return [processor["cls"][1]], [processor["sep"][1]]
    if kind != "TemplateProcessing":
        return None
    specials = processor.get("special_tokens") or {}
    prefix, suffix, seen = [], [], False
    for piece in processor.get("single") or ():
        if "Sequence" in piece:
            seen = True
            continue
        name = piece.get("SpecialToken", {}).get("id")
        if name not in specials:
            raise unknown(name)
        (suffix if seen else prefix).extend(specials[name]["ids"])
    return prefix, suffix


def _around(processor):
    """(prefix, suffix) IDs of the post-processor the engine reproduces."""
    if processor is None:
        return [], []
    if not isinstance(processor, dict):
        raise NotReproduced("its post_processor is not an object")

    def unknown(name):
        return NotReproduced(f"its post_processor uses {name!r}, which is not among its special tokens")

    ids = _special_ids(processor, unknown)
    if ids is None:
        raise NotReproduced(f"its post_processor {processor.get('type')} is not the engine's")
    return ids


def _merges(merges, vocab, prefix):
    """The merges as (left, right, merged) IDs, by rank, as the library makes
    them: the merged token is left + right without the prefix's length."""
    cut = len(prefix.encode())
    out = []
    for merge in merges:
        if isinstance(merge, str):
            pair = merge.split(" ")
            if len(pair) != 2:
                raise NotReproduced(f"its merge {merge!r} is not two tokens")
        else:
            pair = list(merge)
        if len(pair) != 2 or not all(isinstance(t, str) for t in pair):
            raise NotReproduced(f"its merge {merge!r} is not two tokens")
        left, right = pair
        try:
            merged = (left.encode() + right.encode()[cut:]).decode()
        except UnicodeDecodeError:
            raise NotReproduced(f"its merge {merge!r} cuts a character") from None
        ids = [vocab.get(t) for t in (left, right, merged)]
        if None in ids:
            raise NotReproduced(f"its merge {merge!r} names a token not in its vocabulary")
        out.append(tuple(ids))
    return out


def _engine_parts(data):
    """The keyword arguments of _engine.Bpe and the (prefix, suffix) IDs a
    row takes for the parsed tokenizer.json `data`; NotReproduced when any
    part of it is not the engine's."""
    model = data.get("model")
    if not isinstance(model, dict) or model.get("type") != "BPE":
        raise NotReproduced("its model is not BPE")
    if model.get("dropout") is not None:
        raise NotReproduced("its BPE model has dropout")
    if data.get("truncation") is not None:
        raise NotReproduced("it truncates")
    vocab = model.get("vocab")
    if not isinstance(vocab, dict) or not all(isinstance(v, int) and v >= 0 for v in vocab.values()):
        raise NotReproduced("its vocabulary is not a map of tokens to IDs")
    prefix = model.get("continuing_subword_prefix") or ""
    suffix = model.get("end_of_word_suffix") or ""
    unknown = model.get("unk_token")
    if unknown is not None and unknown not in vocab:
        raise NotReproduced("its unknown token is not in its vocabulary")
    added = []
    for token in data.get("added_tokens") or ():
        if any(token.get(flag) for flag in ("single_word", "lstrip", "rstrip")):
            raise NotReproduced(f"its added token {token.get('content')!r} strips or matches whole words")
        content = token.get("content")
        if not isinstance(content, str) or not content:
            continue
        if token.get("normalized") and not content.isascii():
            raise NotReproduced(f"its added token {content!r} is normalized and not ASCII")
        added.append((content, vocab.get(content, token.get("id")), bool(token.get("normalized"))))
    parts = dict(
        vocab=list(vocab.items()), merges=_merges(model.get("merges") or (), vocab, prefix),
        unknown=-1 if unknown is None else vocab[unknown], prefix=prefix, suffix=suffix,
        fuse_unknown=bool(model.get("fuse_unk")), byte_fallback=bool(model.get("byte_fallback")),
        ignore_merges=bool(model.get("ignore_merges")), normalizers=_normalizers(data.get("normalizer")),
        pre_tokenizers=_pre_tokenizers(data.get("pre_tokenizer")), added=added)
    return parts, _around(data.get("post_processor"))

"""A tokenizer.json with a BPE model (DNABERT-2, GENA-LM) on the engine,
where every part of it is one the engine reproduces ID for ID:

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
ASCII.  `engine_bpe` says which, and why not.
"""

import re

from . import _engine

# A run of one letter: N{10,} or N+.
_RUN = re.compile(r"([A-Za-z0-9])(?:\{([0-9]+),\}|(\+))")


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


def special_ids(processor, unknown):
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

    ids = special_ids(processor, unknown)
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


def engine_parts(data):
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


def engine_bpe(data):
    """(Bpe, prefix, suffix) for the parsed tokenizer.json `data`, or NotReproduced."""
    parts, (prefix, suffix) = engine_parts(data)
    return _engine.Bpe(**parts), prefix, suffix


def max_id(data):
    """The largest ID a tokenizer.json names: its model's and its added tokens'."""
    ids = list((data.get("model") or {}).get("vocab", {}).values())
    ids += [t.get("id") for t in data.get("added_tokens") or () if isinstance(t.get("id"), int)]
    return max(ids, default=-1)


def is_ascii(seq):
    """Whether a sequence (str, bytes or any buffer) is ASCII throughout."""
    if isinstance(seq, (str, bytes, bytearray)):
        return seq.isascii()
    return memoryview(seq).cast("B").tobytes().isascii()

"""The families of DNA language models: what each ships (its special tokens,
the side it pads on, its vocabulary) and how a tokenizer's parts are made
from what is given, in one of two ways:

    by a rule   a scheme (overlapping, nonoverlapping, chars, bytes) over a
                vocabulary (a vocab.txt, a WordLevel tokenizer.json, the
                built-in k-mers or the family's own), on the engine;
    by a file   a tokenizer.json with a model of its own (BPE and the rest):
                on the engine where it reproduces every part, else by the
                tokenizers library.

Either way the result is a Made: everything a Tokenizer holds, and the
recipe that makes it again in another process.
"""

import collections
import itertools

from .. import _engine
from .._files.input import InputError
from .backends import EngineBpe, EngineRule, Library
from .tokenizer_json import NotReproduced, TokenizerJson, library_pad_id
from .vocabulary import Vocabulary, word_level

# The engine's rules a Tokenizer takes by name (bpe is a tokenizer.json's own).
SCHEMES = tuple(scheme for scheme in _engine.SCHEMES if scheme != "bpe")
KMER_SCHEMES = ("overlapping", "nonoverlapping")
BACKENDS = ("engine", "library")  # Tokenizer.from_file's choice
SIDES = ("right", "left")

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

# Everything a Tokenizer holds; recipe: (how, keyword arguments) that make
# it again (MAKERS[how]).
Made = collections.namedtuple("Made", "scheme source as_is backend vocab_size pad_id padding_side k stride vocab "
                                      "prefix suffix recipe")


def check_scheme(scheme):
    if scheme not in SCHEMES:
        raise ValueError(f"scheme must be one of {', '.join(SCHEMES)}, not {scheme!r}")
    return scheme


def check_side(side):
    if side not in SIDES:
        raise ValueError(f"padding_side must be 'right' or 'left', not {side!r}")
    return side


def check_windows(k, stride):
    """TypeError or ValueError unless k and stride are what the engine takes."""
    for name, value in (("k", k), ("stride", stride)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    _engine.check_windows(k, stride)


def shipped_vocabulary(scheme, k=None):
    """The vocabulary as the family ships it: for nonoverlapping, <unk> <pad>
    <mask> <cls> <eos> <bos>, then every k-mer in A, T, C, G order, then A T
    C G N (k up to 8); for chars, [CLS] [SEP] [BOS] [MASK] [PAD] [RESERVED]
    [UNK], then A C G T N."""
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


def check_fits(vocab, scheme, k, source):
    """InputError, naming source and what is missing, unless vocab has the
    tokens the rule makes: k-mers of length k, the single letters a
    non-overlapping vocabulary falls back to, the letters of a character one."""
    if scheme in KMER_SCHEMES:
        lengths = vocab.kmer_lengths()
        if k not in lengths:
            found = sorted(lengths - {1}) or sorted(lengths)
            what = f"; its k-mers are {', '.join(map(str, found))} letters long" if found else ""
            raise InputError(f"{source}: no token is a {k}-mer of A, C, G and T{what}")
    if scheme in ("nonoverlapping", "chars"):
        missing = [letter for letter in "ACGT" if letter not in vocab]
        if missing:
            need = ("the single letters A, C, G and T, for what no k-mer covers" if scheme == "nonoverlapping"
                    else "a token for each of A, C, G and T")
            raise InputError(f"{source}: a {scheme} vocabulary needs {need}; it has no {', '.join(missing)}")


def _around(token, id_):
    """The IDs a special token puts around a row: none when the vocabulary
    names no such token, (None,) when it names one it lacks (an error once a
    row asks for it)."""
    return () if token is None else (id_,)


def by_rule(scheme="overlapping", vocab=None, k=None, *, stride=1, as_is=False, prefix=None, suffix=None,
            padding_side=None, pad_id=None, source=None, check=True):
    """The Made of a scheme over a vocabulary (Tokenizer(...)'s arguments);
    check: that the vocabulary has the tokens the rule makes."""
    check_scheme(scheme)
    source = source or "the vocabulary"
    if scheme in KMER_SCHEMES:
        if k is None and vocab is not None:
            lengths = vocab.kmer_lengths() - {1}  # single letters are the fallback, not the k-mers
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
        if check:
            check_fits(vocab, scheme, k, source)
        family = FAMILIES[scheme]
        front = _around(vocab.cls_token, vocab.cls_id) if family["front"] else ()
        end = _around(vocab.sep_token, vocab.sep_id) if family["end"] else ()
        pad_id = vocab.pad_id if pad_id is None else pad_id
        vocab_size = vocab.max_id + 1
        family_side = family["side"]
    prefix = tuple(front if prefix is None else prefix)
    suffix = tuple(end if suffix is None else suffix)
    backend = EngineRule(scheme, vocab, k, stride, as_is, prefix, suffix, source)
    recipe = ("rule", dict(scheme=scheme, vocab=vocab, k=k, stride=stride, as_is=as_is, prefix=prefix, suffix=suffix,
                           padding_side=padding_side, pad_id=pad_id, source=source, check=False))
    return Made(scheme, source, bool(as_is), backend, vocab_size, pad_id, check_side(padding_side or family_side), k,
                stride, vocab, prefix, suffix, recipe)


def by_file(text, path, scheme=None, k=None, *, stride=1, as_is=False, padding_side=None, backend=None):
    """The Made of a tokenizer.json's text: a WordLevel one read by `scheme`
    (its unknown token, post-processor and padding its own), any other by
    its own rule, on the engine or by the library as backend says (None:
    the engine where it reproduces every part)."""
    tokenizer_json = TokenizerJson(text, path)
    if tokenizer_json.kind == "WordLevel":
        vocab = word_level(tokenizer_json)
        prefix, suffix = tokenizer_json.post_processor()
        pad_id, side = tokenizer_json.padding()
        return by_rule(scheme or "overlapping", vocab, k, stride=stride, as_is=as_is, prefix=prefix, suffix=suffix,
                       padding_side=padding_side or side, pad_id=pad_id, source=path)
    kind = tokenizer_json.kind
    if scheme is not None or k is not None or stride != 1:
        raise ValueError(f"{path}: a {kind} tokenizer brings its own rule; give no scheme, k or stride")
    recipe = ("file", dict(text=text, path=path, as_is=as_is, padding_side=padding_side, backend=backend))
    why = None
    if backend != "library" and tokenizer_json.data is not None:
        try:
            bpe, prefix, suffix = tokenizer_json.bpe()
        except (NotReproduced, ValueError) as e:  # ValueError: what the engine refuses in the parts given
            why = f"the engine does not run it: {e}"
        else:
            _, side = tokenizer_json.padding()
            rule = EngineBpe(bpe, bool(as_is), tuple(prefix), tuple(suffix), tokenizer_json)
            return Made(kind, path, bool(as_is), rule, tokenizer_json.max_id() + 1, tokenizer_json.pad_id(),
                        check_side(padding_side or side or "right"), None, 1, None, (), (), recipe)
    if backend == "engine":
        raise ValueError(f"{path}: {why or 'the engine does not run it'}")
    library = Library(tokenizer_json, bool(as_is), why)
    return Made(kind, path, bool(as_is), library, library.vocab_size, library_pad_id(library.library, library.padding),
                check_side(padding_side or library.padding.get("direction") or "right"), None, 1, None, (), (), recipe)


# How a recipe's Made is made again.
MAKERS = {"rule": by_rule, "file": by_file}

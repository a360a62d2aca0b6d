"""Coverage-guided fuzzing of the engine's BPE against the tokenizers
library, the rule it reproduces.

    python fuzz/fuzz_bpe.py -max_total_time=60

Each input picks a tokenizer.json of the parts the engine runs (a random
vocabulary in letters' places, random merges with duplicates, the model's
options, normalizers, pre-tokenizers, a post-processor, added tokens) and
texts; the engine's IDs must be the library's, with and without the special
tokens, each sequence alone and the batch padded, and where each token lies
in its text (for loss weights) the library's offsets, wherever the
normalizers keep the text's length.  A mismatch stops the run
and leaves the input in a crash-* file.
"""

import json
import sys
import tempfile
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "helpers"))

import bpe_cases

with atheris.instrument_imports():
    import tokenizers

from tavrin_bulk import Tokenizer

PATH = Path(tempfile.mkdtemp(prefix="fuzz-bpe-")) / "tokenizer.json"


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)

    def pick(n):
        return fdp.ConsumeIntInRange(0, n - 1) if n > 1 else 0

    text = bpe_cases.random_tokenizer_json(pick)
    seqs = [bpe_cases.random_text(pick, 24) for _ in range(1 + pick(4))]
    theirs = tokenizers.Tokenizer.from_str(text)
    PATH.write_text(text)
    ours = Tokenizer.from_file(PATH, as_is=True, backend="engine")
    for specials in (False, True):
        want = [e.ids for e in theirs.encode_batch(seqs, add_special_tokens=specials)]
        got = [ours.encode(s, add_special_tokens=specials).tolist() for s in seqs]
        assert got == want, (text, seqs, specials, got, want)
        batch = ours.encode_batch(seqs, add_special_tokens=specials, padding_side="left")
        width = batch["input_ids"].shape[1]
        assert batch["input_ids"].tolist() == [[3] * (width - len(w)) + w for w in want], (text, seqs)
    rule = ours._backend.rule(False)
    for s in seqs:
        if not s.isascii() or offsets_unreliable(json.loads(text)["model"], s):
            continue
        try:
            got = rule.spans(s)
        except ValueError as e:
            assert "changes the text's length" in str(e), e
            continue
        want = [tuple(o) for o in theirs.encode(s, add_special_tokens=False).offsets]
        assert got == want, (text, s, got, want)


def offsets_unreliable(model, s):
    """Whether the library's offsets miscount s's letters: they number a
    word's tokens' letters one a token, which a letter the model drops (no
    token for it, no unknown token) or spells in byte tokens breaks; the
    engine's spans say where the letters are."""
    vocab = model["vocab"]
    prefix, suffix = model["continuing_subword_prefix"] or "", model["end_of_word_suffix"] or ""
    for c in set(s):  # spaces too: a word may hold them (a conservative test where a pre-tokenizer splits there)
        if any(all(f in vocab for f in (d, prefix + d, d + suffix, prefix + d + suffix)) for d in {c, c.lower()}):
            continue  # a token for it wherever it stands in a word
        if model["byte_fallback"] or model["unk_token"] not in vocab:
            return True
    return False


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

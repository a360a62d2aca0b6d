"""Random BPE tokenizer.json files of the parts the engine reproduces, for
the tests and the fuzzer to hand both the engine and the tokenizers library.

pick(n) gives a whole number in [0, n): random.Random.randrange, or a fuzzed
data provider's choice, so that one generator serves both.
"""

import json

LETTERS = "ACGTN"
TEXT_LETTERS = "ACGTNNNNacgnRY -\t[]MASK#<>"
BEHAVIOURS = ["Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"]


def random_tokenizer_json(pick):
    """A tokenizer.json's text: a random vocabulary of letters in their
    places (with a continuing-subword prefix or an end-of-word suffix or
    neither), random merges of its tokens (duplicates included), random
    model options, normalizer, pre-tokenizer, post-processor and added
    tokens."""
    prefix = ["", "##"][pick(2)]
    suffix = ["", "</w>"][pick(3) // 2]
    vocab = {}

    def add(token):
        vocab.setdefault(token, len(vocab))

    for token in ("[UNK]", "[CLS]", "[SEP]", "[PAD]"):
        add(token)
    for c in LETTERS + "-":
        for form in (c, prefix + c, c + suffix, prefix + c + suffix):
            if pick(4):
                add(form)
    byte_fallback = pick(3) == 0
    if byte_fallback:
        for b in sorted(set((LETTERS + "-acg#<>/w").encode())):
            if pick(5):
                add(f"<0x{b:02X}>")
    tokens = [t for t in vocab if not t.startswith("[") and not t.startswith("<0x")]
    merges = []
    as_pairs = bool(pick(2))  # the library takes either form, but one for all
    for _ in range(pick(60) if tokens else 0):
        left, right = tokens[pick(len(tokens))], tokens[pick(len(tokens))]
        if len(right) < len(prefix):
            continue
        merged = left + right[len(prefix):]
        if len(merged) > 12:
            continue
        if merged not in vocab:
            add(merged)
            tokens.append(merged)
        merges.append([left, right] if as_pairs else f"{left} {right}")
    model = {"type": "BPE", "dropout": None, "unk_token": "[UNK]" if pick(4) else None,
             "continuing_subword_prefix": prefix or None, "end_of_word_suffix": suffix or None,
             "fuse_unk": bool(pick(2)), "byte_fallback": byte_fallback, "ignore_merges": pick(4) == 0,
             "vocab": vocab, "merges": merges}
    normalizers = [
        None,
        {"type": "Strip", "strip_left": bool(pick(2)), "strip_right": bool(pick(2))},
        {"type": "Replace", "pattern": {"Regex": f"N{{{1 + pick(4)},}}"}, "content": "-"},
        {"type": "Replace", "pattern": {"String": "NN"}, "content": "N"},
        {"type": "Replace", "pattern": {"Regex": "N+"}, "content": "NNN"},
        {"type": "Lowercase"},
    ]
    chosen = [normalizers[pick(len(normalizers))] for _ in range(pick(3))]
    chosen = [n for n in chosen if n is not None]
    normalizer = chosen[0] if len(chosen) == 1 else {"type": "Sequence", "normalizers": chosen} if chosen else None
    pre_tokenizers = [
        {"type": "Whitespace"},
        {"type": "WhitespaceSplit"},
        {"type": "Split", "pattern": {"String": ["N", "-", "AC"][pick(3)]}, "behavior": BEHAVIOURS[pick(5)],
         "invert": pick(4) == 0},
    ]
    chosen = [pre_tokenizers[pick(3)] for _ in range(pick(3))]
    pre_tokenizer = chosen[0] if len(chosen) == 1 else {"type": "Sequence", "pretokenizers": chosen} if chosen else None
    post = [None,
            {"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                        {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
             "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
             "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                                "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}}},
            {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]}][pick(3)]
    added = [{"id": vocab["[UNK]"], "content": "[UNK]", "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}]
    if pick(2):
        added.append({"id": vocab["[SEP]"], "content": "[SEP]", "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
    if pick(2):
        content = ["-", "NN", "ac", "AC"][pick(4)]
        add(content)
        added.append({"id": vocab[content], "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": bool(pick(2)), "special": False})
    return json.dumps({"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
                       "normalizer": normalizer, "pre_tokenizer": pre_tokenizer, "post_processor": post,
                       "decoder": None, "model": model})


def random_text(pick, most=40):
    return "".join(TEXT_LETTERS[pick(len(TEXT_LETTERS))] for _ in range(pick(most + 1)))


def small_bpe(vocab, merges, pre_tokenizer=None, post_processor=None):
    """The text of a tokenizer.json of a BPE model of one's own: its vocab
    (token to ID) and merges ("left right", by rank), nothing else but a
    pre-tokenizer and a post-processor where given."""
    return json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
        "pre_tokenizer": pre_tokenizer, "post_processor": post_processor, "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges}})

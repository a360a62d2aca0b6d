"""A tokenizer of each family, for the tests that run every one of them."""

from tavrin_bulk import Tokenizer, Vocabulary


def family_tokenizers():
    return [Tokenizer("overlapping", k=3), Tokenizer("nonoverlapping", k=2), Tokenizer("chars"), Tokenizer.bytes(),
            Tokenizer("overlapping", Vocabulary(["[PAD]", "AC", "CG", "[UNK]", "[CLS]", "[SEP]"]), 2, stride=2,
                      as_is=True)]

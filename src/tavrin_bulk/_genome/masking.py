"""Masked language models' batches: which tokens are hidden and how, drawn
from the hash of the seed and each item's epoch and index (and a token's
place in its item), so that the same items make the same batch in any
process, whatever else the batch holds."""

import numpy

from .draws import hashed, hashed_below, hashed_fraction

# The masking's draws, apart from the datasets' own.
_CHOSEN, _HOW, _WORD = 8, 9, 10
# Of the tokens chosen: replaced by the mask token, by a random token, kept.
MASKED, RANDOM = 0.8, 0.1


def masked(input_ids, attention_mask, tokenizer, seed, epochs, indices, probability):
    """(input_ids, labels) of a padded batch, as transformers'
    DataCollatorForLanguageModeling makes them: each token that is not
    special (padding among them) chosen with `probability`; of those, 80 %
    replaced by the mask token, 10 % by a token drawn uniformly from the
    vocabulary, 10 % kept; labels the chosen tokens' IDs, -100 elsewhere."""
    if not 0 <= probability <= 1:
        raise ValueError(f"mlm_probability must be between 0 and 1, not {probability}")
    mask_id, special_ids = tokenizer.mask_token_id, tokenizer.all_special_ids
    if mask_id is None:
        raise ValueError(f"{tokenizer!r} has no mask token: it makes no masked language model's batches")
    ids = numpy.array(input_ids, copy=True)
    if ids.size == 0:
        return ids, numpy.full(ids.shape, -100, dtype=ids.dtype)
    real = numpy.asarray(attention_mask).astype(bool)
    # A token's place in its item, whichever side the padding is on.
    places = (numpy.cumsum(real, axis=1) - 1)[real]
    rows = numpy.nonzero(real)[0]
    items = hashed(seed, numpy.asarray(epochs, dtype=numpy.int64), numpy.asarray(indices, dtype=numpy.int64),
                   _CHOSEN).view(numpy.int64)[rows]

    tokens = ids[real]
    chosen = (hashed_fraction(seed, items, places, _CHOSEN) < probability) & ~numpy.isin(tokens, special_ids)
    how = hashed_fraction(seed, items, places, _HOW)
    words = hashed_below(seed, items, places, _WORD, tokenizer.vocab_size).astype(ids.dtype)
    labels = numpy.full(ids.shape, -100, dtype=ids.dtype)
    labels[real] = numpy.where(chosen, tokens, -100)
    tokens = numpy.where(chosen & (how < MASKED), mask_id, tokens)
    tokens = numpy.where(chosen & (how >= MASKED) & (how < MASKED + RANDOM), words, tokens)
    ids[real] = tokens
    return ids, labels

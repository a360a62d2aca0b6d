"""Tokens: how each family of DNA language models turns sequences into the
IDs its model was trained with.  From the bottom up: a tokenizer.json read
(tokenizer_json), vocabularies (vocabulary), the two ways IDs are made, on
the engine or by the tokenizers library (backends), what each family ships
and how a tokenizer is made from it (families), the Tokenizer itself
(tokenizer), and the k-mer functions over it (kmers).

May import: _engine, _files, _jobs.
"""

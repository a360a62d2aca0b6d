"""The file jobs on the frame of _files: protein FASTA (translate) and
Parquet datasets of token IDs (dataset), each taking what it writes from
the engine's job on every block.  How a row's IDs are made is the caller's
(a tokenizer's rule, handed over as a RowIds).

May import: _engine, _files.
"""

"""Genomes for training: a FASTA genome read at random through samtools'
indexes (genome), BED files of labelled regions (bed), and map-style
datasets for data loaders (what they do alike in items): windows of a
genome with the targets of signal tracks over them (windows), and each
variant's reference and alternative windows (variant_windows), and many
datasets mixed by weight (mixture); their one hash of seed, epoch and
index (draws), their epoch shared with workers' copies (epoch), and a
sampler for many ranks that resumes (sampler).  A dataset's tokenizer is
whatever it is handed: nothing here imports the tokens.

May import: _engine, _files, _tracks.
"""

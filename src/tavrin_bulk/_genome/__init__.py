"""Genomes for training: a FASTA genome read at random through samtools'
indexes (genome), BED files of labelled regions (bed), and windows of a
genome as a map-style dataset for data loaders (windows), with the targets
of signal tracks over them.  A dataset's
tokenizer is whatever it is handed: nothing here imports the tokens.

May import: _engine, _files, _tracks.
"""

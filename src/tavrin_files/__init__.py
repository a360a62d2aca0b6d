"""Sequence files through tavrin: FASTA or FASTQ, plain or gzip, in; protein FASTA out.

    from tavrin_files import translate_file
    done = translate_file("reads.fq.gz", "proteins.fa.gz", bidi=True)

The same job on the command line is `tavrin-translate`.  The tavrin extension
itself reads no files; this pure-Python module streams them through it.
"""

from ._translate import FileTranslation, InputError, translate_file

__all__ = ["FileTranslation", "InputError", "translate_file"]

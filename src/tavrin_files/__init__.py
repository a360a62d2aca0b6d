"""Sequence files through tavrin: FASTA or FASTQ, plain or gzip, in; protein FASTA out.

    from tavrin_files import translate_file
    done = translate_file("reads.fq.gz", "proteins.fa.gz", bidi=True)

The same job on the command line is `tavrin-translate`.  The tavrin extension
itself reads no files; this package streams them through a record engine of
its own (the native module tavrin_files._engine, built on the same kernels),
which works on blocks of records on every core.
"""

from ._input import InputError
from ._job import FileTranslation, translate_file

__all__ = ["FileTranslation", "InputError", "translate_file"]

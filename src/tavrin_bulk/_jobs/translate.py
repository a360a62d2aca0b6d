"""The translation job: FASTA or FASTQ (plain or gzip) in, protein FASTA
(plain or gzip) out, the proteins written in input order as blocks finish.
"""

from .._files.output import Output
from .._files.run import fault_error, run_file_job


# A tuple with named fields written out: collections.namedtuple would import
# collections, a few milliseconds of the command's start-up.
class FileTranslation(tuple):
    """What translate_file did: records read, and proteins written (one per
    record); sequence bytes translated (after the letters were read); protein
    letters written."""

    __slots__ = ()
    _fields = ("records", "bases", "residues")

    def __new__(cls, records, bases, residues):
        return tuple.__new__(cls, (records, bases, residues))

    records = property(lambda self: self[0], doc="records read, one protein written for each")
    bases = property(lambda self: self[1], doc="sequence bytes translated")
    residues = property(lambda self: self[2], doc="protein letters written")

    def __repr__(self):
        return f"FileTranslation(records={self[0]}, bases={self[1]}, residues={self[2]})"

    def __getnewargs__(self):
        return tuple(self)


class _Written:
    """Each block's proteins written in input order, and the counts; a FASTQ
    fault is reported by its record number in the whole input."""

    def __init__(self, stream, close=lambda: None):
        self.write, self.flush, self.close = stream.write, stream.flush, close
        self.records = self.bases = self.residues = 0

    def deliver(self, result):
        out, records, bases, residues, fault = result
        self.write(out)
        self.records += records
        self.bases += bases
        self.residues += residues
        if fault:
            raise fault_error(fault, self.records + 1)



def translate_file(source, destination=None, *, bidi=False, reduce=False, as_is=False, progress=False,
                   threads=None):
    """Translate every record of a FASTA or FASTQ file into a protein FASTA.

    source: a path, or "-" for standard input; FASTA or FASTQ is told by the
    first byte, gzip by its magic bytes, never by the name.  destination: a
    path (gzip when it ends in .gz), or None or "-" for standard output; it may
    not be the input.  Each record becomes '>' + its whole header line, a line
    break, the protein on one line and a line break.  bidi: translate_bidi
    rather than translate_linear; reduce: each protein through aa_to_reduced;
    as_is: the sequence bytes are translated unchanged, rather than read as the
    other tools read them (lower case as upper case, U as T, spaces and tabs
    dropped); progress: a progress bar on standard error; threads: how many
    threads translate (default: the cores this process may use).

    A file is written under a hidden name beside destination (.NAME.partial)
    and renamed to destination once whole.  Bad input raises InputError,
    whose message names the input and the partial file, which keeps the
    records before the fault.
    """
    def job(fastq):
        from .. import _engine

        return _engine.Translation(fastq=fastq, bidi=bidi, reduce=reduce, as_is=as_is)

    def open_output(path):
        out = Output(path, named=destination)
        return _Written(out.stream, out.close)

    written = run_file_job(source, destination, open_output, job, threads, progress)
    return FileTranslation(written.records, written.bases, written.residues)

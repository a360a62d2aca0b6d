"""Writing the result: standard output, a file, or gzip when the name ends in .gz.

Closing a gzip output, also after a failure, ends its stream properly, so the
file is valid gzip of what was written.
"""

import os
import sys

from .input import InputError

# Levels of gzip output, measured on 22 MB of protein FASTA: isal's 1 gives
# 0.451 of the size at 165 MB/s, as small as its 2 (153 MB/s) and 3 (95 MB/s);
# its 0 barely compresses (0.73).  zlib's 1 gives 0.482 at 34 MB/s, its
# default 6 only 0.466 at 14 MB/s.  isal deflates in a thread of its own.
ISAL_LEVEL = 1
ZLIB_LEVEL = 1


def refuse_the_input(opened, destination):
    """InputError when destination is the file already open as `opened`, under
    any name or link: writing would destroy what is being read."""
    if destination in (None, "-"):
        return
    try:
        a, b = os.fstat(opened.fileno()), os.stat(destination)
    except (OSError, ValueError):
        return
    if (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino):
        raise InputError(f"{os.fspath(destination)}: is the input; not writing over it")


def gzip_writer(file):
    """A gzip stream into file: isal's, deflating in a thread of its own without
    the interpreter lock, or the standard library's."""
    try:
        from isal import igzip_threaded
    except ImportError:
        import gzip

        return gzip.GzipFile(filename="", mode="wb", fileobj=file, compresslevel=ZLIB_LEVEL)
    return igzip_threaded.open(file, "wb", compresslevel=ISAL_LEVEL, threads=1)


def output_name(destination):
    """The output as messages name it."""
    return "standard output" if destination in (None, "-") else os.fspath(destination)


class Output:
    """The file being written; `stream` takes bytes-like objects.  `named`:
    the name that says whether it is gzip, where the file is written under
    another (a partial file)."""

    def __init__(self, destination, named=None):
        self.name = output_name(destination)
        if destination in (None, "-"):
            self._file, self.stream = None, sys.stdout.buffer
            return
        self._file = self.stream = open(destination, "wb")
        if output_name(named or destination).endswith(".gz"):
            try:
                self.stream = gzip_writer(self._file)
            except BaseException:
                self._file.close()
                raise

    def close(self):
        try:
            if self._file is None:
                self.stream.flush()
            elif self.stream is not self._file:
                self.stream.close()  # ends the gzip stream
        finally:
            if self._file is not None:
                self._file.close()

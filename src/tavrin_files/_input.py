"""Reading the input: a file or standard input, plain or gzip, a chunk of
decompressed bytes at a time.

gzip is told by its magic bytes, never by the name, and inflated by isal where
it is installed (the standard library otherwise); both release the interpreter
lock while they inflate, so the engine's threads work meanwhile.  Neither is
imported for plain input.
"""

import io
import os
import sys

CHUNK = 1 << 20  # bytes of decompressed input per chunk: the engine's block size
# A chunk is read in steps of at most this: a gzip reader that meets a fault
# loses what it had decoded in the step it was in.
STEP = 128 << 10
GZIP_MAGIC = b"\x1f\x8b"


class InputError(ValueError):
    """Bad input: reported as one line, after what was good has been written."""


def gzip_fault(error):
    return f"gzip stream is truncated or corrupt ({error})"


def gzip_errors():
    """A stream cut short, a bad header, bad deflate data."""
    import gzip
    import zlib

    errors = (EOFError, gzip.BadGzipFile, zlib.error)
    try:
        from isal.igzip_lib import IsalError
    except ImportError:
        return errors
    return (*errors, IsalError)


def gzip_module():
    """isal's igzip, or the standard library's gzip where isal is missing."""
    try:
        from isal import igzip
    except ImportError:
        import gzip

        return gzip
    return igzip


class Prefixed(io.RawIOBase):
    """A stream that first gives back bytes already taken from it (the magic)."""

    def __init__(self, prefix, stream):
        self.prefix, self.stream = prefix, stream

    def readable(self):
        return True

    def readinto(self, buf):
        if self.prefix:
            n = min(len(buf), len(self.prefix))
            buf[:n], self.prefix = self.prefix[:n], self.prefix[n:]
            return n
        data = getattr(self.stream, "read1", self.stream.read)(len(buf))
        buf[: len(data)] = data
        return len(data)


def open_input(source):
    """(raw binary stream, name for messages) of a path or "-"."""
    if source == "-":
        return sys.stdin.buffer, "standard input"
    name = os.fspath(source)
    try:
        return open(source, "rb", buffering=0), name
    except OSError as e:
        raise InputError(f"{name}: {e.strerror}") from None


# BGZF, the blocked gzip that bgzip and many sequencing pipelines write: gzip
# members of at most 64 KiB of input each, whose size is in their header (the
# BC field).  Each member inflates on its own, so several threads can inflate
# one file side by side.
BGZF_HEAD = 18  # bytes of a member header that hold its size, as bgzip writes it
BGZF_MEMBERS = 16  # members inflated as one piece of work: about a chunk


def bgzf_member_size(head):
    """The whole size of the BGZF member whose header `head` begins with, or
    None when it is not the header of one."""
    if len(head) < 12 or head[:3] != b"\x1f\x8b\x08" or not head[3] & 4:
        return None
    end = 12 + int.from_bytes(head[10:12], "little")
    at = 12
    while at + 4 <= min(end, len(head)):
        size = int.from_bytes(head[at + 2 : at + 4], "little")
        if head[at : at + 2] == b"BC" and size == 2 and at + 6 <= len(head):
            return int.from_bytes(head[at + 4 : at + 6], "little") + 1
        at += 4 + size
    return None


class Source:
    """Decompressed bytes of the input, a chunk at a time."""

    def __init__(self, raw, gzip_reader=None):
        self.raw = raw
        self.bgzf = False
        if raw.seekable():  # a file: look at the magic, then start again
            self.start = raw.tell()
            head = raw.read(BGZF_HEAD)
            raw.seek(self.start)
            magic, stream = head[:2], raw
            self.bgzf = bgzf_member_size(head) is not None
        else:  # a pipe: what was read for the magic is given back first
            magic = raw.read(2)
            stream = io.BufferedReader(Prefixed(magic, raw), CHUNK)
            self.stalled = self._pipe_stalled
        self.gzip = magic == GZIP_MAGIC
        self.errors = ()
        if self.gzip:
            self.errors = gzip_errors()
            stream = (gzip_reader or gzip_module()).GzipFile(fileobj=stream)
        self.stream = stream
        self._read = getattr(stream, "read1", stream.read)
        self.consumed = 0
        self._first = b""

    def stalled(self, wait=0.0):
        """Whether reading more would wait for the writer of a pipe, after
        `wait` seconds of waiting for it to send more (a file never does)."""
        return False

    def _pipe_stalled(self, wait=0.0):
        import select

        try:
            return not select.select([self.raw], [], [], wait)[0]
        except (OSError, ValueError):
            return False

    def close(self):
        if self.stream is not self.raw:
            self.stream.close()

    def first_byte(self):
        """The first byte of the decompressed input (b"" when it is empty)."""
        try:
            self._first = self._read(min(STEP, CHUNK))
        except self.errors as e:
            raise InputError(gzip_fault(e)) from None
        return self._first[:1]

    def read(self):
        """(parts, fault, position): the next chunk as a list of bytes, empty at
        the end; what was decoded before a gzip fault comes with the fault's
        message; position is the raw (for gzip, compressed) bytes read so far,
        for progress."""
        parts, size, fault = [], 0, None
        if self._first:
            parts.append(self._first)
            size, self._first = len(self._first), b""
        try:
            while size < CHUNK:
                data = self._read(min(STEP, CHUNK - size))
                if not data:
                    break
                parts.append(data)
                size += len(data)
                # What a pipe has given so far goes on now, rather than
                # after the writer has sent a whole chunk.
                if self.stalled():
                    break
        except self.errors as e:
            fault = gzip_fault(e)
        self.consumed += size
        return parts, fault, self.position()

    def position(self):
        try:
            return self.raw.tell()
        except (OSError, ValueError):
            return self.consumed

    def size(self):
        """The input's size in bytes, where it is a file (else None)."""
        try:
            size = os.fstat(self.raw.fileno()).st_size
        except (OSError, ValueError):
            return None
        return size if size > 0 else None


def _inflate_members(members):
    """(parts, fault) of a list of BGZF members: the inflated bytes of each, up
    to the first that is corrupt, and the fault's message (None when none is)."""
    from isal import isal_zlib

    parts = []
    for member in members:
        try:
            parts.append(isal_zlib.decompress(member, wbits=31))
        except (isal_zlib.error, ValueError) as e:
            return parts, gzip_fault(e)
    return parts, None


class BgzfReader:
    """The decompressed bytes of a BGZF file, a chunk at a time, as Source.read
    gives them: its members inflated on `threads` threads side by side, a few
    pieces of work ahead.  A member that is not BGZF (a plain gzip file
    appended, say) and all after it are inflated as plain gzip."""

    def __init__(self, raw, threads):
        from ._pool import OrderedPool

        self.raw = raw
        self._pool = OrderedPool(_inflate_members, threads)
        self._depth = 2 * threads
        self._held = b""  # raw bytes read, not yet in a member
        self._fault = None  # of the raw stream: it ends inside a member
        self._rest = None  # a Source for what is not BGZF

    def _members(self):
        """The next members, BGZF_MEMBERS at most; [] at the end or where the
        stream stops being BGZF (then self._rest reads on)."""
        members, held = [], self._held
        at = 0
        while len(members) < BGZF_MEMBERS:
            head = held[at : at + 64]
            size = bgzf_member_size(head)
            if len(head) < BGZF_HEAD or (size is not None and len(held) - at < size):
                more = self.raw.read(1 << 20)
                if not more:
                    if at < len(held):
                        self._fault = gzip_fault("Compressed file ended before the end-of-stream marker was reached")
                    break
                held = held[at:] + more
                at = 0
                continue
            if size is None:
                if head[:2] == GZIP_MAGIC:  # the rest is plain gzip: read on as such
                    self._rest = Source(io.BufferedReader(Prefixed(held[at:], self.raw), CHUNK))
                else:
                    self._fault = gzip_fault("Not a gzipped file")
                held, at = b"", 0
                break
            members.append(memoryview(held)[at : at + size])
            at += size
        self._held = held[at:]
        return members

    def read(self):
        while len(self._pool) < self._depth and self._fault is None and self._rest is None:
            members = self._members()
            if not members:
                break
            self._pool.submit(members)
        if self._pool:
            parts, fault = self._pool.take()
            return parts, fault, self.position()
        if self._rest is not None:
            return self._rest.read()
        return [], self._fault, self.position()

    def position(self):
        try:
            return self.raw.tell()
        except (OSError, ValueError):
            return 0

    def stalled(self, wait=0.0):
        return False

    def close(self):
        self._pool.close()
        if self._rest is not None:
            self._rest.close()


class ReadAhead:
    """Source.read run ahead on a thread of its own, a few chunks at most.

    Inflating releases the interpreter lock, so with it on a thread of its own
    the input is inflated on one core while blocks are cut, translated and
    written on the others: the job then takes about as long as inflating
    alone.  Plain input gains nothing from it (a read is a copy from the page
    cache, quicker than the handing over).
    """

    DEPTH = 4

    def __init__(self, source):
        import queue
        import threading

        self._source = source
        self._queue = queue.Queue(self.DEPTH)
        self._full = queue.Full
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tavrin-files reader", daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while not self._stop.is_set():
                item = self._source.read()
                self._put(item)
                if not item[0] or item[1]:
                    return
        except BaseException as e:  # an OSError of the input: raised where the chunk is wanted
            self._put(e)

    def _put(self, item):
        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return
            except self._full:
                pass

    def read(self):
        item = self._queue.get()
        if isinstance(item, BaseException):
            raise item
        return item

    def stalled(self, wait=0.0):
        return self._queue.empty() and self._source.stalled(wait)

    def close(self):
        """Stop reading ahead; the thread ends after the read it is in (a pipe
        may keep it waiting: it is a daemon, and dies with the process)."""
        self._stop.set()
        self._thread.join(timeout=1)

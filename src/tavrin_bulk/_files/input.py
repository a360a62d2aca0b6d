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
BGZF_HEADER = 18  # the bytes that tell a BGZF member (the engine's rule)


class InputError(ValueError):
    """Bad input: reported as one line, after what was good has been written."""


class engine_faults:
    """Inside it, a bad file or index met by the engine (its InputFault, whose
    message names the file) is an InputError.  (A class, not contextlib: the
    command's start-up.)"""

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is not None:
            from .. import _engine

            if issubclass(kind, _engine.InputFault):
                raise InputError(str(error)) from None
        return False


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
        self.prefix = prefix
        # One read of the stream at most a call: what a pipe's writer has sent
        # so far goes on at once.  Standard input is buffered (readinto1); a
        # named pipe opened here is a FileIO, whose readinto is one read.
        self._readinto = getattr(stream, "readinto1", None) or stream.readinto

    def readable(self):
        return True

    def readinto(self, buf):
        if self.prefix:
            n = min(len(buf), len(self.prefix))
            buf[:n], self.prefix = self.prefix[:n], self.prefix[n:]
            return n
        return self._readinto(buf)


def open_input(source):
    """(raw binary stream, name for messages) of a path or "-"."""
    if source == "-":
        return sys.stdin.buffer, "standard input"
    name = os.fspath(source)
    try:
        return open(source, "rb", buffering=0), name
    except OSError as e:
        raise InputError(f"{name}: {e.strerror}") from None


def read_at_most(raw, n):
    """n bytes of a stream, fewer only at its end: a pipe answers a read with
    what its writer has sent so far, which may be a single byte."""
    data = b""
    while len(data) < n:
        more = raw.read(n - len(data))
        if not more:
            break
        data += more
    return data


class BgzfFault(Exception):
    """A BGZF member that does not inflate."""


class Bgzf:
    """The data of a BGZF stream: its members, independent of each other,
    inflated a stretch at a time on `threads` threads of the engine, where
    plain gzip takes one pass on one.  A gzip member that is not BGZF is
    read on from there by the gzip module, as plain gzip is."""

    # Compressed bytes a stretch: some 3.5 MiB of data, fifty members for
    # the threads; a chunk handed on holds its stretch's data, and a few
    # chunks wait ahead, so that more made memory grow with no gain.
    STRETCH = 1 << 20

    def __init__(self, stream, threads):
        self._stream, self._threads = stream, threads
        self._held = b""  # a member cut short at the end of the last stretch
        self._data = memoryview(b"")
        self._offset = 0  # of the held bytes in the stream
        self._plain = self._fault = None

    def read1(self, n):
        while not self._data:
            if self._fault is not None:
                fault, self._fault = self._fault, None
                raise fault
            if self._plain is not None:
                return self._plain.read1(n)
            more = read_at_most(self._stream, self.STRETCH)
            stretch = self._held + more
            if not stretch:
                return b""
            data, consumed, other, fault, at = _engine().inflate_bgzf(stretch, self._threads)
            self._held = stretch[consumed:]
            if fault is not None:
                self._fault = BgzfFault(f"the BGZF block at byte {self._offset + at:,}: {fault}")
            elif other:
                self._plain = gzip_module().GzipFile(fileobj=io.BufferedReader(Prefixed(self._held, self._stream)))
            elif not more and self._held:
                self._fault = BgzfFault(f"the BGZF block at byte {self._offset + consumed:,} is cut short")
            self._offset += consumed
            self._data = memoryview(data)
        give, self._data = self._data[:n], self._data[n:]
        return give

    read = read1

    def close(self):
        if self._plain is not None:
            self._plain.close()


def _engine():
    from .. import _engine as engine

    return engine


class Source:
    """Decompressed bytes of the input, a chunk at a time: `chunk` bytes
    (CHUNK unless the job says).  threads: the threads that inflate BGZF
    input."""

    def __init__(self, raw, threads=1):
        self.raw = raw
        self.chunk = CHUNK
        if raw.seekable():  # a file: look at the magic, then start again
            start = raw.tell()
            magic = raw.read(BGZF_HEADER)
            raw.seek(start)
            stream = raw
        else:  # a pipe: what was read for the magic is given back first
            magic = read_at_most(raw, BGZF_HEADER)
            stream = io.BufferedReader(Prefixed(magic, raw), CHUNK)
            self.stalled = self._pipe_stalled
        self.gzip = magic[:2] == GZIP_MAGIC
        self.bgzf = self.gzip and _engine().is_bgzf(magic)
        self.errors = ()
        if self.bgzf:
            self.errors = gzip_errors() + (BgzfFault,)
            stream = Bgzf(stream, threads)
        elif self.gzip:
            self.errors = gzip_errors()
            stream = gzip_module().GzipFile(fileobj=stream)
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
        return bytes(self._first[:1])

    def direct_fd(self):
        """The file descriptor of a plain file this Source opened itself, which
        the engine may read straight into its own memory (None otherwise)."""
        return self.raw.fileno() if not self.gzip and isinstance(self.raw, io.FileIO) else None

    def take_first(self):
        """The bytes first_byte() read, once."""
        first, self._first = self._first, b""
        return first

    def read(self):
        """(parts, fault, position): the next chunk as a list of bytes, empty at
        the end; what was decoded before a gzip fault comes with the fault's
        message; position is the raw (for gzip, compressed) bytes read so far,
        for progress."""
        first = self.take_first()
        parts, size, fault = [first] if first else [], len(first), None
        try:
            while size < self.chunk:
                data = self._read(min(STEP, self.chunk - size))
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
        self._thread = threading.Thread(target=self._run, name="tavrin-bulk reader", daemon=True)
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

    @property
    def chunk(self):
        return self._source.chunk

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

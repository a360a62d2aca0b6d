"""The record engine on a stream: chunks of input in, blocks of whole records
through a job on worker threads, results back in input order.

The engine (the native module _engine) cuts the stream into blocks that end
where a record ends and runs a job on a block with the interpreter lock
released, so blocks are worked on side by side while this thread reads and
inflates the next chunks.  A fixed number of blocks is in flight at a time:
memory stays flat at any input size.
"""

from .. import _engine
from . import input as _input
from .input import InputError


# Memory is the blocks in flight (worked on, or done and waiting their
# turn): whatever the threads, they hold at most what two threads keep in
# flight, five chunks.  More threads take smaller blocks, down to half a
# chunk, and past that fewer blocks each than 2 * threads + 1, ten at once:
# handing a block over costs this thread tens of microseconds, and blocks of
# a quarter of a chunk made reads to Parquet on 15 threads a tenth slower.
IN_FLIGHT_CHUNKS = 5


def chunk_bytes(threads):
    """The bytes of input a read takes on `threads` threads, and so about a
    block of whole records."""
    chunk = _input.CHUNK
    return min(chunk, max(chunk * IN_FLIGHT_CHUNKS // (2 * threads + 1), chunk // 2, 1))


def depth(threads):
    """Blocks in flight on `threads` threads, each of about chunk_bytes():
    enough that none waits for another, no more than the bound."""
    return max(min(2 * threads + 1, _input.CHUNK * IN_FLIGHT_CHUNKS // chunk_bytes(threads)), 2)


# Yielded by blocks() when a pipe has gone quiet: what is in flight should be
# written now, not when the writer next sends something.
STALLED = object()
STALL_WAIT = 0.02  # seconds a pipe may be quiet before that


def blocks(source, fastq, progress, carry=None, as_is=False, piece_bytes=None, pieces_per_chunk=1):
    """Blocks of whole records of the input, in order (and STALLED), read a
    source.chunk at a time.  After a gzip fault the whole records decoded
    before it come first, then InputError.  With a carry (a job that takes
    records in parts, and the bases it needs from before a block), a FASTA
    record longer than piece_bytes (a chunk, or the share of one the job asks
    for) is cut across blocks of about that size, so that memory stays flat
    for any record."""
    chunk = source.chunk
    piece_bytes = piece_bytes or max(chunk // pieces_per_chunk, 1)
    cutter = _engine.Cutter(fastq=fastq, carry=carry, as_is=as_is, piece_bytes=piece_bytes)
    direct = getattr(source, "direct_fd", lambda: None)()
    while True:
        if direct is not None:  # a plain file, read by the engine: one copy fewer
            first = source.take_first()
            if first:
                cutter.push(first)
            more = cutter.read_from(direct, max(chunk - len(first), 0)) > 0 or bool(first)
            fault, position = None, source.position()
        else:
            parts, fault, position = source.read()
            for part in parts:
                cutter.push(part)
            more = bool(parts)
        progress(position)
        while (block := cutter.take()) is not None:
            yield block
        if fault:
            raise InputError(fault)  # the record it cut off is not written
        if not more:
            block = cutter.finish()
            if block is not None:
                yield block
            return
        if source.stalled(STALL_WAIT):
            yield STALLED


class _Slot:
    """One block's place in line: done once its lock is released."""

    __slots__ = ("item", "result", "error", "done")

    def __init__(self, item, lock):
        self.item, self.result, self.error, self.done = item, None, None, lock


class OrderedPool:
    """work(item) on worker threads; results taken back in the order given."""

    def __init__(self, work, threads):
        import _thread
        import threading
        from queue import SimpleQueue

        self._work, self._new_lock = work, _thread.allocate_lock
        self._todo = SimpleQueue()
        self._line = []  # slots in input order, oldest first
        self._stopping = False
        self._threads = [threading.Thread(target=self._run, name=f"tavrin-bulk worker {i}", daemon=True)
                         for i in range(threads)]
        for thread in self._threads:
            thread.start()

    def _run(self):
        while (slot := self._todo.get()) is not None:
            if not self._stopping:
                try:
                    slot.result = self._work(slot.item)
                except BaseException as e:  # raised where the result is taken
                    slot.error = e
            slot.item = None
            slot.done.release()

    def submit(self, item):
        lock = self._new_lock()
        lock.acquire()
        slot = _Slot(item, lock)
        self._line.append(slot)
        self._todo.put(slot)

    def __len__(self):
        return len(self._line)

    def ready(self):
        return bool(self._line) and not self._line[0].done.locked()

    def take(self):
        """The oldest result, waited for (Ctrl-C interrupts the wait)."""
        slot = self._line[0]
        slot.done.acquire()
        del self._line[0]
        if slot.error is not None:
            raise slot.error
        return slot.result

    def close(self):
        """Workers finish the block they are on (milliseconds), skip the rest and end."""
        self._stopping = True
        for _ in self._threads:
            self._todo.put(None)
        for thread in self._threads:
            thread.join()


def run(blocks, work, deliver, threads, stalled=lambda: None):
    """deliver(work(block)) for every block, in order; work on `threads`
    threads, as many blocks in flight as depth() says.
    An InputError from `blocks` (the input went bad) is raised after the blocks
    before it are delivered; one from deliver stops everything at once.  When
    the input stalls, everything in flight is delivered, then stalled() called."""
    if threads == 1:
        for block in blocks:
            if block is STALLED:
                stalled()
            else:
                deliver(work(block))
        return
    pool = None
    most = depth(threads)

    def deliver_in_flight():
        while pool:
            deliver(pool.take())

    blocks = iter(blocks)
    try:
        while True:
            try:
                block = next(blocks, None)
            except InputError:
                deliver_in_flight()
                raise
            if block is None:
                break
            if block is STALLED:
                deliver_in_flight()
                stalled()
                continue
            if pool is None:  # only for input with records in it
                pool = OrderedPool(work, threads)
            pool.submit(block)
            while pool.ready() or len(pool) >= most:
                deliver(pool.take())
        deliver_in_flight()
    finally:
        if pool is not None:
            pool.close()

"""The record engine on a stream: chunks of input in, blocks of whole records
through a job on worker threads, results back in input order.

The engine (the native module _engine) cuts the stream into blocks that end
where a record ends and runs a job on a block with the interpreter lock
released, so blocks are worked on side by side while this thread reads and
inflates the next chunks.  A fixed number of blocks is in flight at a time:
memory stays flat at any input size.
"""

from . import _engine
from ._input import InputError
from ._pool import OrderedPool


# Yielded by blocks() when a pipe has gone quiet: what is in flight should be
# written now, not when the writer next sends something.
STALLED = object()
STALL_WAIT = 0.02  # seconds a pipe may be quiet before that


def blocks(source, fastq, progress):
    """Blocks of whole records of the input, in order (and STALLED).  After a
    gzip fault the whole records decoded before it come first, then InputError."""
    cutter = _engine.Cutter(fastq=fastq)
    while True:
        parts, fault, position = source.read()
        progress(position)
        for part in parts:
            cutter.push(part)
        block = cutter.take()
        if block is not None:
            yield block
        if fault:
            raise InputError(fault)  # the record it cut off is not written
        if not parts:
            block = cutter.finish()
            if block is not None:
                yield block
            return
        if source.stalled(STALL_WAIT):
            yield STALLED


def run(blocks, work, deliver, threads, stalled=lambda: None):
    """deliver(work(block)) for every block, in order; work on `threads` threads.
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
    depth = 2 * threads + 1
    blocks = iter(blocks)
    try:
        while True:
            try:
                block = next(blocks, None)
            except InputError:
                while pool:
                    deliver(pool.take())
                raise
            if block is None:
                break
            if block is STALLED:
                while pool:
                    deliver(pool.take())
                stalled()
                continue
            if pool is None:  # only for input with records in it
                pool = OrderedPool(work, threads)
            pool.submit(block)
            while pool.ready() or len(pool) >= depth:
                deliver(pool.take())
        while pool:
            deliver(pool.take())
    finally:
        if pool is not None:
            pool.close()

"""A dataset's epoch held where every copy of it reads it: set in the main
process, it reaches the data loader's workers, forked or spawned, kept from
epoch to epoch (persistent_workers=True), which would otherwise draw the
first epoch's windows again and again."""

import contextlib
import os
import struct
import weakref
from multiprocessing import shared_memory

from .draws import signed64

_SLOT = struct.Struct("<q")  # an epoch as the draws take it: mod 2**64


def _let_go(memory, owner):
    with contextlib.suppress(Exception):
        memory.close()
    if os.getpid() == owner:  # a forked worker leaves the segment to the process that made it
        with contextlib.suppress(Exception):
            memory.unlink()


class SharedEpoch:
    """An epoch in 8 bytes of shared memory, made by the first process and
    attached to by name by every copy unpickled elsewhere; where there is
    no shared memory (or its maker has gone), a copy keeps the epoch it was
    made with."""

    def __init__(self, epoch=0, name=None):
        self._memory, self._value = None, signed64(epoch)
        with contextlib.suppress(OSError, ValueError):
            if name is None:
                self._memory = shared_memory.SharedMemory(create=True, size=_SLOT.size)
                owner = os.getpid()
                _SLOT.pack_into(self._memory.buf, 0, self._value)
            else:
                self._memory = shared_memory.SharedMemory(name=name, track=False)
                owner = None
            weakref.finalize(self, _let_go, self._memory, owner)

    def get(self):
        return self._value if self._memory is None else _SLOT.unpack_from(self._memory.buf, 0)[0]

    def set(self, epoch):
        self._value = signed64(epoch)
        if self._memory is not None:
            _SLOT.pack_into(self._memory.buf, 0, self._value)

    def __reduce__(self):
        return (SharedEpoch, (self.get(), None if self._memory is None else self._memory.name))

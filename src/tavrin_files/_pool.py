"""Work on threads, results back in the order it was given: the engine's
blocks, and the members of a blocked gzip file."""


class _Slot:
    """One item's place in line: done once its lock is released."""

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
        self._threads = [threading.Thread(target=self._run, name=f"tavrin-files worker {i}", daemon=True)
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

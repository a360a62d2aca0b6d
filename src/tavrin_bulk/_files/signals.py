"""SIGTERM and SIGHUP stop a command as Ctrl-C does: by an exception on the
main thread, so that the output is closed properly on the way out (a Parquet
file gets its footer, a gzip stream its end) and holds what was finished.
Job schedulers, `kill` and `docker stop` send SIGTERM; a closed terminal
sends SIGHUP.

A signal that arrives while an output is being closed waits until it is
closed: an exception in the middle of a footer would leave a file that no
reader opens.  A second signal, once the run is stopping, has its default
effect, so that a run that hangs while it stops can still be ended.
(Classes rather than contextlib, which would add to the command's start-up.)
"""

import os
import signal

HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """The run was stopped by a signal (not a fault of the job: like
    KeyboardInterrupt, it passes `except Exception`)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


_closing = 0         # outputs being closed just now
_deferred = None     # a signal that arrived meanwhile
_stopping = False    # a signal has been raised


def _raise(signum):
    global _stopping
    _stopping = True
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum)


def _handler(signum, frame):
    global _deferred
    if _stopping or _deferred is not None:
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
    elif _closing:
        _deferred = signum
    else:
        _raise(signum)


class handled:
    """Inside it, the signals of HANDLED are raised as exceptions on the main
    thread: KeyboardInterrupt for SIGINT, Stopped for the others."""

    def __enter__(self):
        global _deferred, _stopping
        import threading

        self._before = {}
        if threading.current_thread() is threading.main_thread():  # the only one that takes signals
            _deferred, _stopping = None, False
            self._before = {signum: signal.signal(signum, _handler) for signum in HANDLED}
        return self

    def __exit__(self, *exc):
        for signum, handler in self._before.items():
            signal.signal(signum, handler)
        return False


class closing:
    """Inside it, no signal is raised; one that arrived meanwhile is raised at
    its end, unless it ends by an exception, which stops the run anyway."""

    def __enter__(self):
        global _closing
        _closing += 1
        return self

    def __exit__(self, kind, error, traceback):
        global _closing, _deferred
        _closing -= 1
        if not _closing and _deferred is not None and kind is None:
            signum, _deferred = _deferred, None
            _raise(signum)
        return False

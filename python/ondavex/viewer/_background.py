"""C-scans computed off the page's event loop.

A page hands its slow work (a streaming C-scan) to :class:`Jobs`: one
worker thread at a time computes it while the server goes on answering
clicks, since the region reads decode their blocks without the interpreter
lock. Results and progress come back to the page through ``post`` (the
document's ``add_next_tick_callback``, the one document method safe from
other threads). A newer request supersedes an older one: the older stops at
its next block, when its progress callback finds itself outdated.
"""

from __future__ import annotations

import atexit
import functools
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any, TypeVar

__all__ = ["Jobs", "Superseded", "Task", "stop_all"]

T = TypeVar("T")
Post = Callable[[Callable[[], None]], Any]

# Progress shown per computation at most (besides its first and last block):
# each change of the page costs the browser a layout, on the cores that the
# computation runs on (at 50 a window change of a 4 GiB scan took 0.7 s
# longer in the page than alone, at 10 under 0.1 s).
PAGE_UPDATES = 10

# Every page's jobs in this process, so that stopping the server stops them.
_ALL: weakref.WeakSet[Jobs] = weakref.WeakSet()


class Superseded(Exception):
    """Raised inside a computation that a newer request has replaced."""


class Task:
    """What a running computation sees of its request: whether it is still
    wanted, and a way to show things on its page."""

    def __init__(self, jobs: Jobs, generation: int) -> None:
        self._jobs = jobs
        self._generation = generation

    @property
    def current(self) -> bool:
        return self._jobs._generation == self._generation

    def check(self) -> None:
        """Raise :class:`Superseded` when a newer request has come."""
        if not self.current:
            raise Superseded

    def post(self, action: Callable[[], None]) -> None:
        """Run ``action`` on the page's loop, unless superseded by then."""
        def run() -> None:
            if self.current:
                action()
        self._jobs._deliver(run)

    def progress(self, show: Callable[[int, int], None]) -> Callable[[int, int], None]:
        """A ``progress=`` callback for a streaming reduction: it stops the
        reduction (at the block just finished) once superseded, and
        otherwise shows (done, total) with ``show`` on the page: the first
        block, the last, and between them a step of at least
        1/:data:`PAGE_UPDATES` of the total."""
        shown = -1

        def progress(done: int, total: int) -> None:
            nonlocal shown
            self.check()
            if shown < 0 or done >= total or (done - shown) * PAGE_UPDATES >= total:
                shown = done
                self.post(lambda: show(done, total))
        return progress


class Jobs:
    """The background computations of one page: the newest request runs,
    one at a time.

    Parameters
    ----------
    post : callable, optional
        Runs a function on the page's loop from any thread. Without it
        every request is computed at once in the caller's thread (a
        document with no server session behind it).
    """

    def __init__(self, post: Post | None = None) -> None:
        self._post = post
        self._generation = 0
        self._lock = threading.Lock()
        self._thread: threading.Thread | None = None
        self._closed = False
        _ALL.add(self)

    @property
    def background(self) -> bool:
        return self._post is not None

    def submit(self, compute: Callable[[Task], T], on_done: Callable[[T], None],
               on_error: Callable[[BaseException], None]) -> None:
        """Compute ``compute(task)`` and hand its result to ``on_done`` (or
        its exception to ``on_error``) on the page's loop, unless a newer
        request or :meth:`cancel` comes first."""
        with self._lock:
            if self._closed:
                return
            self._generation += 1
            task = Task(self, self._generation)
            if self._post is not None:
                previous = self._thread
                self._thread = threading.Thread(target=self._run, name="ondavex-view-cscan", daemon=True,
                                                args=(task, previous, compute, on_done, on_error))
                self._thread.start()
                return
        self._run(task, None, compute, on_done, on_error)

    def cancel(self) -> None:
        """Supersede the running computation with nothing."""
        with self._lock:
            self._generation += 1

    def close(self, timeout: float | None = None) -> None:
        """Stop the running computation (at its next block) and refuse new
        ones; wait up to ``timeout`` seconds for it to end."""
        with self._lock:
            self._closed = True
            self._generation += 1
        self.join(timeout)

    def join(self, timeout: float | None = None) -> None:
        """Wait up to ``timeout`` seconds for the running computation to end."""
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout)

    def _deliver(self, action: Callable[[], None]) -> None:
        if self._post is None:
            action()
            return
        if self._closed:
            return  # the page or the server is going: touch nothing of theirs
        try:
            self._post(action)
        except Exception:  # noqa: BLE001
            self.close()  # the page is gone: nobody to show anything to

    def _run(self, task: Task, previous: threading.Thread | None, compute: Callable[[Task], T],
             on_done: Callable[[T], None], on_error: Callable[[BaseException], None]) -> None:
        # One computation at a time: the older one stops at its next block.
        if previous is not None:
            previous.join()
        try:
            task.check()
            result = compute(task)
        except Superseded:
            return
        except Exception as err:  # noqa: BLE001
            task.post(functools.partial(on_error, err))
            return
        task.post(lambda: on_done(result))


def stop_all(timeout: float = 1.0) -> None:
    """Stop the computations of every page (the server is stopping)."""
    every = list(_ALL)
    for jobs in every:
        jobs.close(timeout=0)
    deadline = time.monotonic() + timeout
    for jobs in every:
        jobs.join(max(0.0, deadline - time.monotonic()))


# The pages of a server living in the interpreter (a notebook's) may still be
# computing when it ends: their threads are stopped first, as the server's
# stop does, rather than cut off inside a read (which aborts the process)
# with their scans still held.
atexit.register(stop_all)

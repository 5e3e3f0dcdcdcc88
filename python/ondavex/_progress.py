"""What long calls tell their caller while they run: ``progress=True`` draws a
tqdm bar on stderr, a callable hears (done, total) after each block, and None
or False says nothing. Counts are A-scans (rows of a dataset's ``X``)."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any, TypeVar, Union

Progress = Union[bool, Callable[[int, int], Any], None]

T = TypeVar("T")


def check(progress: object) -> None:
    """Refuse what is neither a bool, None nor a callable."""
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be a bool or a callable, not {type(progress).__name__}")


class _CallerStopped(BaseException):
    """The caller's progress callable raised `error`: carried as a
    BaseException through the native call and the file-error wrappers
    around it, which would otherwise rename it."""

    def __init__(self, error: BaseException) -> None:
        super().__init__(error)
        self.error = error


class Reporter:
    """Turns the steps of a long call into the caller's progress: counts only
    grow, and each is told once."""

    def __init__(self, progress: Progress, what: str, total: int, unit: str = "A-scan") -> None:
        check(progress)
        self._call: Callable[[int, int], Any] | None = None
        self._bar: Any = None
        self.total = int(total)
        self.done = 0
        if progress is True:
            from tqdm import tqdm
            self._bar = tqdm(total=self.total, desc=what, unit=unit, unit_scale=True, file=sys.stderr,
                             dynamic_ncols=True)
        elif callable(progress):
            self._call = progress

    @property
    def active(self) -> bool:
        return self._bar is not None or self._call is not None

    def advance(self, done: int) -> None:
        """`done` of the total are done (a count that does not grow is dropped)."""
        done = min(int(done), self.total)
        if done <= self.done:
            return
        self.done = done
        if self._bar is not None:
            self._bar.update(done - self._bar.n)
        if self._call is not None:
            self._call(done, self.total)

    def part(self, offset: int, size: int) -> Callable[[int, int], None]:
        """A callable for native calls that maps a part's (done, total) steps,
        in any unit, onto the counts offset..offset + size."""
        def told(done: int, total: int) -> None:
            try:
                self.advance(offset + (size * done // total if total else size))
            except Exception as err:
                raise _CallerStopped(err) from None
        return told

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()

    def __enter__(self) -> Reporter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def observed(progress: Progress, what: str, total: int, work: Callable[[], T]) -> T:
    """work(), whose file reads and writes report the blocks of the one big
    dataset they move as `total` A-scans; the count ends at `total` when the
    work returns. What the progress callable raises comes out unchanged."""
    with Reporter(progress, what, total) as reporter:
        if not reporter.active:
            return work()
        from _ondavex import io

        native: Callable[[Callable[[], T], Callable[[int, int], None]], T] = getattr(io, "_observed")
        try:
            result = native(work, reporter.part(0, total))
            reporter.advance(total)
        except _CallerStopped as stopped:
            raise stopped.error from None
        return result

"""The viewer's only road to the signals: one adapter per served file.

Each view asks for exactly what it shows (one C-scan, one A-scan, one
B-scan) through the scan's region reads, so a lazy scan is never loaded
whole by looking at it.
"""

from __future__ import annotations

import atexit
import os
import threading
import weakref
from collections import OrderedDict
from collections.abc import Callable, Sequence
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .. import _blocks, _cscan_modes
from ._background import stop_all
from ..scan import Scan, _block_plan

__all__ = ["ScanSource", "cscan_modes"]

Window = tuple[float, float]

# C-scans kept per file: enough to step back and forth between a few settings
# without holding one image per slider position.
_CACHED_IMAGES = 8
# Signal bytes a preview reads at most: a fraction of a second of decoding,
# so that a page over a large scan shows a picture at once.
PREVIEW_BYTES = 96 << 20


# Modes that need a further argument (a velocity, a second echo's window, a
# frequency) are left to the command line.
_MODES_WITH_ARGUMENTS = ("depth", "thickness", "frequency")


# A C-scan's cache key: mode, window (None for the whole axis), and every
# how many lines it was read (1: all, more: a preview).
Key = tuple[str, Optional[Window], int]
Progress = Optional[Callable[[int, int], Any]]


class _Flight:
    """One computation in progress, followed by whoever else asks for it."""

    def __init__(self) -> None:
        self._done = threading.Event()
        self._state = (0, 1)
        self._image: np.ndarray | None = None
        self._error: BaseException | None = None
        self._abandoned = False

    def reporting(self, progress: Progress) -> Callable[[int, int], None]:
        """The owner's progress callback: records, then tells the owner,
        whose raising abandons the computation."""
        def report(done: int, total: int) -> None:
            self._state = (done, total)
            if progress is not None:
                try:
                    progress(done, total)
                except BaseException:
                    self._abandoned = True
                    raise
        return report

    def end(self, image: np.ndarray | None, error: BaseException | None) -> None:
        self._image, self._error = image, error
        self._done.set()

    def follow(self, progress: Progress) -> np.ndarray | None:
        """Wait for the result, passing the progress on; None when the owner
        gave up (ask again), its error when the computation failed."""
        shown = None
        while not self._done.wait(0.1):
            if progress is not None and self._state != shown:
                shown = self._state
                progress(*shown)
        if self._error is not None:
            if self._abandoned:
                return None
            raise self._error
        return self._image


def cscan_modes() -> tuple[str, ...]:
    """The modes of :meth:`Scan.cscan` the page offers, in its own order."""
    return tuple(m for m in _cscan_modes.MODES if m not in _MODES_WITH_ARGUMENTS)


class _Several:
    """A consumer of :func:`_blocks.run` reducing every block in several
    (mode, window) C-scans: it reads the samples that all of them need."""

    def __init__(self, raw: _blocks.Grid, view: _blocks.View, keys: Sequence[Key]) -> None:
        axis = Scan(_blocks.axis_scan(raw, view))
        plans = [_block_plan(axis, mode, window, threshold=None, timing="peak", velocity=None, frequency=None,
                            spectrum="amplitude", second=None) for mode, window, _ in keys]
        self.window = (min(s[0] for s, _ in plans), max(s[1] for s, _ in plans))
        self.parts = [_blocks._Reduce(view, samples, values) for samples, values in plans]

    def take(self, block: _blocks.Block, first: int, lines: tuple[int, int]) -> None:
        for part in self.parts:
            part.take(block, first, lines)

    def finish(self) -> list[np.ndarray]:
        return [part.finish() for part in self.parts]

    def abandon(self) -> None:
        for part in self.parts:
            part.abandon()


class ScanSource:
    """One served scan: geometry, and cached reads of its views.

    Parameters
    ----------
    scan : Scan
        An open scan, lazy or in memory (not copied).
    name : str, optional
        Shown in the page; default the file's base name.
    """

    def __init__(self, scan: Scan, name: str | None = None) -> None:
        self.scan = scan
        self.name = name or (os.path.basename(scan.path) if scan.path else "scan in memory")
        nlines, cols, scanlen = scan.shape
        self.shape = (nlines, cols, scanlen)
        self.time = scan.time
        self.period = 1000.0 / scan.samplerate
        self.step = scan.resolution / 1000.0
        self._images: OrderedDict[Key, np.ndarray] = OrderedDict()
        self._flights: dict[Key, _Flight] = {}
        self._lock = threading.Lock()  # pages compute C-scans in their own threads
        self.gate: tuple[float, int, int] | None = None
        self._gated: ScanSource | None = None
        _LIVE.add(self)

    def release(self) -> None:
        """Drop the scan and everything read from it; the source is unusable
        afterwards (the interpreter is ending)."""
        with self._lock:
            self._images.clear()
            self._flights.clear()
        self._gated = None
        self.__dict__.pop("scan", None)

    def gated(self, threshold: float, length: int, pre: int = 0) -> ScanSource:
        """The scan gated with these settings (see :meth:`Scan.gate`), as a
        source of its own; only the last settings are kept."""
        settings = (float(threshold), int(length), int(pre))
        if self._gated is None or self._gated.gate != settings:
            self._gated = None  # free the old copy before making the new one
            gated = ScanSource(self.scan.gate(*settings), name=self.name)
            gated.gate = settings
            self._gated = gated
        return self._gated

    @property
    def path(self) -> str:
        return self.scan.path

    @property
    def full_window(self) -> Window:
        """The whole time axis as a half-open window in ns."""
        if self.time.size == 0:
            return (0.0, 0.0)
        return (float(self.time[0]), float(self.time[-1] + self.period))

    def labels(self) -> npt.NDArray[np.int8]:
        nlines, cols, _ = self.shape
        return self.scan.labels.reshape(nlines, cols)

    def label_names(self) -> list[str]:
        return list(self.scan.label_names)

    def _key(self, mode: str, window: Window | None, step: int = 1) -> Key:
        if window is not None and window == self.full_window:
            window = None
        return (mode, window, step)

    def cached(self, mode: str, window: Window | None = None, step: int = 1) -> np.ndarray | None:
        """The C-scan of ``mode`` over ``window`` (its preview of every
        ``step``-th line) if it was computed already."""
        key = self._key(mode, window, step)
        with self._lock:
            image = self._images.get(key)
            if image is not None:
                self._images.move_to_end(key)
            return image

    def _keep(self, key: Key, image: np.ndarray, keep: int = _CACHED_IMAGES) -> None:
        with self._lock:
            self._images[key] = image
            while len(self._images) > keep:
                self._images.popitem(last=False)

    def _once(self, key: Key, compute: Callable[[Progress], np.ndarray], progress: Progress) -> np.ndarray:
        """compute(progress) of ``key`` once however many pages ask for it
        at the same time: the others follow its progress and share its
        result. ``progress`` may raise to stop waiting (or computing: the
        next page that asks then starts again)."""
        while True:
            with self._lock:
                image = self._images.get(key)
                if image is not None:
                    return image
                flight = self._flights.get(key)
                owner = flight is None
                if flight is None:
                    flight = self._flights[key] = _Flight()
            if owner:
                try:
                    image = compute(flight.reporting(progress))
                except BaseException as err:
                    with self._lock:
                        del self._flights[key]
                    flight.end(None, err)
                    raise
                self._keep(key, image)
                with self._lock:
                    del self._flights[key]
                flight.end(image, None)
                return image
            image = flight.follow(progress)
            if image is not None:
                return image

    def cscan(self, mode: str, window: Window | None = None, progress: Progress = None) -> np.ndarray:
        """The C-scan of ``mode`` over ``window`` (ns), cached; None or the
        whole axis means no window. A lazy scan is streamed block by block,
        calling ``progress(done, total)`` after each (see :meth:`Scan.cscan`)."""
        key = self._key(mode, window)
        return self._once(key, lambda report: np.asarray(
            self.scan.cscan(mode, key[1], progress=report)), progress)  # type: ignore[arg-type]

    def cscans(self, wanted: Sequence[tuple[str, Window | None]], progress: Progress = None) -> None:
        """Compute the C-scans of several (mode, window) pairs into the
        cache, reading a lazy scan once: every block of lines is reduced in
        every mode. ``progress(done, total)`` is called after each block
        and may raise to stop (nothing is then kept)."""
        keys = [key for key in dict.fromkeys(self._key(m, w) for m, w in wanted) if self.cached(*key) is None]
        scan = self.scan
        view, reader = scan._lazy_view(), scan._part_reader()
        if view is None or reader is None or len(keys) < 2 or scan.n_ascans == 0:
            for mode, window, _ in keys:
                self.cscan(mode, window, progress)
            return
        raw = scan._grid()
        images: list[np.ndarray] = _blocks.run(raw, reader, view, lambda v: _Several(raw, v, keys), progress,
                                               "cscan")[0]
        for key, image in zip(keys, images):
            self._keep(key, image.reshape(view.grid), max(_CACHED_IMAGES, len(keys)))

    def preview_step(self) -> int:
        """Every how many lines a quick first picture reads: 1 (no preview
        needed) for a scan in memory or one small enough to stream at once."""
        if self.scan.loaded:
            return 1
        nlines, cols, scanlen = self.shape
        return int(min(max(nlines, 1), max(1, -(-nlines * cols * scanlen // PREVIEW_BYTES))))

    def preview(self, mode: str, window: Window | None, step: int, progress: Progress = None) -> np.ndarray:
        """A quick C-scan of the same shape: every ``step``-th line's C-scan,
        read by region reads, repeated over the lines around it; cached."""
        nlines = self.shape[0]
        key = self._key(mode, window, step)

        def compute(report: Progress) -> np.ndarray:
            rows = []
            for first in range(0, nlines, step):
                line = min(first + step // 2, nlines - 1)
                rows.append(self.scan.region(lines=(line, line + 1)).cscan(mode, key[1]))  # type: ignore[arg-type]
                if report is not None:
                    report(min(first + step, nlines), nlines)
            return np.repeat(np.concatenate(rows), step, axis=0)[:nlines]

        return self._once(key, compute, progress)

    def ascan(self, line: int, col: int) -> npt.NDArray[np.int8]:
        """Samples of the A-scan at (line, col)."""
        self._check(line, col)
        return self.scan.ascan(line, col)

    def ascans(self, lines: npt.ArrayLike, cols: npt.ArrayLike) -> npt.NDArray[np.int8]:
        """The A-scans at the positions (lines[i], cols[i]), as rows."""
        where = [(int(a), int(b)) for a, b in zip(np.asarray(lines, np.intp), np.asarray(cols, np.intp))]
        if not where:
            return np.empty((0, self.shape[2]), np.int8)
        return np.stack([self.ascan(line, col) for line, col in where])

    def bscan(self, line: int | None = None, col: int | None = None) -> npt.NDArray[np.int8]:
        """The (positions, samples) section along one line or one column."""
        if (line is None) == (col is None):
            raise TypeError("bscan takes exactly one of line= or col=")
        if line is not None:
            self._check(line, 0)
            part = self.scan.region(lines=(line, line + 1))
        else:
            assert col is not None
            self._check(0, col)
            part = self.scan.region(cols=(col, col + 1))
        return part.cube.reshape(-1, self.shape[2])

    def _check(self, line: int, col: int) -> None:
        nlines, cols, _ = self.shape
        if not (0 <= line < nlines and 0 <= col < cols):
            raise IndexError(f"position ({line}, {col}) is outside the {nlines} x {cols} grid")


_LIVE: weakref.WeakSet[ScanSource] = weakref.WeakSet()


def _release_at_exit() -> None:
    # A notebook's server keeps its pages, and so their scans, until the
    # interpreter ends; the backend's objects must go before the backend
    # does, or it reports them as leaked. The pages stop computing first.
    stop_all()
    for source in list(_LIVE):
        source.release()


atexit.register(_release_at_exit)

"""The viewer's only road to the signals: one adapter per served file.

Each view asks for exactly what it shows (one C-scan, one A-scan, one
B-scan). The adapter uses the scan's region reads when the scan offers them
and falls back on the in-memory cube otherwise (a lazy scan then loads once,
on the first touch).
"""

from __future__ import annotations

import os
from collections import OrderedDict
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import _cscan_modes
from ..scan import Scan

__all__ = ["ScanSource", "cscan_modes"]

Window = tuple[float, float]

# C-scans kept per file: enough to step back and forth between a few settings
# without holding one image per slider position.
_CACHED_IMAGES = 8


# Modes that need a further argument (a velocity, a second echo's window, a
# frequency) are left to the command line.
_MODES_WITH_ARGUMENTS = ("depth", "thickness", "frequency")


def cscan_modes() -> tuple[str, ...]:
    """The modes of :meth:`Scan.cscan` the page offers, in its own order."""
    return tuple(m for m in _cscan_modes.MODES if m not in _MODES_WITH_ARGUMENTS)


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
        self._images: OrderedDict[tuple[str, Window | None], np.ndarray] = OrderedDict()
        self.gate: tuple[float, int, int] | None = None
        self._gated: ScanSource | None = None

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

    def cscan(self, mode: str, window: Window | None = None) -> np.ndarray:
        """The C-scan of ``mode`` over ``window`` (ns), cached; None or the
        whole axis means no window."""
        if window is not None and window == self.full_window:
            window = None
        key = (mode, window)
        image = self._images.get(key)
        if image is None:
            image = np.asarray(self.scan.cscan(mode, window))  # type: ignore[arg-type]
            self._images[key] = image
            while len(self._images) > _CACHED_IMAGES:
                self._images.popitem(last=False)
        else:
            self._images.move_to_end(key)
        return image

    def ascan(self, line: int, col: int) -> npt.NDArray[np.int8]:
        """Samples of the A-scan at (line, col)."""
        self._check(line, col)
        read = getattr(self.scan, "ascan", None)
        if read is not None:
            values = _try(read, line, col)
            if values is not None and values.shape == (self.shape[2],):
                return values
        return np.array(self.scan.cube[line, col])

    def ascans(self, lines: npt.ArrayLike, cols: npt.ArrayLike) -> npt.NDArray[np.int8]:
        """The A-scans at the positions (lines[i], cols[i]), as rows."""
        where_lines = np.asarray(lines, dtype=np.intp)
        where_cols = np.asarray(cols, dtype=np.intp)
        for line, col in zip(where_lines, where_cols):
            self._check(int(line), int(col))
        if getattr(self.scan, "ascan", None) is not None and where_lines.size:
            return np.stack([self.ascan(int(a), int(b)) for a, b in zip(where_lines, where_cols)])
        return np.array(self.scan.cube[where_lines, where_cols]).reshape(where_lines.size, self.shape[2])

    def bscan(self, line: int | None = None, col: int | None = None) -> npt.NDArray[np.int8]:
        """The (positions, samples) section along one line or one column."""
        if (line is None) == (col is None):
            raise TypeError("bscan takes exactly one of line= or col=")
        nlines, cols, scanlen = self.shape
        if line is not None:
            self._check(line, 0)
            lines, columns, want = (line, line + 1), (0, cols), (cols, scanlen)
        else:
            assert col is not None
            self._check(0, col)
            lines, columns, want = (0, nlines), (col, col + 1), (nlines, scanlen)
        read = getattr(self.scan, "region", None)
        if read is not None:
            values = _try(read, lines=lines, cols=columns)
            if values is not None and values.size == want[0] * want[1]:
                return values.reshape(want)
        cube = self.scan.cube
        return np.array(cube[line] if line is not None else cube[:, col])

    def _check(self, line: int, col: int) -> None:
        nlines, cols, _ = self.shape
        if not (0 <= line < nlines and 0 <= col < cols):
            raise IndexError(f"position ({line}, {col}) is outside the {nlines} x {cols} grid")


def _try(read: Any, *args: Any, **kwargs: Any) -> np.ndarray | None:
    # Region reads are newer than this module: a signature it does not
    # expect means "not available", not an error of the user's.
    try:
        result = read(*args, **kwargs)
    except TypeError:
        return None
    if isinstance(result, Scan):
        result = result.cube
    return np.asarray(result)

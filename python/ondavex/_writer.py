"""`ondavex.create`: a ``.h5sam`` file written block by block of lines, as an
instrument acquires them or a converter produces them, without the whole
scan in memory."""

from __future__ import annotations

import os
import threading
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

from _ondavex import SAMLabels

from ._arrays import to_int, to_int8
from ._backend import H5samWriter, h5sam_writer
from ._labels import checked_labels
from ._paths import check_writable
from .scan import acquisition_header, checked_starts

__all__ = ["ScanWriter", "create"]


class ScanWriter:
    """A ``.h5sam`` file being written by blocks of lines (see :func:`create`).

    Every block of lines is compressed on all cores as it arrives, so memory
    stays at about one block. The file appears at its path, replacing an old
    one, only when :meth:`close` finds every line written; until then an old
    file stays as it was. Used as a context manager, an exception inside the
    ``with`` block (Ctrl-C included) abandons the file: no new file and no
    temporary file are left.
    """

    __slots__ = ("_native", "_labels", "_starts", "_path", "_lock")

    def __init__(self, native: H5samWriter, path: str, labels: SAMLabels, starts: npt.NDArray[np.int32] | None) -> None:
        self._native: H5samWriter | None = native
        self._path = path
        self._labels = labels
        self._starts = starts
        # Blocks are compressed without the interpreter lock: calls from
        # several threads take turns.
        self._lock = threading.Lock()

    @property
    def path(self) -> str:
        """The file being written."""
        return self._path

    @property
    def shape(self) -> tuple[int, int, int]:
        """(lines, columns, samples) of the scan."""
        return self._writer().shape

    @property
    def lines_written(self) -> int:
        """Lines given so far."""
        return self._writer().lines_written

    @property
    def closed(self) -> bool:
        """Whether the file was completed or abandoned."""
        return self._native is None or not self._native.open

    def _writer(self) -> H5samWriter:
        if self._native is None:
            raise ValueError(f"the writer of {self._path} is closed")
        return self._native

    def write_lines(self, block: npt.ArrayLike) -> None:
        """Append the next lines.

        Parameters
        ----------
        block : array_like, (lines, columns, samples)
            int8 samples of one or more whole lines (integers must fit int8).
            A block of another shape, or with more lines than are left, is
            refused with ``ValueError`` before anything is written.
        """
        values = to_int8(block, "block")
        if values.ndim != 3:
            raise ValueError(f"block must be 3-D (lines, columns, samples), got shape {values.shape}")
        with self._lock:
            native = self._writer()
            try:
                native.write_lines(np.ascontiguousarray(values))
            except RuntimeError as err:
                raise OSError(str(err)) from err

    def close(self) -> None:
        """Write labels and starts and make the file appear.

        Raises ``ValueError`` when lines are missing; the file is then
        abandoned (none is made) and the writer closed. Closing a closed
        writer does nothing.
        """
        with self._lock:
            native, self._native = self._native, None
        if native is None or not native.open:
            return
        try:
            native.finish(self._labels, self._starts)
        except RuntimeError as err:
            if native.lines_written < native.shape[0]:
                raise ValueError(str(err)) from None
            raise OSError(str(err)) from err

    def abort(self) -> None:
        """Abandon the file: an old file at the path stays as it was."""
        with self._lock:
            native, self._native = self._native, None
        if native is not None:
            native.abort()

    def __enter__(self) -> ScanWriter:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()

    def __repr__(self) -> str:
        if self._native is None:
            return f"<ondavex.ScanWriter {self._path} (closed)>"
        lines, cols, samples = self._native.shape
        return (f"<ondavex.ScanWriter {self._path}: {self._native.lines_written} of {lines} lines of "
                f"{cols} x {samples} written>")


def create(path: str | os.PathLike[str], lines: int, cols: int, samples: int, samplerate: float,
           tzero: float = 0, resolution: float = 1.0, labels: npt.ArrayLike | None = None,
           label_names: Sequence[str] = (), starts: npt.ArrayLike | None = None, *, mode: str = "",
           cellid: str = "", transducer_in: str = "", transducer_through: str = "", interpolated: bool = False,
           quality: bool = True, extra: Mapping[str, Any] | None = None) -> ScanWriter:
    """Start writing a ``.h5sam`` file block by block of lines.

    The header is written at once; :meth:`ScanWriter.write_lines` takes the
    signals in line order, in blocks of any number of lines, and
    :meth:`ScanWriter.close` (or the end of a ``with`` block) makes the file
    appear once every line was given. The arguments follow
    :meth:`Scan.from_array`; the file reads back as the scan ``from_array``
    would build from the whole cube.

    Parameters
    ----------
    path : str or os.PathLike
        File whose name ends in ``.h5sam``; an old file there is replaced
        only when the new one is complete.
    lines, cols, samples : int
        Grid lines, columns, and samples per A-scan.
    samplerate : float
        Sampling rate in MHz.
    tzero : float, default 0
        Time of the first sample in ns; a time between two whole ns is kept
        exactly (see :attr:`Scan.tzero`).
    resolution : float, default 1.0
        Lateral step between positions in um.
    labels, label_names, starts : optional
        As in :meth:`Scan.from_array`.
    mode, cellid, transducer_in, transducer_through, interpolated, quality, extra : optional
        Acquisition metadata stored in the header.

    Returns
    -------
    ScanWriter

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np, ondavex
    >>> path = os.path.join(tempfile.mkdtemp(), "acquired.h5sam")
    >>> with ondavex.create(path, lines=4, cols=3, samples=16, samplerate=100.0) as out:
    ...     for first in range(0, 4, 2):        # two lines at a time, as they arrive
    ...         out.write_lines(np.full((2, 3, 16), first, np.int8))
    >>> ondavex.open(path).cscan().tolist()
    [[0, 0, 0], [0, 0, 0], [2, 2, 2], [2, 2, 2]]
    """
    text = check_writable(path)
    if not text.endswith(".h5sam"):
        raise ValueError(f"the file name must end in .h5sam: {text}")
    shape = tuple(to_int(n, what) for n, what in ((lines, "lines"), (cols, "cols"), (samples, "samples")))
    if min(shape) < 0:
        raise ValueError(f"lines, cols and samples must not be negative, got {shape}")
    nlines, ncols, nsamples = shape
    grid = (nlines, ncols)
    if isinstance(tzero, (bool, np.bool_)):
        raise TypeError("tzero must be a number of ns, not bool")
    origin = to_int(tzero, "tzero") if isinstance(tzero, (int, np.integer)) else float(tzero)
    header = acquisition_header((nlines, ncols, nsamples), samplerate, origin, resolution,
                                interpolated=interpolated, quality=quality, mode=mode, transducer_in=transducer_in,
                                transducer_through=transducer_through, cellid=cellid, extra=extra)
    if labels is not None:
        samlabels = checked_labels(labels, label_names, grid, stacklevel=2)
    elif label_names:
        raise ValueError("label_names given without labels")
    else:
        samlabels = SAMLabels.create_unlabeled(nlines * ncols)
    start_values = None if starts is None else checked_starts(starts, grid)
    try:
        native = h5sam_writer(text, header)
    except RuntimeError as err:
        raise OSError(str(err)) from err
    return ScanWriter(native, text, samlabels, start_values)

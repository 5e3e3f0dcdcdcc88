"""`Scan`: one SAM acquisition with a NumPy-style interface."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from _ondavex import SAMHeader, SAMLabels, SAMScan

from . import _blocks, _cscan_modes, _gating, _sections
from ._backend import RegionReader, private
from ._arrays import to_int, to_int8
from ._files import check_file, reading
from ._gating import GateReport, GateWarning
from ._labels import LabelNameWarning, checked_labels, per_ascan
from ._origin import origin, set_origin
from ._paths import check_writable
from ._progress import Progress, check as check_progress, observed
from ._sections import BScan, GainReport
from ._units import sample_rate_mhz

if TYPE_CHECKING:
    import dask.array
    import xarray

__all__ = ["BScan", "GainReport", "GateReport", "GateWarning", "LabelNameWarning", "Scan", "open"]

CScanMode = Literal["absmax", "max", "min", "power", "envelope", "peak-to-peak", "polarity", "tof",
                    "depth", "thickness", "frequency"]
DownsampleMode = Literal["decimate", "mean", "median", "sample"]
Range = Union[tuple[int, int], slice, None]

_DOWNSAMPLE_MODES = ("decimate", "mean", "median", "sample")
_HEADER_FIELDS = _blocks.HEADER_FIELDS


def open(path: str | os.PathLike[str], lazy: bool = True,  # noqa: A001 - like gzip.open
         progress: Progress = None) -> Scan:
    """Open a ``.h5sam`` file as a :class:`Scan`.

    Parameters
    ----------
    path : str or os.PathLike
        File whose name ends in ``.h5sam``.
    lazy : bool, default True
        Read only the header, labels and starts now and leave the signals on
        disk until an operation needs them. Closing the scan (or leaving a
        ``with`` block) releases the file of a scan that was never loaded.
    progress : bool or callable, optional
        With ``lazy=False``, report the reading of the signals: True shows a
        tqdm bar on stderr, a callable is called with (A-scans read, A-scans
        in all) after each block. A lazy open reads no signals.

    Returns
    -------
    Scan

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        When the path cannot be read, with the usual errno text.
    ValueError
        When the name does not end in ``.h5sam``; a ``.h5samd`` name is
        refused before the file is touched, pointing to :meth:`Dataset.load`.
    OSError
        When the path is not a regular file, or the file is not a readable
        ``.h5sam`` file: not HDF5, damaged, or with content that
        contradicts itself. The message names the file.
    MemoryError
        When the file declares more than memory can hold (naming the file).

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np, ondavex
    >>> path = os.path.join(tempfile.mkdtemp(), "demo.h5sam")
    >>> ondavex.Scan.from_array(np.zeros((2, 3, 8), np.int8), samplerate=100.0).save(path)
    >>> with ondavex.open(path) as scan:
    ...     print(scan.shape, scan.loaded)
    (2, 3, 8) False
    """
    if not isinstance(lazy, bool):
        raise TypeError(f"lazy must be a bool, not {type(lazy).__name__}")
    check_progress(progress)
    text = check_file(path, ".h5sam")
    # Progress is told by the lazy scan's load: the same reader, watched.
    watched = not lazy and progress not in (None, False)
    with reading(text):
        raw = SAMScan(text, mmap=lazy or watched)
    return Scan(raw) if lazy else Scan(raw).load(progress)


def checked_starts(starts: npt.ArrayLike, grid: tuple[int, int]) -> npt.NDArray[np.int32]:
    values = per_ascan(starts, grid, "starts")
    if values.size:
        if not (np.issubdtype(values.dtype, np.integer) or np.issubdtype(values.dtype, np.floating)):
            raise TypeError(f"starts must hold whole sample indices, not {values.dtype}")
        if not (np.isfinite(values).all() and (values == np.trunc(values)).all()):
            raise ValueError("starts must hold whole sample indices")
        if values.min() < -1 or values.max() > np.iinfo(np.int32).max:
            raise ValueError(f"starts must be -1 (no crossing) or a sample index >= 0; found values in "
                             f"[{values.min()}, {values.max()}]")
    return np.ascontiguousarray(values, dtype=np.int32)


def acquisition_header(shape: tuple[int, int, int], samplerate: float, tzero: float, resolution: float, *,
                       interpolated: bool, quality: bool, mode: str, transducer_in: str, transducer_through: str,
                       cellid: str, extra: Mapping[str, Any] | None) -> SAMHeader:
    """The header of a new scan of (lines, columns, samples), its values
    checked; a `tzero` between two whole ns is kept exactly."""
    nlines, cols, scanlen = shape
    rate = sample_rate_mhz(samplerate, "samplerate")
    step = float(resolution)
    if not (np.isfinite(step) and step > 0):
        raise ValueError(f"resolution must be a positive number of um, got {resolution!r}")
    whole = tzero if isinstance(tzero, int) else 0
    header = SAMHeader(cols, nlines, scanlen, rate, whole, step, interpolated=interpolated, quality=quality,
                       mode=mode, transducer_in=transducer_in, transducer_through=transducer_through,
                       cellid=cellid, extra=dict(extra) if extra is not None else None)
    if not isinstance(tzero, int):
        exact = float(tzero)
        if not np.isfinite(exact):
            raise ValueError(f"tzero must be a finite time in ns, got {tzero!r}")
        set_origin(header, exact)
    return header


def _restore(data: np.ndarray, fields: dict[str, Any], extra: dict[str, Any], labels: np.ndarray,
             label_names: list[str], starts: np.ndarray | None, path: str) -> Scan:
    header = SAMHeader(**fields, extra=extra)
    raw = SAMScan.from_data(data, header, starts, SAMLabels(labels, label_names))
    raw.path = path
    return Scan(raw)



_BlockPlan = tuple[tuple[int, int], Callable[[_blocks.Block, int], np.ndarray]]


def _block_plan(axis: Scan, mode: str, window: Any, **options: Any) -> _BlockPlan:
    """The samples a C-scan ``mode`` over ``window`` reads on the time axis
    of ``axis``, and its values of a block whose first column holds a given
    sample; ``options`` are those of the modes computed here (threshold,
    timing, velocity, frequency, spectrum, second)."""
    if mode in _cscan_modes.BACKEND_MODES:
        samples = (0, axis.shape[2]) if window is None else axis._sample_range(*map(float, window))
        return samples, lambda block, first: _blocks.image(block, mode, samples[0] - first, samples[1] - first)
    samples, of_rows = _cscan_modes.plan(axis, mode, window, **options)
    return samples, lambda block, first: of_rows(block.data, block.starts, first)


class Scan:
    """One SAM acquisition: a (lines, columns, samples) int8 cube with its
    header, per-A-scan labels and optional per-A-scan start indices.

    Build one with :func:`ondavex.open` or :meth:`Scan.from_array`; wrap an
    existing backend object with ``Scan(raw)``. Operations return a new scan
    unless called with ``inplace=True``; in-place operations replace the
    signal buffer, so arrays taken from the scan before no longer follow it.

    Parameters
    ----------
    raw : _ondavex.SAMScan
        The backend scan to wrap (not copied). Reachable as :attr:`raw`.

    Examples
    --------
    >>> import numpy as np, ondavex
    >>> cube = np.zeros((4, 5, 100), dtype=np.int8)
    >>> cube[..., 40] = 100
    >>> scan = ondavex.Scan.from_array(cube, samplerate=250.0, resolution=50.0)
    >>> scan.shape
    (4, 5, 100)
    >>> scan.time[:3]          # ns, one sample period apart
    array([0., 4., 8.])
    >>> scan.x[:3]             # mm
    array([0.  , 0.05, 0.1 ])
    >>> scan.cscan().max()
    np.int8(100)
    """

    __slots__ = ("_raw", "_reader", "_view", "_file", "_view_starts")

    def __init__(self, raw: SAMScan) -> None:
        if not isinstance(raw, SAMScan):
            raise TypeError(f"Scan wraps an _ondavex.SAMScan, not {type(raw).__name__}; "
                            "use ondavex.open or Scan.from_array")
        self._raw: SAMScan | None = raw
        self._reader: RegionReader | None = None  # region reader of a lazy scan's file, opened on first use
        # A lazy derived scan has no `_raw` until its data is asked for: what
        # it is of its file (see _blocks.View), and what it keeps of the scan
        # it came from, taken when derived.
        self._view: _blocks.View | None = None
        self._file: _blocks.Source | None = None
        self._view_starts: tuple[npt.NDArray[np.int32] | None] | None = None  # a gated view's, once read

    def _derive(self, view: _blocks.View) -> Scan:
        """A lazy derived scan of this lazy scan's file."""
        scan = Scan.__new__(Scan)
        scan._raw, scan._reader, scan._view, scan._view_starts = None, None, view, None
        scan._file = self._file if self._view is not None else _blocks.source_of(self._source())
        return scan

    def _grid(self) -> _blocks.Grid:
        """What the streaming operations read of a lazy scan: its backend scan,
        or what a derived scan keeps."""
        if self._view is not None:
            if self._file is None:
                raise ValueError("operation on a closed scan")
            return self._file
        return self._source()

    # ---- construction ----

    @classmethod
    def from_array(cls, cube: npt.ArrayLike, samplerate: float, tzero: int = 0,
                   resolution: float = 1.0, labels: npt.ArrayLike | None = None,
                   label_names: Sequence[str] = (), starts: npt.ArrayLike | None = None, *,
                   grid: tuple[int, int] | None = None, mode: str = "", cellid: str = "",
                   transducer_in: str = "", transducer_through: str = "",
                   interpolated: bool = False, quality: bool = True,
                   extra: Mapping[str, Any] | None = None) -> Scan:
        """Build a scan from signal values in memory (copied).

        Parameters
        ----------
        cube : array_like
            Samples as a (lines, columns, samples) cube, or as an
            (A-scans, samples) matrix together with ``grid``. Integers must fit
            int8 and floats must be whole numbers; anything else raises
            ``ValueError`` instead of wrapping around.
        samplerate : float
            Sampling rate in MHz, from 0.001 (1 kHz) to 100,000 (100 GHz);
            larger values are refused as looking like Hz.
        tzero : int, default 0
            Time of the first sample in ns (whole ns).
        resolution : float, default 1.0
            Lateral step between positions in um.
        labels : array_like, optional
            One class value per A-scan, as a (lines, columns) image or a flat
            array of lines x columns values (other shapes are refused); -1 is
            unlabeled, 0 healthy, and with ``label_names`` every value needs a
            name. Default: all unlabeled.
        label_names : sequence of str, optional
            Name of each label value, unique regardless of letter case;
            ``label_names[0]`` is ``"healthy"`` (another first name becomes
            ``"healthy"`` with a :class:`LabelNameWarning`).
        starts : array_like, optional
            Per-A-scan start indices in the ungated acquisition (-1: none),
            shaped like ``labels``.
        grid : (int, int), optional
            (lines, columns) of a 2-D ``cube``.
        mode, cellid, transducer_in, transducer_through : str, optional
            Acquisition metadata stored in the header.
        interpolated, quality : bool, optional
            Acquisition flags stored in the header.
        extra : mapping, optional
            Further JSON-compatible metadata.

        Returns
        -------
        Scan

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> matrix = np.arange(24).reshape(6, 4) - 12
        >>> scan = ondavex.Scan.from_array(matrix, samplerate=100.0, grid=(2, 3))
        >>> scan.cube.shape
        (2, 3, 4)
        >>> ondavex.Scan.from_array(np.full((1, 1, 2), 300), samplerate=100.0)
        Traceback (most recent call last):
        ...
        ValueError: cube must lie in [-128, 127] to fit int8; got values in [300, 300]
        """
        values = to_int8(cube, "cube")
        if values.ndim == 3:
            if grid is not None and tuple(grid) != values.shape[:2]:
                raise ValueError(f"grid {tuple(grid)} does not match the cube's {values.shape[:2]}")
            nlines, cols, scanlen = values.shape
        elif values.ndim == 2:
            if grid is None:
                raise ValueError("a 2-D matrix of A-scans needs grid=(lines, columns)")
            nlines, cols = (to_int(g, "grid") for g in grid)
            scanlen = values.shape[1]
            if nlines < 0 or cols < 0 or nlines * cols != values.shape[0]:
                raise ValueError(f"grid {tuple(grid)} holds {nlines * cols} A-scans, "
                                 f"the matrix has {values.shape[0]}")
        else:
            raise ValueError(f"cube must be 3-D (lines, columns, samples) or 2-D with grid, "
                             f"got {values.ndim}-D")
        header = acquisition_header((nlines, cols, scanlen), samplerate, to_int(tzero, "tzero"), resolution,
                                    interpolated=interpolated, quality=quality, mode=mode,
                                    transducer_in=transducer_in, transducer_through=transducer_through,
                                    cellid=cellid, extra=extra)
        samlabels = None
        if labels is not None:
            samlabels = checked_labels(labels, label_names, (nlines, cols), stacklevel=2)
        elif label_names:
            raise ValueError("label_names given without labels")
        start_values = None
        if starts is not None:
            start_values = checked_starts(starts, (nlines, cols))
        matrix = values.reshape(nlines * cols, scanlen)
        return cls(SAMScan.from_data(matrix, header, start_values, samlabels))

    # ---- the wrapped object and its life ----

    @property
    def raw(self) -> SAMScan:
        """The backend ``_ondavex.SAMScan`` (shared, not a copy); a lazy
        derived scan is computed into memory first."""
        if self._view is not None:
            self._materialise()
        return self._source()

    def _source(self) -> SAMScan:
        """The backend scan, or the lazy one of the file a derived scan reads."""
        if self._raw is None:
            raise ValueError("operation on a closed scan")
        return self._raw

    def _materialise(self, progress: _blocks.Progress = None) -> None:
        source, view, reader = self._grid(), self._view, self._part_reader()
        assert view is not None and reader is not None
        self._raw = _blocks.materialise(source, reader, view, progress)
        # The reader is dropped, not closed: another thread may still stream
        # through it; it closes with its last user.
        self._view = self._file = self._reader = self._view_starts = None

    def close(self) -> None:
        """Release the file of a lazily opened scan that was never loaded.

        A closed scan refuses every operation. Closing a scan whose signals
        are in memory does nothing: it holds no file.
        """
        if self._raw is not None and not self._raw.loaded:
            self._raw = None
        self._view = self._file = None
        if self._reader is not None:
            self._reader.close()
            self._reader = None

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` released the file."""
        return self._raw is None and self._file is None

    def __enter__(self) -> Scan:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def load(self, progress: Progress = None) -> Scan:
        """Read the signals of a lazy scan into memory now; returns the scan.

        A file that fails now raises ``OSError`` naming it, as :func:`open`.
        `progress` True shows a tqdm bar on stderr; a callable is called with
        (A-scans read, A-scans in all) after each block. Ctrl-C stops the
        read between blocks and leaves the scan lazy.
        """
        if self._view is not None:
            with reading(self._grid().path):
                self._materialise()
            return self
        raw = self.raw
        lines, cols = raw.shape

        def read() -> None:
            with reading(raw.path):
                raw.load()

        observed(progress, "load", lines * cols, read)
        return self

    @property
    def loaded(self) -> bool:
        """Whether the signals are in memory."""
        return self._view is None and self.raw.loaded

    # ---- copies and pickling ----

    def copy(self) -> Scan:
        """An independent, loaded copy."""
        return Scan(self.raw.copy())

    def __copy__(self) -> Scan:
        return self.copy()

    def __deepcopy__(self, memo: dict[int, Any]) -> Scan:
        return self.copy()

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The content travels, not the file: the receiving process may not
        # see the same file system.
        raw = self.raw
        header = raw.header
        fields = {name: getattr(header, name) for name in _HEADER_FIELDS}
        return (_restore, (raw.data, fields, header.extra, raw.labels, raw.label_names,
                           raw.starts, raw.path))

    # ---- views and metadata ----

    @property
    def header(self) -> SAMHeader:
        """The acquisition header (shared with the scan: edits change it;
        a lazy derived scan gives a copy)."""
        if self._view is not None:
            return _blocks.view_header(self._grid(), self._resolved_view())
        return self.raw.header

    def _resolved_view(self) -> _blocks.View:
        """The view of a lazy derived scan with its gates resolved (a pass
        over the file when a gate has not been through one yet)."""
        assert self._view is not None
        if not self._view.resolved:
            reader = self._part_reader()
            assert reader is not None
            self._view = _blocks.resolve(self._grid(), reader, self._view)
        return self._view

    def _meta_header(self) -> SAMHeader:
        """The header's fields that no gate decision changes (sizes, rate)."""
        if self._view is not None:
            return _blocks.view_header(self._grid(), self._view)
        return self.raw.header

    @property
    def data(self) -> npt.NDArray[np.int8]:
        """Signals as an (A-scans, samples) int8 view, rows in grid order."""
        return self.raw.data

    @property
    def cube(self) -> npt.NDArray[np.int8]:
        """Signals as a (lines, columns, samples) int8 view."""
        nlines, cols = self.raw.shape
        return self.raw.data.reshape(nlines, cols, self.raw.scanlen)

    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> np.ndarray:
        cube = self.cube
        if dtype is not None and np.dtype(dtype) != cube.dtype:
            return cube.astype(dtype)
        return cube.copy() if copy else cube

    @property
    def labels(self) -> npt.NDArray[np.int8]:
        """Class value of each A-scan as a flat int8 view (-1 unlabeled, 0 healthy)."""
        if self._view is not None:
            return _blocks.view_labels(self._grid(), self._view).labels
        return self.raw.labels

    @property
    def label_names(self) -> list[str]:
        """Name of each label value, ``label_names[0] == "healthy"``."""
        return self._grid().label_names if self._view is not None else self.raw.label_names

    def set_labels(self, labels: npt.ArrayLike, label_names: Sequence[str] = ()) -> None:
        """Replace the labels, given as a (lines, columns) image or a flat
        array of lines x columns values.

        The values and names follow the rules of :meth:`from_array`; a
        transposed image or a wrong count raises ``ValueError``.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((2, 2, 4), np.int8), samplerate=100.0)
        >>> scan.set_labels(np.array([[0, 1], [1, 0]]), ["healthy", "void"])
        >>> scan.class_distribution()
        {'healthy': 2, 'void': 2}
        """
        checked = checked_labels(labels, label_names, self.raw.shape, stacklevel=2)
        self.raw.set_labels(checked.labels, checked.label_names)

    def class_distribution(self) -> dict[str, int]:
        """Number of A-scans per label name (unlabeled ones under ``"unlabeled"``)."""
        if self._view is not None:
            return _blocks.view_labels(self._grid(), self._view).class_distribution()
        return self.raw.samlabels.class_distribution()

    @property
    def starts(self) -> npt.NDArray[np.int32] | None:
        """Start index of each A-scan in the ungated acquisition (-1: no
        crossing), or None when all A-scans share the time axis."""
        view = self._view
        ops = [] if view is None else [op for op in view.ops if not isinstance(op, _blocks.Gain)]
        if view is not None and all(isinstance(op, _blocks.Window) for op in ops):
            source = self._grid()
            if ops or source.starts is None:
                return None
            return _blocks.view_part(source, view, source.starts)
        if view is not None:  # a gate's starts: one pass over the file, kept
            if self._view_starts is None:
                reader = self._part_reader()
                assert reader is not None
                starts, self._view = _blocks.view_starts(self._grid(), reader, view)
                self._view_starts = (starts,)
            return self._view_starts[0]
        return self.raw.starts

    @property
    def path(self) -> str:
        """The file the scan came from; empty when built in memory."""
        return self._grid().path if self._view is not None else self.raw.path

    @property
    def shape(self) -> tuple[int, int, int]:
        """(lines, columns, samples)."""
        if self._view is not None:
            return (*self._view.grid, self._meta_header().scanlen)
        nlines, cols = self.raw.shape
        return (nlines, cols, self.raw.scanlen)

    @property
    def n_ascans(self) -> int:
        """Number of A-scans, lines times columns."""
        nlines, cols, _ = self.shape
        return nlines * cols

    @property
    def nbytes(self) -> int:
        """Bytes of the signal matrix in memory once loaded."""
        nlines, cols, scanlen = self.shape
        return nlines * cols * scanlen

    @property
    def samplerate(self) -> float:
        """Sampling rate in MHz."""
        return self._meta_header().samplerate

    @property
    def tzero(self) -> float:
        """Time of the first sample in ns, exact.

        The header stores whole ns (``header.tzero``); after a window or a
        gate that moved the origin between two whole ns, the exact value is
        kept in ``header.extra["tzero_exact"]`` and travels with copies,
        pickles and files.
        """
        return origin(self.header)

    @property
    def resolution(self) -> float:
        """Lateral step between positions in um."""
        return self._meta_header().resolution

    @property
    def time(self) -> npt.NDArray[np.float64]:
        """Sample times in ns: ``tzero + i * 1000 / samplerate``.

        For a gated scan with ``starts``, A-scan ``k`` begins
        ``starts[k]`` sample periods later.
        """
        header = self.header
        period = 1000.0 / header.samplerate
        return origin(header) + np.arange(header.scanlen, dtype=np.float64) * period

    @property
    def x(self) -> npt.NDArray[np.float64]:
        """Column positions in mm."""
        return np.arange(self.shape[1], dtype=np.float64) * (self.resolution / 1000.0)

    @property
    def y(self) -> npt.NDArray[np.float64]:
        """Line positions in mm."""
        return np.arange(self.shape[0], dtype=np.float64) * (self.resolution / 1000.0)

    def normalized(self) -> npt.NDArray[np.float32]:
        """Signals as a new (A-scans, samples) float32 matrix scaled by 1/128,
        the input of :mod:`ondavex.preprocessing`."""
        return self.raw.normalized_data()

    def __repr__(self) -> str:
        if self.closed:
            return "<ondavex.Scan (closed)>"
        grid = self._grid()
        header = self._meta_header()
        nlines, cols, scanlen = self.shape
        state = "in memory" if self.loaded else "lazy, signals on disk"
        if self._view is not None:
            state = "lazy, derived from the file on disk"
        period = 1000.0 / header.samplerate
        start = origin(header)
        end = start + (scanlen - 1) * period if scanlen else start
        width, height = cols * header.resolution / 1000.0, nlines * header.resolution / 1000.0
        counts = ", ".join(f"{name} {count}" for name, count in self.class_distribution().items())
        lines = [
            f"<ondavex.Scan {nlines} lines x {cols} columns x {scanlen} samples, int8, {state}>",
            f"  sampling  {header.samplerate:g} MHz, t = {start:g} .. {end:g} ns",
            f"  grid      {header.resolution:g} um step, {height:g} x {width:g} mm",
            f"  labels    {counts}",
        ]
        if self._view is None and grid.starts is not None:
            lines.append("  starts    per A-scan (gated)")
        if grid.path:
            lines.append(f"  file      {grid.path}")
        return "\n".join(lines)

    # ---- operations ----

    def _result(self, new_raw: SAMScan | None, inplace: bool) -> Scan | None:
        if inplace:
            if new_raw is not None:
                private(self.raw)._assign(new_raw)
            return None
        assert new_raw is not None
        return Scan(new_raw)

    @overload
    def rotate(self, degrees: int, inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def rotate(self, degrees: int, inplace: Literal[True]) -> None: ...
    @overload
    def rotate(self, degrees: int, inplace: bool) -> Scan | None: ...

    def rotate(self, degrees: int, inplace: bool = False) -> Scan | None:
        """Rotate the grid clockwise by a multiple of 90 degrees.

        Labels and starts follow their A-scans; a quarter turn swaps lines and
        columns. The rotation of a lazy scan is lazy too (see :meth:`crop`);
        its blocks of lines after a quarter turn are strips of the file's
        columns, each read across all of the file's lines.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((2, 3, 4), np.int8), samplerate=100.0)
        >>> scan.rotate(90).shape
        (3, 2, 4)
        """
        turn = to_int(degrees, "degrees")
        if turn % 90:
            raise ValueError(f"degrees must be a multiple of 90, got {degrees!r}")
        view = self._lazy_view()
        if view is not None and not inplace:
            return self._derive(view.rotated(turn // 90))
        if inplace:
            private(self.raw)._rotate(turn)
            return None
        return Scan(private(self.raw)._rotated(turn))

    @overload
    def flip(self, axis: Literal["x", "y"], inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def flip(self, axis: Literal["x", "y"], inplace: Literal[True]) -> None: ...
    @overload
    def flip(self, axis: Literal["x", "y"], inplace: bool) -> Scan | None: ...

    def flip(self, axis: Literal["x", "y"], inplace: bool = False) -> Scan | None:
        """Mirror the grid: ``"x"`` reverses the columns, ``"y"`` the lines.

        The mirror of a lazy scan is lazy too (see :meth:`crop`).

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.arange(3).reshape(1, 3, 1), samplerate=100.0)
        >>> scan.flip("x").cube.ravel()
        array([2, 1, 0], dtype=int8)
        """
        if axis not in ("x", "y"):
            raise ValueError(f"axis must be 'x' or 'y', got {axis!r}")
        view = self._lazy_view()
        if view is not None and not inplace:
            return self._derive(view.flipped(axis))
        if inplace:
            private(self.raw)._mirror(axis)
            return None
        return Scan(private(self.raw)._mirrored(axis))

    @overload
    def crop(self, lines: Range = ..., cols: Range = ..., inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def crop(self, lines: Range, cols: Range, inplace: Literal[True]) -> None: ...
    @overload
    def crop(self, lines: Range = ..., cols: Range = ..., *, inplace: Literal[True]) -> None: ...
    @overload
    def crop(self, lines: Range = ..., cols: Range = ..., inplace: bool = ...) -> Scan | None: ...

    def crop(self, lines: Range = None, cols: Range = None, inplace: bool = False) -> Scan | None:
        """Keep a rectangle of the grid.

        On a lazy scan the result is lazy too: nothing is read until its
        data is asked for, and then only the part of the file it covers
        (see :meth:`save`, :meth:`cscan`). The same holds for
        :meth:`window`, :meth:`gate`, :meth:`downsample`, :meth:`gain`,
        :meth:`flip` and :meth:`rotate`.

        Parameters
        ----------
        lines, cols : (start, stop) or slice, optional
            Half-open index ranges, as in ``cube[start:stop]``; negative
            indices count from the end. None keeps the whole axis.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((10, 8, 4), np.int8), samplerate=100.0)
        >>> scan.crop(lines=(2, 6), cols=slice(-3, None)).shape
        (4, 3, 4)
        """
        nlines, ncols, _ = self.shape
        line_start, line_stop = _index_range(lines, nlines, "lines")
        col_start, col_stop = _index_range(cols, ncols, "cols")
        if not inplace and self._lazy_view() is not None:
            # Rows commute with every operation once the gates are resolved.
            view = self._resolved_view() if self._view is not None else self._lazy_view()
            assert view is not None
            return self._derive(view.crop((line_start, line_stop), (col_start, col_stop)))
        if inplace:
            private(self.raw)._rectangle_select_ip(line_start, line_stop, col_start, col_stop)
            return None
        return Scan(private(self.raw)._rectangle_select(line_start, line_stop, col_start, col_stop))

    @overload
    def window(self, start: float, stop: float, inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def window(self, start: float, stop: float, inplace: Literal[True]) -> None: ...
    @overload
    def window(self, start: float, stop: float, inplace: bool) -> Scan | None: ...

    def window(self, start: float, stop: float, inplace: bool = False) -> Scan | None:
        """Keep the samples whose time ``t`` (see :attr:`time`) satisfies
        ``start <= t < stop``, in ns.

        The time origin moves exactly to the first kept sample (see
        :attr:`tzero`); starts are dropped, since every A-scan now shares
        one time axis.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((1, 1, 100), np.int8), samplerate=250.0)
        >>> part = scan.window(40.0, 80.0)
        >>> part.time[0], part.time[-1], part.shape[2]
        (np.float64(40.0), np.float64(76.0), 10)
        >>> fine = ondavex.Scan.from_array(np.zeros((1, 1, 200), np.int8), samplerate=400.0)
        >>> fine.window(251.0, 300.0).tzero     # sample 101, between two whole ns
        252.5
        """
        first, stop_index = self._sample_range(float(start), float(stop))
        view = self._lazy_view()
        if not inplace and view is not None:
            if self._view is not None:
                view = self._resolved_view()
            return self._derive(view.then(_blocks.Window(first, stop_index)))
        # Ask the backend for the sample times on its whole-ns axis: they
        # round back to the same indices whatever the sampling rate.
        header = self.raw.header
        period = 1000.0 / header.samplerate
        begin_time, end_time = header.tzero + first * period, header.tzero + stop_index * period
        exact = origin(header) + first * period
        if inplace:
            private(self.raw)._time_range_select_ip(begin_time, end_time)
            set_origin(self.raw.header, exact)
            return None
        part = private(self.raw)._time_range_select(begin_time, end_time)
        set_origin(part.header, exact)
        return Scan(part)

    def _sample_range(self, start: float, stop: float) -> tuple[int, int]:
        if not (np.isfinite(start) and np.isfinite(stop)) or start >= stop:
            raise ValueError(f"the time window needs start < stop, got [{start}, {stop}) ns")
        time = self.time
        first, stop_index = (int(i) for i in np.searchsorted(time, [start, stop], side="left"))
        if first >= stop_index:
            raise ValueError(f"no sample in [{start:g}, {stop:g}) ns; the scan spans "
                             f"{time[0]:g} .. {time[-1]:g} ns" if time.size else "the scan has no samples")
        return first, stop_index

    @overload
    def gate(self, threshold: float, length_samples: int = ..., pre_samples: int = ...,
             inplace: Literal[False] = ..., full_output: Literal[False] = ..., *, length: int | None = ...,
             pre: int | None = ...) -> Scan: ...
    @overload
    def gate(self, threshold: float, length_samples: int = ..., pre_samples: int = ..., *,
             inplace: Literal[True], full_output: Literal[False] = ..., length: int | None = ...,
             pre: int | None = ...) -> None: ...
    @overload
    def gate(self, threshold: float, length_samples: int = ..., pre_samples: int = ...,
             inplace: Literal[False] = ..., *, full_output: Literal[True], length: int | None = ...,
             pre: int | None = ...) -> tuple[Scan, GateReport]: ...
    @overload
    def gate(self, threshold: float, length_samples: int = ..., pre_samples: int = ..., *,
             inplace: Literal[True], full_output: Literal[True], length: int | None = ...,
             pre: int | None = ...) -> tuple[None, GateReport]: ...
    @overload
    def gate(self, threshold: float, length_samples: int = ..., pre_samples: int = ..., inplace: bool = ...,
             full_output: bool = ..., *, length: int | None = ...,
             pre: int | None = ...) -> Scan | None | tuple[Scan | None, GateReport]: ...

    def gate(self, threshold: float, length_samples: int | None = None, pre_samples: int = 0,
             inplace: bool = False, full_output: bool = False, *, length: int | None = None,
             pre: int | None = None) -> Scan | None | tuple[Scan | None, GateReport]:
        """Align every A-scan on its first threshold crossing.

        For each A-scan the first sample with ``|x| >= threshold * 127`` is
        found and ``length_samples`` samples are kept, starting
        ``pre_samples`` samples before it. Windows that would leave the
        signal are shifted to fit (clamped). A-scans that never reach the
        threshold become all zero with start -1; when none reaches it, a
        :class:`GateWarning` says so (turn it into an error with
        ``warnings.simplefilter("error", ondavex.GateWarning)``).
        The result's :attr:`starts` hold each window's start in the ungated
        acquisition; when all A-scans start at the same sample, the shift
        moves into ``tzero`` instead.

        Parameters
        ----------
        threshold : float
            Fraction of full scale, 0.0 to 1.0.
        length_samples : int
            Samples kept per A-scan.
        pre_samples : int, default 0
            Samples kept before the crossing, 0 <= pre_samples < length_samples.
        inplace : bool, default False
            Gate this scan instead of returning a new one.
        full_output : bool, default False
            Also return a :class:`GateReport` (how many A-scans had no crossing
            or were clamped); finding the crossings costs one more pass.

        Returns
        -------
        Scan or None, or (Scan or None, GateReport) with ``full_output``

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> cube = np.zeros((1, 3, 50), np.int8)
        >>> cube[0, 0, 20] = cube[0, 1, 30] = 100
        >>> gated, report = ondavex.Scan.from_array(cube, samplerate=100.0).gate(
        ...     0.5, 10, pre_samples=2, full_output=True)
        >>> gated.starts, report.missed
        (array([18, 28, -1], dtype=int32), 1)
        """
        length_samples, pre_samples = _gating.renamed_lengths(length_samples, pre_samples, length, pre)
        scanlen, level = self.shape[2], float(threshold)
        length, pre = to_int(length_samples, "length_samples"), to_int(pre_samples, "pre_samples")
        _gating.check_gate_arguments(level, length, pre, scanlen)
        view = self._lazy_view()
        if view is not None and not inplace and not full_output:
            # Read when the data is asked for; a gate no A-scan crosses warns then.
            return self._derive(view.then(_blocks.Gate(level, length, pre)))
        raw = self.raw
        report = None
        if pre == 0:
            if full_output:
                report = _gating.report(_gating.first_crossings(raw.data, level), length, 0, scanlen)
            gated = _gating.backend_gate(raw, level, length, inplace)
            result = None if gated is None else Scan(gated)
        else:
            crossings = _gating.first_crossings(raw.data, level)
            report = _gating.report(crossings, length, pre, scanlen)
            result = self._result(_gating.gated_with_pre(raw, crossings, length, pre), inplace)
        _gating.warn_if_nothing_crossed((raw if result is None else result.raw).starts, level, stacklevel=2)
        return (result, report) if full_output and report is not None else result

    @overload
    def downsample(self, factor: int, mode: DownsampleMode = ..., inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def downsample(self, factor: int, mode: DownsampleMode = ..., *, inplace: Literal[True]) -> None: ...
    @overload
    def downsample(self, factor: int, mode: DownsampleMode, inplace: Literal[True]) -> None: ...
    @overload
    def downsample(self, factor: int, mode: DownsampleMode = ..., inplace: bool = ...) -> Scan | None: ...

    def downsample(self, factor: int, mode: DownsampleMode = "decimate",
                   inplace: bool = False) -> Scan | None:
        """Reduce the number of samples per A-scan by an integer factor.

        Parameters
        ----------
        factor : int
            1 <= factor <= samples per A-scan; trailing samples that do not
            fill a segment are dropped.
        mode : {"decimate", "mean", "median", "sample"}
            Anti-aliased decimation, segment mean, segment median, or the
            first sample of each segment. Values are truncated to int8.
        inplace : bool, default False

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((2, 2, 1000), np.int8), samplerate=200.0)
        >>> small = scan.downsample(4, "mean")
        >>> small.shape, small.samplerate
        ((2, 2, 250), 50.0)
        """
        if mode not in _DOWNSAMPLE_MODES:
            raise ValueError(f"mode must be one of {_DOWNSAMPLE_MODES}, got {mode!r}")
        step = to_int(factor, "factor")
        scanlen = self.shape[2]
        if not 1 <= step <= scanlen:
            raise ValueError(f"factor must be between 1 and the scan length {scanlen}, got {factor!r}")
        view = self._lazy_view()
        if view is not None and not inplace:
            return self._derive(view.then(_blocks.Downsample(step, mode)))
        if inplace:
            private(self.raw)._downsample(step, mode)
            return None
        return Scan(private(self.raw)._downsampled(step, mode))

    # ---- parts of a lazy scan, read without loading the rest ----

    def _part_reader(self) -> RegionReader | None:
        """The region reader of a lazily opened scan not yet loaded (or of
        the file a lazy derived scan reads), else None."""
        if self._view is None:
            raw = self._source()
            if raw.loaded or not raw.path:
                return None
        if self._reader is None:
            self._reader = _blocks.reader_of(self._grid())
        return self._reader

    def _lazy_view(self) -> _blocks.View | None:
        """What of its file a lazy scan is, or None for a scan in memory."""
        if self._view is not None:
            return self._view
        return None if self._part_reader() is None else _blocks.whole(self._grid())

    def ascan(self, line: int, col: int) -> npt.NDArray[np.int8]:
        """The A-scan at grid position (line, col), a new (samples,) int8 array.

        A lazy scan reads only the chunks of the file that hold it.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> cube = np.arange(24, dtype=np.int8).reshape(2, 3, 4)
        >>> ondavex.Scan.from_array(cube, samplerate=100.0).ascan(1, 2)
        array([20, 21, 22, 23], dtype=int8)
        """
        nlines, ncols, _ = self.shape
        i, j = _grid_index(line, nlines, "line"), _grid_index(col, ncols, "col")
        view, reader = self._lazy_view(), self._part_reader()
        if view is None or reader is None:
            ascan: npt.NDArray[np.int8] = np.array(self.raw.data[i * ncols + j])
            return ascan
        return _blocks.samples_of(self._grid(), reader, view, (i, i + 1), (j, j + 1)).reshape(-1)

    def __getitem__(self, key: tuple[int, int]) -> npt.NDArray[np.int8]:
        """``scan[line, col]`` is :meth:`ascan`."""
        if not (isinstance(key, tuple) and len(key) == 2):
            raise TypeError(f"index a scan with [line, col], got {key!r}")
        return self.ascan(*key)

    def region(self, lines: Range = None, cols: Range = None,
               window: tuple[float, float] | None = None) -> Scan:
        """An in-memory scan of a rectangle of the grid and a time window.

        On a lazy scan only the chunks of the file that hold the part are
        read; the result is what ``crop(lines, cols).window(*window)`` of
        the loaded scan gives.

        Parameters
        ----------
        lines, cols : (start, stop) or slice, optional
            Half-open index ranges; negative indices count from the end.
            A (start, stop) pair outside the grid is an IndexError.
        window : (start, stop), optional
            Keep the samples with ``start <= t < stop`` ns, as :meth:`window`.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((10, 8, 50), np.int8), samplerate=100.0)
        >>> scan.region(lines=(2, 6), cols=(0, 3), window=(100.0, 200.0)).shape
        (4, 3, 10)
        """
        nlines, ncols, _ = self.shape
        line_range = _grid_range(lines, nlines, "lines")
        col_range = _grid_range(cols, ncols, "cols")
        samples = None if window is None else self._sample_range(*(float(t) for t in window))
        view, reader = self._lazy_view(), self._part_reader()
        if view is None or reader is None:
            part = self.crop(lines=line_range, cols=col_range)
            return part if window is None else part.window(*window)
        if self._view is not None:
            view = self._resolved_view()
        view = view.crop(line_range, col_range)
        if samples is not None:
            view = view.then(_blocks.Window(*samples))
        return Scan(_blocks.materialise(self._grid(), reader, view))

    # ---- reductions and spectra ----

    def cscan(self, mode: CScanMode = "absmax", window: tuple[float, float] | None = None, *,
              gate: tuple[float, int] | tuple[float, int, int] | None = None,
              threshold: float | None = None, timing: Literal["peak", "crossing"] = "peak",
              velocity: float | None = None, frequency: float | tuple[float, float] | None = None,
              spectrum: Literal["amplitude", "phase"] = "amplitude",
              second: tuple[float, float] | None = None, progress: _blocks.Progress = None) -> np.ndarray:
        """C-scan image: every A-scan reduced to one value, shape (lines, columns).

        Units: time in ns, frequency in MHz, depth in mm, velocity in m/s;
        amplitudes in sample counts (full scale 127).

        Parameters
        ----------
        mode : str, default "absmax"
            ``"absmax"``: peak magnitude (int8, saturating at 127);
            ``"max"``, ``"min"``: largest and smallest sample (int8);
            ``"power"``: energy, the sum of squares (float32);
            ``"envelope"``: peak of the analytic (Hilbert) envelope, free of
            the stripes that sampling leaves in ``absmax`` (float32);
            ``"peak-to-peak"``: largest minus smallest sample (int16);
            ``"polarity"``: sign of the strongest sample, +1 or -1, and 0
            where it is below ``threshold`` (int8): an inverted echo (a void
            or delamination) against a bond;
            ``"tof"``: time of the echo in ns, from the scan's time origin
            (float64, NaN where there is none);
            ``"depth"``: ``tof * velocity / 2`` in mm;
            ``"thickness"``: time from the echo in ``window`` to the echo
            in ``second``, in ns, or in mm with ``velocity``;
            ``"frequency"``: amplitude (counts, that of a sinusoid) or phase
            (rad) of the spectrum of the window at ``frequency`` MHz, or the
            mean amplitude over a ``(low, high)`` band (float32).
        window : (start, stop), optional
            Reduce only the samples with ``start <= t < stop`` ns (on the
            gated time axis with ``gate``).
        gate : (threshold, length) or (threshold, length, pre), optional
            First align every A-scan as :meth:`gate` does.
        threshold : float, optional
            Fraction of full scale (0.0 to 1.0): the level below which
            ``polarity`` is 0 (default 0.1), and the level of
            ``timing="crossing"``.
        timing : {"peak", "crossing"}, default "peak"
            Time of an echo for ``tof``, ``depth`` and ``thickness``: its
            envelope peak (refined by a parabola through the three highest
            samples) or the first crossing of ``threshold`` (interpolated
            linearly between samples).
        velocity : float, optional
            Sound velocity in m/s for ``depth`` and ``thickness``.
        frequency : float or (float, float), optional
            MHz, for ``frequency``.
        spectrum : {"amplitude", "phase"}, default "amplitude"
        second : (start, stop), optional
            Window of the second echo in ns, for ``thickness``.
        progress : bool or callable, optional
            On a lazy scan (and a lazy crop, window, gate, downsample,
            gain, flip or rotation of one) every mode, with or without
            ``gate``, is reduced block by block of lines without loading it
            (memory: the image plus a few blocks): True shows a tqdm bar,
            a callable is called with (A-scans done, A-scans in all) after
            each block.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> cube = np.zeros((2, 2, 10), np.int8)
        >>> cube[1, 0, 5] = -50
        >>> scan = ondavex.Scan.from_array(cube, samplerate=100.0)
        >>> scan.cscan()
        array([[ 0,  0],
               [50,  0]], dtype=int8)
        >>> scan.cscan("polarity")
        array([[ 0,  0],
               [-1,  0]], dtype=int8)
        >>> scan.cscan("tof", timing="crossing", threshold=0.2).round(1)   # ns
        array([[ nan,  nan],
               [45.1,  nan]])
        """
        _cscan_modes.check_mode(mode)
        source = self
        if gate is not None:
            source = self.gate(float(gate[0]), int(gate[1]), int(gate[2]) if len(gate) > 2 else 0)
        view, reader = source._lazy_view(), source._part_reader()
        if view is not None and reader is not None and source.n_ascans > 0:
            backend = mode in _cscan_modes.BACKEND_MODES
            raw = source._grid()

            def plan(view: _blocks.View) -> _BlockPlan:
                # Planned on the view's time axis: a scan of one zero A-scan.
                return _block_plan(Scan(_blocks.axis_scan(raw, view)), mode, window, threshold=threshold,
                                  timing=timing, velocity=velocity, frequency=frequency, spectrum=spectrum,
                                  second=second)

            flat = _blocks.reduce_view(raw, reader, view, plan, progress, "cscan")
            return flat if backend else flat.reshape(view.grid)
        if mode in _cscan_modes.BACKEND_MODES:
            windowed = source if window is None else source.window(*window)
            return windowed.raw.image(mode)
        values = _cscan_modes.reduce(source, mode, window, threshold=threshold, timing=timing,
                                     velocity=velocity, frequency=frequency, spectrum=spectrum, second=second)
        return values.reshape(source.raw.shape)

    def bscan(self, line: int | None = None, *, col: int | None = None,
              path: Sequence[tuple[float, float]] | None = None, kind: Literal["rf", "envelope", "db"] = "rf",
              sampling: Literal["nearest", "bilinear"] = "nearest", step: float | None = None) -> BScan:
        """A B-scan: the A-scans along a grid line, a column, or a line or
        polyline given in mm.

        Parameters
        ----------
        line, col : int, optional
            Grid line (all columns) or column (all lines).
        path : sequence of (x, y), optional
            Two or more points in mm (x along the columns, y along the lines);
            the section samples them every ``step`` mm (default: the lateral
            step). Points outside the grid are left out with a warning; a path
            entirely outside is refused.
        kind : {"rf", "envelope", "db"}, default "rf"
            Samples, their Hilbert envelope, or the envelope in dB re full scale.
        sampling : {"nearest", "bilinear"}, default "nearest"
            How a path's points between grid positions are sampled.
        step : float, optional
            mm between the points of a path.

        Returns
        -------
        BScan
            ``values`` (positions, samples), ``distance``, ``x``, ``y`` (mm),
            ``time`` (ns), ``kind``.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((4, 5, 16), np.int8), samplerate=100.0, resolution=100.0)
        >>> scan.bscan(col=2).values.shape
        (4, 16)
        >>> section = scan.bscan(path=[(0.0, 0.0), (0.4, 0.3)], kind="envelope")
        >>> section.values.shape, float(section.distance[-1])
        ((6, 16), 0.5)
        """
        return _sections.section(self, line, col, path, kind, sampling, step)

    @overload
    def gain(self, db: float = ..., *, tgc: float | Sequence[tuple[float, float]] | None = ...,
             inplace: Literal[False] = ..., full_output: Literal[False] = ...) -> Scan: ...
    @overload
    def gain(self, db: float = ..., *, tgc: float | Sequence[tuple[float, float]] | None = ...,
             inplace: Literal[True], full_output: Literal[False] = ...) -> None: ...
    @overload
    def gain(self, db: float = ..., *, tgc: float | Sequence[tuple[float, float]] | None = ...,
             inplace: bool = ..., full_output: Literal[True]) -> tuple[Scan | None, GainReport]: ...

    def gain(self, db: float = 0.0, *, tgc: float | Sequence[tuple[float, float]] | None = None,
             inplace: bool = False, full_output: bool = False) -> Scan | None | tuple[Scan | None, GainReport]:
        """Amplify every sample by a gain in dB, with an optional time-corrected
        gain (TGC); values are rounded and saturate at -128 and 127.

        Parameters
        ----------
        db : float, default 0.0
            Gain of every sample, dB (within +-80 dB).
        tgc : float or sequence of (ns, dB), optional
            Extra gain growing by this many dB per us from the first sample,
            or given at times in ns and interpolated linearly between them
            (held flat outside).
        inplace : bool, default False
        full_output : bool, default False
            Also return a :class:`GainReport` (how many samples saturated);
            this loads a lazy scan. Without it the gain of a lazy scan is
            lazy too (see :meth:`crop`), applied to each block as it is read.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.full((1, 2, 4), 50, np.int8), samplerate=100.0)
        >>> louder, report = scan.gain(6.0, full_output=True)
        >>> louder.data[0], report.saturated
        (array([100, 100, 100, 100], dtype=int8), 0)
        >>> scan.gain(tgc=[(0.0, 0.0), (30.0, 12.0)]).data[0]   # 0 dB at 0 ns to 12 dB at 30 ns
        array([ 50,  79, 126, 127], dtype=int8)
        """
        curve = _sections.gain_curve(self, db, tgc)  # on the time axis: a gated lazy scan's pass
        view = self._lazy_view()
        if view is not None and not inplace and not full_output:
            factor = tuple(float(f) for f in _sections.gain_factor(curve))
            return self._derive(view.then(_blocks.Gain(factor)))
        target = self if inplace else self.copy()
        report = _sections.apply_gain(target, curve)
        result = None if inplace else target
        return (result, report) if full_output else result

    def _segments(self, nperseg: int | None, noverlap: int | None) -> tuple[int, int]:
        scanlen = self.shape[2]
        size = min(256, scanlen) if nperseg is None else to_int(nperseg, "nperseg")
        if not 1 <= size <= scanlen:
            raise ValueError(f"nperseg must be between 1 and the scan length {scanlen}, got {nperseg!r}")
        overlap = size // 2 if noverlap is None else to_int(noverlap, "noverlap")
        if not 0 <= overlap < size:
            raise ValueError(f"noverlap must be between 0 and nperseg - 1 = {size - 1}, got {noverlap!r}")
        return size, overlap

    def _spectral_axes(self, nperseg: int, noverlap: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Frequencies in MHz and segment centres in ns from the first sample."""
        freqs = np.fft.rfftfreq(nperseg, 1.0 / self.samplerate)
        step = nperseg - noverlap
        frames = (self.shape[2] - nperseg) // step + 1
        times = (np.arange(frames) * step + nperseg / 2) * (1000.0 / self.samplerate)
        return freqs.astype(np.float64), times.astype(np.float64)

    def psd(self, nperseg: int | None = None,
            noverlap: int | None = None, *, mean: bool = False,
            progress: _blocks.Progress = None) -> tuple[npt.NDArray[np.float64], npt.NDArray[Any]]:
        """Welch power spectral density of every A-scan, or their mean.

        Segments of ``nperseg`` samples overlapping by ``noverlap``, each
        multiplied by a periodic Hann window and not detrended; one-sided
        densities. This is, to float32 rounding,
        ``scipy.signal.welch(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False)``
        with ``x = scan.data`` and ``fs = scan.samplerate`` (MHz, so the
        frequencies are in MHz and the densities per MHz); SciPy's default
        ``detrend="constant"`` would subtract each segment's mean.

        Parameters
        ----------
        nperseg : int, optional
            Samples per segment; default ``min(256, samples)``.
        noverlap : int, optional
            Samples of overlap between segments; default ``nperseg // 2``.
        mean : bool, default False
            Return the mean of the A-scans' densities, (n_freqs,) float64,
            summed block by block: on a lazy scan the memory is a few
            blocks, whatever the scan's size.
        progress : bool or callable, optional
            On a lazy scan, which is read block by block of lines without
            loading it: True shows a tqdm bar, a callable is called with
            (A-scans done, A-scans in all) after each block.

        Returns
        -------
        freqs : ndarray, (n_freqs,) float64, MHz
        psd : ndarray, (A-scans, n_freqs) float32, counts**2/MHz; with
            ``mean``, (n_freqs,) float64

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> t = np.arange(512)
        >>> cube = np.rint(100 * np.sin(2 * np.pi * 25e6 * t / 250e6)).reshape(1, 1, 512)
        >>> freqs, psd = ondavex.Scan.from_array(cube, samplerate=250.0).psd(128)
        >>> round(float(freqs[psd[0].argmax()]), 1)   # MHz
        25.4
        """
        size, overlap = self._segments(nperseg, noverlap)
        freqs = self._spectral_axes(size, overlap)[0]
        view, reader = self._lazy_view(), self._part_reader()
        streaming = view is not None and reader is not None and self.n_ascans > 0
        if mean:
            if self.n_ascans == 0:
                raise ValueError("the mean PSD of a scan without A-scans is undefined")
            if streaming:
                assert view is not None and reader is not None
                total = _blocks.sum_view(self._grid(), reader, view, lambda _: (
                    None, lambda block, first: block.scan().psd(size, overlap)[1].sum(axis=0, dtype=np.float64)),
                    progress, "psd")
            else:
                total = self.raw.psd(size, overlap)[1].sum(axis=0, dtype=np.float64)
            return freqs, total * (1e6 / self.n_ascans)  # per Hz to per MHz
        if streaming:
            assert view is not None and reader is not None
            density = _blocks.reduce_view(self._grid(), reader, view, lambda _: (
                None, lambda block, first: block.scan().psd(size, overlap)[1]), progress, "psd")
        else:
            _, density = self.raw.psd(size, overlap)
        density *= np.float32(1e6)  # per Hz to per MHz
        return freqs, density

    def spectrogram(self, nperseg: int | None = None, noverlap: int | None = None) -> tuple[
            npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float32]]:
        """Power spectrogram of every A-scan.

        Segments as in :meth:`psd` (periodic Hann window, no detrending),
        densities per segment. This is, to float32 rounding,
        ``scipy.signal.spectrogram(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False)``
        with ``x = scan.data`` and ``fs = scan.samplerate`` (MHz), its times
        (then in us) given in ns; SciPy's defaults are a Tukey window and
        mean detrending. A lazy scan is computed block by block of lines
        into the result, without being loaded; so is :meth:`stft`.

        Parameters
        ----------
        nperseg, noverlap : int, optional
            As in :meth:`psd`.

        Returns
        -------
        freqs : ndarray, (n_freqs,) float64, MHz
        times : ndarray, (n_segments,) float64, segment centres in ns from the first sample
        sxx : ndarray, (A-scans, n_freqs, n_segments) float32, counts**2/MHz

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((1, 2, 64), np.int8), samplerate=100.0)
        >>> freqs, times, sxx = scan.spectrogram(16)
        >>> sxx.shape, times[:2]
        ((2, 9, 7), array([ 80., 160.]))
        """
        size, overlap = self._segments(nperseg, noverlap)
        sxx = self._stream_rows(lambda rows: rows.power_spectrogram(size, overlap)[2], "spectrogram")
        if sxx is None:
            _, _, sxx = self.raw.power_spectrogram(size, overlap)
        sxx *= np.float32(1e6)
        freqs, times = self._spectral_axes(size, overlap)
        return freqs, times, sxx

    def stft(self, nperseg: int | None = None, noverlap: int | None = None) -> tuple[
            npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.complex64]]:
        """One-sided short-time Fourier transform of every A-scan.

        Segments as in :meth:`psd` (periodic Hann window, no detrending),
        without boundary extension or padding. This is, to float32 rounding,
        ``scipy.signal.stft(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False,
        boundary=None, padded=False)``
        with ``x = scan.data`` and ``fs = scan.samplerate`` (MHz), its times
        (then in us) given in ns from :attr:`tzero`.

        Parameters
        ----------
        nperseg, noverlap : int, optional
            As for :meth:`psd`.

        Returns
        -------
        freqs : ndarray, (n_freqs,) float64, MHz
        times : ndarray, (n_segments,) float64, segment centres in ns on the
            scan's time axis (from ``tzero``)
        zxx : ndarray, (A-scans, n_freqs, n_segments) complex64

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((1, 1, 64), np.int8), samplerate=100.0, tzero=1000)
        >>> freqs, times, zxx = scan.stft(16)
        >>> zxx.dtype, freqs[1], times[0]
        (dtype('complex64'), np.float64(6.25), np.float64(1080.0))
        """
        size, overlap = self._segments(nperseg, noverlap)
        time = self.time  # first: a gated lazy scan's pass decides its origin
        first = float(time[0]) if time.size else float(self.tzero)
        zxx = self._stream_rows(lambda rows: private(rows)._compute_stft(size, overlap)[2], "stft")
        if zxx is None:
            _, _, zxx = private(self.raw)._compute_stft(size, overlap)
        freqs, times = self._spectral_axes(size, overlap)
        return freqs, times + first, zxx

    def _stream_rows(self, values: Callable[[SAMScan], np.ndarray], what: str) -> np.ndarray | None:
        """values(rows) of every block of a lazy scan stacked into one array
        (memory: the result and a few blocks), or None for a scan in memory."""
        view, reader = self._lazy_view(), self._part_reader()
        if view is None or reader is None or self.n_ascans == 0:
            return None
        result, resolved = _blocks.reduce_resolved(self._grid(), reader, view, lambda _: (
            None, lambda block, first: values(block.scan())), None, what)
        if self._view is not None:
            self._view = resolved
        return result

    # ---- output ----

    def save(self, path: str | os.PathLike[str], progress: _blocks.Progress = None) -> None:
        """Write the scan to a ``.h5sam`` file (replaced if it exists).

        The file is written block by block of lines and appears only when
        complete; an error or Ctrl-C leaves an old file as it was and no
        temporary. A lazy scan, and a crop, window, gate, downsample,
        gain, flip or rotation of one, is streamed from its file without
        being loaded (memory: a few blocks, whatever the file size).

        Parameters
        ----------
        path : str or os.PathLike
            File whose name ends in ``.h5sam``.
        progress : bool or callable, optional
            True shows a tqdm bar; a callable is called with (A-scans
            written, A-scans in all) after each block.

        Examples
        --------
        >>> import os, tempfile
        >>> import numpy as np, ondavex
        >>> path = os.path.join(tempfile.mkdtemp(), "out.h5sam")
        >>> ondavex.Scan.from_array(np.zeros((1, 2, 3), np.int8), samplerate=10.0).save(path)
        >>> ondavex.open(path, lazy=False).shape
        (1, 2, 3)
        """
        text = check_writable(path)
        if not text.endswith(".h5sam"):
            raise ValueError(f"the file name must end in .h5sam: {text}")
        view, reader = self._lazy_view(), self._part_reader()
        try:
            if view is not None and reader is not None:
                resolved = _blocks.save(self._grid(), reader, view, text, progress)
                if self._view is not None:
                    self._view = resolved
            else:
                _blocks.save_memory(self.raw, text, progress)
        except RuntimeError as err:
            raise OSError(str(err)) from err

    def report(self, path: str | os.PathLike[str], windows: Sequence[tuple[float, float]] = ()) -> None:
        """Write one self-contained HTML report of the scan (summary, C-scans,
        B-scans, A-scans, spectra, labels), opened from disk with no network.

        ``windows`` adds C-scans over those time windows (ns). Needs Bokeh
        (``pip install 'ondavex[view]'``); ``ondavex report`` does the same.
        """
        from .viewer import write_report

        write_report(self, path, windows=windows)

    def view(self, notebook_url: str = "localhost:8888") -> None:
        """Show the interactive viewer (C-scan, A-scan on click, spectrum,
        B-scans) in a notebook cell; ``ondavex view`` serves the same page
        from the command line. Needs Bokeh (``pip install 'ondavex[view]'``).
        """
        from .viewer import show

        show(self, notebook_url=notebook_url)

    def to_dask(self, chunks: Any = None) -> dask.array.Array:
        """The cube as a lazy (lines, cols, samples) int8 ``dask.array.Array``.

        On a lazy scan each chunk reads only its block of the file, opening
        the file by path in whichever process or worker computes it, so the
        graph pickles and the scan stays unloaded. On a lazy crop, window,
        gate, downsample, gain, flip or rotation of one, each chunk reads
        the rows it covers and applies the operations to them alone; a gate
        needs no pass over the file first, since its samples do not depend
        on where its time origin lies. A scan in memory is wrapped as it
        is. Needs the optional ``dask`` package.

        Parameters
        ----------
        chunks : optional
            Any Dask ``chunks`` value; by default whole lines grouped to
            about 64 MiB, all columns and samples.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((4, 3, 5), np.int8), samplerate=100.0)
        >>> int(scan.to_dask(chunks=(2, 3, 5)).sum().compute())
        60
        """
        try:
            import dask.array  # noqa: F401
        except ImportError as err:  # pragma: no cover - dask is optional
            raise ImportError("Scan.to_dask needs dask: pip install 'ondavex[dask]'") from err
        from . import _dask

        view, reader = self._lazy_view(), self._part_reader()
        if view is not None and reader is not None:
            if self._view is None:
                return _dask.file_array(self.path, self.shape, chunks)
            return _dask.view_array(self._file_source(), view, self.shape, chunks)
        return _dask.memory_array(self.cube, chunks)

    def _file_source(self) -> _blocks.Source:
        grid = self._grid()
        assert isinstance(grid, _blocks.Source)
        return grid

    def to_xarray(self, chunks: Any = None) -> xarray.DataArray:
        """The cube as an ``xarray.DataArray`` (no copy).

        Dimensions ``("y", "x", "t")`` with coordinates in mm and ns; the
        labels, and the starts of a gated scan, are (y, x) coordinates; the
        header is in ``attrs``. With ``chunks`` the data is :meth:`to_dask`
        instead of the cube, so a lazy scan stays unloaded; the time axis
        and starts of a lazy gate come from one pass over its file that
        keeps no samples. Needs the
        optional ``xarray`` package (``pip install ondavex[xarray]``).

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.zeros((2, 3, 4), np.int8), samplerate=100.0)
        >>> scan.to_xarray().dims
        ('y', 'x', 't')
        """
        try:
            import xarray
        except ImportError as err:
            raise ImportError("Scan.to_xarray needs xarray: pip install 'ondavex[xarray]'") from err
        coords, attrs = self._xarray_coords()
        data = self.cube if chunks is None else self.to_dask(chunks)
        return xarray.DataArray(data, dims=("y", "x", "t"), coords=coords, attrs=attrs,
                                name="amplitude")

    def _xarray_coords(self) -> tuple[dict[str, Any], dict[str, Any]]:
        """Coordinates and attributes of :meth:`to_xarray`, read without the signals."""
        nlines, cols, _ = self.shape
        starts = self.starts  # first: a lazy gate's pass also decides its time axis
        coords: dict[str, Any] = {
            "y": ("y", self.y, {"units": "mm"}),
            "x": ("x", self.x, {"units": "mm"}),
            "t": ("t", self.time, {"units": "ns"}),
            "label": (("y", "x"), self.labels.reshape(nlines, cols)),
        }
        if starts is not None and starts.size == nlines * cols:
            coords["start"] = (("y", "x"), starts.reshape(nlines, cols))
        attrs = dict(self.header.to_json())
        attrs["label_names"] = self.label_names
        attrs["extra"] = self.header.extra
        return coords, attrs


def _index_range(value: Range, size: int, what: str) -> tuple[int, int]:
    if value is None:
        return 0, size
    if isinstance(value, slice):
        if value.step not in (None, 1):
            raise ValueError(f"{what} must be a contiguous range (step 1), got step {value.step}")
        start, stop, _ = value.indices(size)
    else:
        try:
            start, stop = (to_int(v, what) for v in value)
        except (TypeError, ValueError) as err:
            raise TypeError(f"{what} must be (start, stop), a slice or None, got {value!r}") from err
        start, stop, _ = slice(start, stop).indices(size)
    if start >= stop:
        raise ValueError(f"{what} range {value!r} is empty for an axis of {size}")
    return start, stop


def _grid_index(value: int, size: int, what: str) -> int:
    index = to_int(value, what)
    if not -size <= index < size:
        raise IndexError(f"{what} {index} is outside the grid of {size} {what}s (0 .. {size - 1})")
    return index % size


def _grid_range(value: Range, size: int, what: str) -> tuple[int, int]:
    if isinstance(value, tuple) and len(value) == 2:
        start, stop = (to_int(v, what) for v in value)
        if not (-size <= start <= size and -size <= stop <= size):
            raise IndexError(f"{what} ({start}, {stop}) is outside the grid of {size} {what} (0 .. {size})")
    return _index_range(value, size, what)

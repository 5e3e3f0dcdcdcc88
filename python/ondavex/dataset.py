"""`Dataset`: the A-scans of many scans pooled into one float32 matrix for
learning."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from _ondavex import SAMDataset, SAMScan

from . import _dataset_files, _splits
from ._backend import private_dataset, private_dataset_class
from ._batches import Batch, MemoryRows, RowSource, block_order, check_batch_size, iterate
from ._dataset_meta import CubeMeta, DatasetMeta, SplitMeta, check_rates, cube_meta_of_scan
from ._files import check_file, reading, require_hdf5
from ._labels import value_of
from ._parts import DatasetPart
from ._paths import check_readable, check_writable
from ._progress import Progress, Reporter, check as check_progress, observed
from ._units import filter_frequencies
from .scan import Scan

if TYPE_CHECKING:
    import pandas

    from ._torch import TorchBatches, TorchView

__all__ = ["Dataset", "DatasetPart"]

Storage = Literal["float32", "int8"]
GroupBy = Literal["cube", "file"]

Strategy = Literal["lp", "bp", "normalize", "savgol", "medfilt", "detrend", "gate", "envelope",
                   "moving_average"]
Subset = Union[Literal["all", "train", "test"], npt.ArrayLike]

# Parameters each strategy takes, and those it cannot do without.
_STRATEGIES: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "lp": (("cutoff", "fs"), ("cutoff", "fs")),
    "bp": (("cutoff_low", "cutoff_high", "fs"), ("cutoff_low", "cutoff_high", "fs")),
    "normalize": (("mode",), ()),
    "savgol": (("window_length", "polyorder"), ()),
    "medfilt": (("kernel_size",), ()),
    "detrend": ((), ()),
    "gate": (("start", "end"), ()),
    "envelope": ((), ()),
    "moving_average": (("window",), ()),
}


def _dataset_path(path: object, extension: str = ".h5samd") -> str:
    text = check_writable(path)
    if not text.endswith(extension):
        raise ValueError(f"the file name must end in {extension}: {text}")
    return text


class Dataset:
    """A-scans of one or more scans ("cubes") pooled for learning.

    ``X`` holds one float32 row per A-scan (the raw sample values, padded
    with ``pad_value`` to the longest scan), cube after cube in grid order;
    the labels of all cubes are merged by name. Build one with
    :meth:`from_scans`, :meth:`load` or :meth:`convert`.

    Parameters
    ----------
    raw : _ondavex.SAMDataset
        The backend dataset to wrap (not copied). Reachable as :attr:`raw`.

    Examples
    --------
    >>> import numpy as np, ondavex
    >>> a = ondavex.Scan.from_array(np.ones((2, 3, 8)), 100.0, labels=[[0, 1, 1], [0, 0, 1]],
    ...                             label_names=["healthy", "void"])
    >>> b = ondavex.Scan.from_array(np.ones((4, 4, 6)), 100.0, labels=np.zeros((4, 4)))
    >>> ds = ondavex.Dataset.from_scans([a, b])
    >>> ds.X.shape, ds.n_cubes
    ((22, 8), 2)
    >>> ds.cube(1).shape
    (4, 4, 8)
    >>> ds.class_distribution()
    {'healthy': 19, 'void': 3}
    """

    __slots__ = ("_raw", "_meta")

    def __init__(self, raw: SAMDataset, meta: DatasetMeta | None = None) -> None:
        if not isinstance(raw, SAMDataset):
            raise TypeError(f"Dataset wraps an _ondavex.SAMDataset, not {type(raw).__name__}; "
                            "use Dataset.from_scans, Dataset.load or Dataset.convert")
        self._raw = raw
        self._meta = meta if meta is not None else DatasetMeta.unknown(len(raw.cube_shapes))

    # ---- construction, files ----

    @classmethod
    def from_scans(cls, scans: Sequence[Scan], pad_value: float = 0.0,
                   unsupervised: bool | None = None, *, allow_mixed_rates: bool = False,
                   resample_to: float | None = None, progress: Progress = None) -> Dataset:
        """Pool the A-scans of `scans` (copied; lazy scans are loaded).

        Parameters
        ----------
        scans : sequence of Scan
        pad_value : float, default 0.0
            Written after the samples of scans shorter than the longest.
        unsupervised : bool, optional
            True drops the labels; False requires every scan to be labelled;
            None keeps labels only when every scan has some.
        allow_mixed_rates : bool, default False
            Scans sampled at different rates are refused (their rows would
            share columns but not time bases) unless this is True; each
            cube's rate stays in :attr:`cubes`.
        resample_to : float, optional
            A common rate in MHz: scans at another rate are resampled to it
            (polyphase, Kaiser-windowed FIR, as ``scipy.signal.resample_poly``;
            the ratio of the rates must be one of integers up to 1000). Their
            scan lengths and starts scale with the rate; the resampled values
            are no longer integer counts, so ``save(storage="int8")`` refuses
            them.
        progress : bool or callable, optional
            Report the loading of lazy scans: True shows a tqdm bar on
            stderr, a callable is called with (A-scans pooled, A-scans in all).

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> fast = ondavex.Scan.from_array(np.ones((1, 2, 100)), 500.0)
        >>> slow = ondavex.Scan.from_array(np.ones((1, 2, 50)), 250.0)
        >>> ds = ondavex.Dataset.from_scans([fast, slow], resample_to=250.0)
        >>> ds.scanlens, ds.cubes["samplerate"].tolist()
        ([50, 50], [250.0, 250.0])
        """
        if isinstance(scans, Scan):
            raise TypeError("from_scans takes a sequence of scans; wrap a single one in a list")
        raws: list[SAMScan] = []
        for k, scan in enumerate(scans):
            if isinstance(scan, Scan):
                raws.append(scan.raw)
            else:
                raise TypeError(f"scans[{k}] is a {type(scan).__name__}, not an ondavex.Scan")
        if not raws:
            raise ValueError("a dataset needs at least one scan")
        _load_all(scans, progress)
        cubes = [cube_meta_of_scan(scan.raw, scan.path or None) for scan in scans]
        if resample_to is None:
            check_rates(cubes, allow_mixed_rates)
            return cls(SAMDataset(raws, float(pad_value), unsupervised), DatasetMeta(cubes))
        return cls._pooled_at(list(scans), cubes, float(resample_to), float(pad_value), unsupervised)

    @classmethod
    def _pooled_at(cls, scans: list[Scan], cubes: list[CubeMeta], rate: float, pad_value: float,
                   unsupervised: bool | None) -> Dataset:
        """Scans at other rates than `rate` are pooled as stand-ins of their
        resampled geometry, whose rows of X then receive the resampled signals."""
        from . import _resample

        if not rate > 0:
            raise ValueError(f"resample_to must be a positive rate in MHz, got {rate!r}")
        resampled: dict[int, npt.NDArray[np.float32]] = {}
        for k, scan in enumerate(scans):
            if cubes[k].samplerate != rate:
                up, down = _resample.factors(scan.samplerate, rate)
                scans[k], resampled[k], cubes[k] = _resample.placeholder(scan, rate, up, down)
        ds = cls(SAMDataset([scan.raw for scan in scans], pad_value, unsupervised), DatasetMeta(cubes))
        x = ds._raw.X
        for k, signals in resampled.items():
            start, end, _, _ = ds._cube_rows(k)
            x[start:end, :signals.shape[1]] = signals
        return ds

    @classmethod
    def load(cls, path: str | os.PathLike[str], lazy: bool = False) -> Dataset:
        """Read a ``.h5samd`` file into memory, or open it to read rows on demand.

        ``X`` is float32 whatever the file stores (int8 counts are converted
        on read). The per-cube provenance and the saved split come back;
        files written without them (by the backend alone, or by other tools)
        load with those unknown (None in :attr:`cubes`) and no split.

        With ``lazy=True`` labels, geometry, provenance, ``Z``, ``V`` and the
        split are read (they are small) and the signals stay in the file:
        :meth:`rows`, ``dataset[i]``, :meth:`cube`, the parts of
        :meth:`split` and :meth:`kfold`, :meth:`batches` and
        :meth:`to_torch` read the rows they need, block by block, and
        :meth:`preprocess` applies to each block as it is read. ``X``,
        :attr:`raw`, :meth:`save` and :meth:`to_memory` read the whole
        matrix. The file stays open; a file replaced or truncated since
        raises ``OSError`` naming it, never its new bytes.

        Raises what :func:`ondavex.open` raises, for a dataset: ``OSError``
        naming the file for anything wrong with its content, ``ValueError``
        for a name that does not end in ``.h5samd`` (a ``.h5sam`` name
        before the file is touched, pointing to :func:`ondavex.open`).
        """
        text = check_file(path, ".h5samd")
        if lazy:
            from ._lazy_dataset import LazyDataset, open_lazy

            parts, source = open_lazy(text)
            with reading(text):
                meta = _dataset_files.read_meta(text, parts)
            source.require_unchanged()  # the items above came from the file opened
            return LazyDataset(parts, meta, source)
        with reading(text):
            raw = private_dataset_class().load(text)
            meta = _dataset_files.read_meta(text, raw)
        return cls(raw, meta)

    def save(self, path: str | os.PathLike[str], storage: Storage = "float32",
             progress: Progress = None) -> None:
        """Write the dataset to a ``.h5samd`` file (replaced if it exists,
        and only once the new file is complete).

        The file keeps ``X``, labels, geometry, ``Z``, ``V``, each cube's
        provenance (sample rate, time origin, starts, header, source file)
        and the split; ``pad_value`` is not stored.

        Parameters
        ----------
        storage : {"float32", "int8"}
            ``"int8"`` stores ``X`` as the integer counts of the scans (a
            quarter of the bytes before compression, about half after it for
            typical echoes), read back as the same float32 values. Data
            that is no longer integer counts (after most preprocessing) is
            refused with ``ValueError``.
        progress : bool or callable, optional
            True shows a tqdm bar on stderr; a callable is called with (rows
            of ``X`` written, rows in all) after each block. Ctrl-C stops the
            write between blocks and leaves an existing file as it was.
        """
        check_progress(progress)
        text = _dataset_path(path)

        def write() -> None:
            try:
                _dataset_files.save(self._raw, text, storage, self._provenance())
            except RuntimeError as err:
                raise OSError(str(err)) from err

        observed(progress, "save", self._raw.num_samples, write)

    @staticmethod
    def convert(paths: Sequence[str | os.PathLike[str]], out: str | os.PathLike[str], pad_value: float = 0.0,
                unsupervised: bool | None = None, *, storage: Storage = "float32",
                allow_mixed_rates: bool = False, resample_to: float | None = None,
                progress: Progress = None) -> None:
        """Convert ``.h5sam`` files into one ``.h5samd`` file, one scan in
        memory at a time.

        `progress` True shows a tqdm bar on stderr; a callable is called with
        (A-scans written, A-scans in all) after each block. Ctrl-C stops the
        conversion between blocks and leaves an existing `out` as it was and
        no temporary file.

        Gives the file that ``Dataset.from_scans`` of the same scans followed
        by ``save`` would, without holding the dataset in memory. Read it
        with :meth:`load`. Paths are checked as :func:`ondavex.open` checks
        them before anything is written; an input that is not an HDF5 file
        raises ``OSError`` naming it. `storage`, `allow_mixed_rates` and
        `resample_to` are as for :meth:`save` and :meth:`from_scans` (int8
        storage needs an integer `pad_value`, and refuses resampled scans):
        each block of a scan at another rate is resampled as it is read.

        Examples
        --------
        >>> import os, tempfile
        >>> import numpy as np, ondavex
        >>> folder = tempfile.mkdtemp()
        >>> paths = [os.path.join(folder, f"part{k}.h5sam") for k in range(2)]
        >>> for k, path in enumerate(paths):
        ...     ondavex.Scan.from_array(np.full((2, 2, 8 + k), k), 100.0, labels=np.zeros((2, 2))).save(path)
        >>> out = os.path.join(folder, "parts.h5samd")
        >>> ondavex.Dataset.convert(paths, out, pad_value=-1.0)
        >>> ds = ondavex.Dataset.load(out)
        >>> ds.X.shape, ds.scanlens
        ((8, 9), [8, 9])
        >>> ds.X[0]
        array([ 0.,  0.,  0.,  0.,  0.,  0.,  0.,  0., -1.], dtype=float32)
        """
        if isinstance(paths, (str, os.PathLike)):
            raise TypeError("convert takes a sequence of paths; wrap a single one in a list")
        check_progress(progress)
        inputs = [check_readable(p) for p in paths]
        if not inputs:
            raise ValueError("convert needs at least one input file")
        for text in inputs:
            if not text.endswith(".h5sam"):
                raise ValueError(f"inputs must be .h5sam files: {text}")
            require_hdf5(text)
        target = _dataset_path(out)
        try:
            cubes = [_dataset_files.cube_meta_of_file(text) for text in inputs]
        except RuntimeError as err:
            raise OSError(str(err)) from err
        if resample_to is None:
            check_rates(cubes, allow_mixed_rates)
            record = _dataset_files.provenance(cubes, None, None, None)
        else:
            record = _dataset_files.resampled(cubes, float(resample_to), storage)

        def write() -> None:
            try:
                _dataset_files.convert(inputs, target, float(pad_value), unsupervised, storage, record)
            except RuntimeError as err:
                raise OSError(str(err)) from err

        observed(progress, "convert", sum(map(_ascans, cubes)), write)

    # ---- the wrapped object ----

    @property
    def raw(self) -> SAMDataset:
        """The backend ``_ondavex.SAMDataset`` (shared, not a copy)."""
        return self._raw

    def copy(self) -> Dataset:
        """An independent copy, split and derived matrices included."""
        return Dataset(self._raw.copy(), self._meta.copy())

    def __copy__(self) -> Dataset:
        return self.copy()

    def __deepcopy__(self, memo: dict[int, Any]) -> Dataset:
        return self.copy()

    def __reduce__(self) -> tuple[Any, ...]:
        raise TypeError("a Dataset does not pickle: save it with Dataset.save and load it in the other "
                        "process, or hand workers Dataset.to_torch(), which pickles")

    def __repr__(self) -> str:
        raw = self._raw
        kind = "unsupervised" if raw.labels is None else "labelled: " + ", ".join(
            f"{name} {n}" for name, n in raw.class_distribution().items())
        lines = [f"<ondavex.Dataset {raw.num_samples} A-scans x {self._width()} samples, float32, "
                 f"{len(raw.cube_shapes)} cubes>",
                 f"  cubes     " + ", ".join(f"{a} x {b}" for a, b in raw.cube_shapes),
                 f"  labels    {kind}",
                 f"  split     {raw.train_indices.size} train, {raw.test_indices.size} test"
                 + _split_note(self._meta.split)]
        rates = sorted({c.samplerate for c in self._meta.cubes if c.samplerate is not None})
        if rates:
            lines.append("  rates     " + ", ".join(f"{r:g}" for r in rates) + " MHz")
        return "\n".join(lines)

    def _width(self) -> int:
        return int(self._raw.maxlen)

    @property
    def lazy(self) -> bool:
        """Whether the signals stay in the file (``Dataset.load(path, lazy=True)``)."""
        return False

    def to_memory(self) -> Dataset:
        """The dataset with ``X`` in memory: this one, or for a lazy dataset
        a new :class:`Dataset` whose rows are read (and preprocessed) now,
        with the same labels, split, provenance, ``Z`` and ``V``."""
        return self

    # ---- views and geometry ----

    @property
    def X(self) -> npt.NDArray[np.float32]:  # noqa: N802 - the usual name of a design matrix
        """Signals, (A-scans, samples) float32 view; writes change the dataset."""
        return self._raw.X

    @property
    def Z(self) -> npt.NDArray[np.float32] | None:  # noqa: N802
        """Feature matrix set by the caller, or None."""
        return self._raw.Z

    @Z.setter
    def Z(self, value: npt.ArrayLike | None) -> None:  # noqa: N802
        self._raw.Z = None if value is None else _matrix(value, "Z")

    @property
    def V(self) -> npt.NDArray[np.float32] | None:  # noqa: N802
        """Extra per-sample vectors set by the caller, or None."""
        return self._raw.V

    @V.setter
    def V(self, value: npt.ArrayLike | None) -> None:  # noqa: N802
        self._raw.V = None if value is None else _matrix(value, "V")

    @property
    def labels(self) -> npt.NDArray[np.int8] | None:
        """Class value of each row as an int8 view, or None without labels."""
        samlabels = self._raw.labels
        return None if samlabels is None else samlabels.labels

    @property
    def label_names(self) -> list[str]:
        """Name of each label value (empty without labels)."""
        return [] if self._raw.labels is None else self._raw.dataset_label_names

    @property
    def unsupervised(self) -> bool:
        """Whether the dataset carries no labels."""
        return self._raw.unsupervised

    @property
    def pad_value(self) -> float:
        """Value after the samples of shorter scans."""
        return self._raw.pad_value

    @property
    def n_samples(self) -> int:
        """Rows of ``X``: A-scans over all cubes."""
        return self._raw.num_samples

    def __len__(self) -> int:
        return self._raw.num_samples

    @property
    def n_cubes(self) -> int:
        """Number of scans pooled."""
        return len(self._raw.cube_shapes)

    @property
    def cube_shapes(self) -> list[tuple[int, int]]:
        """(lines, columns) of each cube."""
        return self._raw.cube_shapes

    @property
    def cube_resolutions(self) -> list[float]:
        """Lateral step of each cube in um."""
        return self._raw.cube_resolutions

    @property
    def scanlens(self) -> list[int]:
        """Samples per A-scan of each cube before padding."""
        return self._raw.scanlens

    @property
    def cube_ids(self) -> npt.NDArray[np.int32]:
        """Cube of each row."""
        return self._raw.handler_ids

    @property
    def spatial(self) -> np.recarray:
        """Record per row: ``idx`` (cube), ``x`` and ``y`` (position in mm)."""
        return self._raw.spatial

    def _cube_rows(self, i: int) -> tuple[int, int, int, int]:
        shapes = self._raw.cube_shapes
        if not -len(shapes) <= i < len(shapes):
            raise IndexError(f"cube {i} is out of range for {len(shapes)} cubes")
        i %= len(shapes)
        start = sum(a * b for a, b in shapes[:i])
        nlines, cols = shapes[i]
        return start, start + nlines * cols, nlines, cols

    def rows(self, indices: npt.ArrayLike) -> npt.NDArray[np.float32]:
        """Signals of the rows `indices` (any order, repeats and negative
        indices allowed) as a new (len(indices), samples) float32 array,
        equal to ``X[indices]``; a lazy dataset reads only their chunks."""
        index = np.asarray(indices)
        if index.size and not np.issubdtype(index.dtype, np.integer):
            raise TypeError(f"row indices must be integers, not {index.dtype}")
        index = index.astype(np.int64).ravel()
        n = self.n_samples
        if index.size and (index.min() < -n or index.max() >= n):
            raise IndexError(f"row indices must lie in [-{n}, {n}) for {n} rows")
        return self._read_rows(np.where(index < 0, index + n, index))

    def _read_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        return self._raw.X[rows]

    def __getitem__(self, key: int | slice | npt.ArrayLike) -> npt.NDArray[np.float32]:
        """``X[key]`` for a row number, a slice or row indices (a lazy
        dataset reads only those rows)."""
        if isinstance(key, slice):
            return self._read_rows(np.arange(self.n_samples, dtype=np.int64)[key])
        if isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_)):
            row: npt.NDArray[np.float32] = self.rows(np.array([key], dtype=np.int64))[0]
            return row
        return self.rows(key)

    def __iter__(self) -> Iterator[npt.NDArray[np.float32]]:
        """The rows of ``X`` in order (a lazy dataset reads a block at a time)."""
        source = self._row_source()
        for block in source.blocks(np.arange(self.n_samples, dtype=np.int64)):
            yield from source.read_blocks([block])

    def cube(self, i: int) -> npt.NDArray[np.float32]:
        """Rows of cube `i` as a (lines, columns, samples) view of ``X``.

        Negative `i` counts from the end.
        """
        start, end, nlines, cols = self._cube_rows(i)
        x = self._raw.X
        return x[start:end].reshape(nlines, cols, x.shape[1])

    def cube_labels(self, i: int) -> npt.NDArray[np.int8]:
        """Labels of cube `i` as a (lines, columns) view."""
        labels = self.labels
        if labels is None:
            raise ValueError("this dataset has no labels")
        start, end, nlines, cols = self._cube_rows(i)
        return labels[start:end].reshape(nlines, cols)

    # ---- labels ----

    def class_distribution(self) -> dict[str, int]:
        """Rows per label name."""
        self._require_labels()
        return self._raw.class_distribution()

    def to_binary(self, positive: int | str) -> npt.NDArray[np.int8]:
        """1 for `positive` (value or name), 0 for other classes, -1 unlabeled.

        A name that names no class raises ``KeyError``, as in :meth:`relabel`.
        """
        self._require_labels()
        return self._raw.to_binary(self._known(positive))

    def _known(self, label: int | str) -> int | str:
        samlabels = self._raw.labels
        assert samlabels is not None
        return value_of(samlabels, label)

    def to_one_hot(self) -> npt.NDArray[np.float32]:
        """(rows, classes) float32; unlabeled rows are all zero."""
        self._require_labels()
        return self._raw.to_one_hot()

    def _require_labels(self) -> None:
        if self._raw.labels is None:
            raise ValueError("this dataset has no labels (it is unsupervised)")

    @overload
    def relabel(self, mapping: Mapping[int | str, int | str], inplace: Literal[False] = ...) -> Dataset: ...
    @overload
    def relabel(self, mapping: Mapping[int | str, int | str], inplace: Literal[True]) -> None: ...

    def relabel(self, mapping: Mapping[int | str, int | str], inplace: bool = False) -> Dataset | None:
        """Map label values or names to others, e.g. ``{"crack": "void"}``.

        A key that names no class raises ``KeyError``; a value that names
        no class renames the key's class.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((1, 3, 4)), 100.0, labels=[0, 1, 2],
        ...                                label_names=["healthy", "void", "crack"])
        >>> ds = ondavex.Dataset.from_scans([scan]).relabel({"crack": "void"})
        >>> ds.class_distribution()
        {'healthy': 1, 'void': 2}
        """
        self._require_labels()
        for key in mapping:
            self._known(key)
        target = self if inplace else self.copy()
        private_dataset(target._raw)._relabel(dict(mapping))
        return None if inplace else target

    # ---- preprocessing and splits ----

    @overload
    def preprocess(self, strategy: Strategy, *, inplace: Literal[False] = ..., **params: Any) -> Dataset: ...
    @overload
    def preprocess(self, strategy: Strategy, *, inplace: Literal[True], **params: Any) -> None: ...

    def preprocess(self, strategy: Strategy, *, inplace: bool = False, **params: Any) -> Dataset | None:
        """Apply one filter to every row of ``X``.

        Parameters
        ----------
        strategy : str
            ``"lp"`` (``cutoff``, ``fs`` in MHz), ``"bp"`` (``cutoff_low``,
            ``cutoff_high``, ``fs`` in MHz), ``"normalize"`` (``mode``: ``"minmax"``,
            ``"max"``, ``"zscore"``), ``"savgol"`` (``window_length``,
            ``polyorder``), ``"medfilt"`` (``kernel_size``), ``"detrend"``,
            ``"gate"`` (``start``, ``end`` samples; end 0: to the end),
            ``"envelope"``, ``"moving_average"`` (``window``).
        inplace : bool, default False
        **params
            The strategy's parameters; others raise ``TypeError``.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.arange(8.0).reshape(1, 1, 8), 100.0)
        >>> ds = ondavex.Dataset.from_scans([scan])
        >>> ds.preprocess("gate", start=2, end=6).X
        array([[2., 3., 4., 5.]], dtype=float32)
        >>> ds.preprocess("lp", cutoff=10.0)
        Traceback (most recent call last):
        ...
        TypeError: preprocess('lp') is missing fs
        """
        params = _strategy_params(strategy, params)
        target = self if inplace else self.copy()
        private_dataset(target.raw)._preprocess(strategy, **params)
        return None if inplace else target

    def split(self, test_size: float = 0.25, seed: int | np.random.Generator | None = None,
              stratify: bool = True, by: GroupBy | None = None) -> tuple[DatasetPart, DatasetPart]:
        """Draw a train/test split of the rows, store it and return both parts.

        Sets :attr:`train_indices`, :attr:`test_indices` and ``shuffled``;
        :meth:`save` keeps the split, its kind and its seed. The parts are
        views: the dataset's storage and sorted row indices, no copy of ``X``.

        Parameters
        ----------
        test_size : float or int, default 0.25
            Fraction of the rows in (0, 1) (rounded up) or their number. A
            grouped split moves whole groups, so it comes as close as the
            group sizes allow (each side gets at least one group).
        seed : int or numpy.random.Generator, optional
            The same int gives the same split. None draws one, recorded in
            the file so that the split can be told and drawn again.
        stratify : bool, default True
            Keep the class proportions in both parts (each label value, -1
            included, is a class). Ignored without labels. Every class needs
            at least two rows.
        by : {"cube", "file"}, optional
            Keep groups whole: no cube (or no source file) has rows on both
            sides, so neighbouring A-scans of one part cannot leak from train
            into test. With `stratify`, groups are chosen so that each side's
            class counts come close to its share.

        Returns
        -------
        train, test : DatasetPart

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((4, 5, 8)), 100.0,
        ...                                labels=np.repeat([0, 1], 10), label_names=["healthy", "void"])
        >>> ds = ondavex.Dataset.from_scans([scan])
        >>> train, test = ds.split(0.2, seed=0)
        >>> len(train), len(test), int((test.labels == 1).sum())
        (16, 4, 2)
        """
        n = self.n_samples
        n_test = _splits.test_count(test_size, n)
        seed_value, rng = _seeded(seed)
        if by is None:
            classes = self._classes(stratify)
            if classes is None:
                parts = _splits.random_parts(n, [n - n_test, n_test], rng)
            else:
                parts = _splits.stratified_parts(classes[0], classes[1], n_test, rng)
        else:
            parts = self._grouped(by, stratify, [1.0 - n_test / n, n_test / n], rng)
        train, test = np.flatnonzero(parts == 0), np.flatnonzero(parts == 1)
        self._raw.train_indices = train
        self._raw.test_indices = test
        self._raw.shuffled = True
        self._meta.split = SplitMeta(_split_kind(by, stratify and self._raw.labels is not None), seed_value, by)
        return DatasetPart(self, train, "train"), DatasetPart(self, test, "test")

    def kfold(self, k: int, seed: int | np.random.Generator | None = None, stratify: bool = True,
              by: GroupBy | None = None) -> list[tuple[DatasetPart, DatasetPart]]:
        """``k`` (train, test) pairs whose test parts cover every row once.

        The rows (or, with `by`, whole cubes or files) are dealt into `k`
        folds as :meth:`split` deals them into two; pair ``i`` tests on fold
        ``i`` and trains on the others. Nothing is stored: assign
        ``train_indices`` and ``test_indices`` from a pair to keep it.

        Raises ``ValueError`` for fewer than 2 folds, fewer rows or groups
        than folds, or (stratified) a class of a single row.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scans = [ondavex.Scan.from_array(np.ones((2, 2, 4)), 100.0, labels=np.zeros((2, 2)))
        ...          for _ in range(3)]
        >>> folds = ondavex.Dataset.from_scans(scans).kfold(3, seed=0, by="cube")
        >>> [sorted(set(test.cube_ids.tolist())) for train, test in folds]
        [[2], [0], [1]]
        """
        n = self.n_samples
        seed_value, rng = _seeded(seed)
        if by is None:
            k = _splits.check_folds(k, n, "rows")
            classes = self._classes(stratify)
            if classes is None:
                parts = _splits.random_folds(n, k, rng)
            else:
                parts = _splits.stratified_folds(classes[0], classes[1], k, rng)
        else:
            parts = self._grouped(by, stratify, None, rng, k)
        folds = []
        for i in range(k):
            test = np.flatnonzero(parts == i)
            train = np.flatnonzero(parts != i)
            folds.append((DatasetPart(self, train, f"fold {i} train"), DatasetPart(self, test, f"fold {i} test")))
        return folds

    def _classes(self, stratify: bool) -> tuple[npt.NDArray[np.int16], npt.NDArray[np.int64]] | None:
        """Class index of each row and class sizes, or None when not stratifying."""
        labels = self.labels
        if not stratify or labels is None:
            return None
        values, classes, counts = _splits.classes_of(labels)
        _splits.require_two_members(values, counts, self.label_names)
        return classes, counts

    def _grouped(self, by: str, stratify: bool, fractions: list[float] | None, rng: np.random.Generator,
                 k: int = 2) -> npt.NDArray[np.int16]:
        """Part of each row when whole groups go to a part (`fractions` for a
        split, `k` equal folds otherwise)."""
        group_of_cube = self._group_of_cube(by)
        n_groups = int(group_of_cube.max()) + 1 if group_of_cube.size else 0
        what = "cubes" if by == "cube" else "files"
        if fractions is None:
            k = _splits.check_folds(k, n_groups, what)
            fractions = [1.0 / k] * k
        elif n_groups < 2:
            raise ValueError(f"a split by {by} needs at least 2 {what}, got {n_groups}")
        cube_rows = np.array([a * b for a, b in self.cube_shapes], dtype=np.int64)
        if int(cube_rows.sum()) != self.n_samples:
            raise ValueError(f"the cube shapes cover {int(cube_rows.sum())} rows but X has {self.n_samples}: "
                             "the rows cannot be told apart by cube")
        labels = self.labels
        if stratify and labels is not None:
            values, by_cube = _splits.cube_class_counts(labels, cube_rows)
            _splits.require_two_members(values, by_cube.sum(axis=0), self.label_names)
        else:
            by_cube = cube_rows[:, None]
        counts = np.zeros((n_groups, by_cube.shape[1]), dtype=np.float64)
        np.add.at(counts, group_of_cube, by_cube)
        owner_of_group = _splits.grouped_parts(counts, fractions, rng)
        return _splits.rows_of_groups(owner_of_group, group_of_cube, cube_rows)

    def _group_of_cube(self, by: str) -> npt.NDArray[np.intp]:
        if by == "cube":
            return np.arange(self.n_cubes)
        if by == "file":
            # A cube of unknown origin is a group of its own.
            keys = [c.file if c.file is not None else ("cube", k) for k, c in enumerate(self._meta.cubes)]
            ids: dict[object, int] = {}
            return np.array([ids.setdefault(key, len(ids)) for key in keys], dtype=np.intp)
        raise ValueError(f"by must be 'cube', 'file' or None, got {by!r}")

    @property
    def train_indices(self) -> npt.NDArray[np.int64]:
        """Rows for training (a copy; assign to change)."""
        return self._raw.train_indices

    @train_indices.setter
    def train_indices(self, rows: npt.ArrayLike) -> None:
        self._raw.train_indices = self._rows(rows, "train_indices")
        self._meta.split = SplitMeta("manual")

    @property
    def test_indices(self) -> npt.NDArray[np.int64]:
        """Rows for testing (a copy; assign to change)."""
        return self._raw.test_indices

    @test_indices.setter
    def test_indices(self, rows: npt.ArrayLike) -> None:
        self._raw.test_indices = self._rows(rows, "test_indices")
        self._meta.split = SplitMeta("manual")

    @property
    def shuffled(self) -> bool:
        """Whether the stored split was drawn at random."""
        return self._raw.shuffled

    def _rows(self, rows: npt.ArrayLike, what: str) -> npt.NDArray[np.int64]:
        values = np.asarray(rows)
        if values.size and not np.issubdtype(values.dtype, np.integer):
            raise TypeError(f"{what} must be integers, not {values.dtype}")
        values = values.astype(np.int64).ravel()
        if values.size and (values.min() < 0 or values.max() >= self.n_samples):
            raise IndexError(f"{what} must lie in [0, {self.n_samples})")
        return values

    @property
    def split_info(self) -> dict[str, object]:
        """How the stored split was made: ``kind`` ("none", "manual",
        "random", "stratified", "grouped", "stratified-grouped"), ``seed``
        and ``by`` (None where unknown)."""
        split = self._meta.split
        return {"kind": split.kind, "seed": split.seed, "by": split.by}

    # ---- feeding a model ----

    def batches(self, batch_size: int, split: Subset = "train", shuffle: bool = True, seed: int | None = None,
                drop_last: bool = False) -> Iterator[Batch]:
        """Mini-batches ``(X, y)`` of NumPy arrays, for any framework.

        ``X`` is (rows, samples) float32, ``y`` the int64 labels (None
        without labels). Shuffling draws the order of blocks of consecutive
        rows (about 1 MiB each), then the order of the rows of every eight
        blocks, so reads stay sequential while batches mix cubes. Every row
        of the split comes once; the last batch may be short unless
        `drop_last`.

        Parameters
        ----------
        batch_size : int
        split : "train", "test", "all" or array of row indices
        shuffle : bool, default True
        seed : int, optional
            The same seed gives the same batches; None draws a new order.

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((2, 5, 8)), 100.0, labels=np.zeros((2, 5)))
        >>> ds = ondavex.Dataset.from_scans([scan])
        >>> [x.shape for x, y in ds.batches(4, split="all", seed=0)]
        [(4, 8), (4, 8), (2, 8)]
        """
        rows, name = self._subset(split)
        return self._batches_of_rows(rows, name, batch_size, shuffle, seed, drop_last)

    def _batches_of_rows(self, rows: npt.NDArray[np.int64], name: str, batch_size: int, shuffle: bool,
                         seed: int | None, drop_last: bool) -> Iterator[Batch]:
        size = check_batch_size(batch_size)
        _require_rows(rows, name)
        if shuffle:
            rows = np.sort(rows)
        seed = _fresh_seed() if seed is None else seed
        source = self._row_source()
        blocks = source.blocks(rows)
        order = block_order(len(blocks), shuffle, seed, 0)
        rng = np.random.default_rng([seed, 0, 0])
        return iterate(source, self.labels, blocks, order, size, shuffle, rng, drop_last)

    def to_torch(self, subset: Subset = "all", iterable: bool = False, batch_size: int = 256,
                 shuffle: bool = True, seed: int | None = None) -> TorchView | TorchBatches:
        """A PyTorch dataset over the rows, sharing ``X`` (no copy).

        By default a map-style ``torch.utils.data.Dataset`` whose items are
        ``(signal, label)``: a float32 tensor of shape (samples,) and a 0-d
        int64 tensor (``int(label)`` gives the value), so that a
        ``DataLoader`` batches the labels into one int64 tensor; without
        labels, the signal alone. With ``iterable=True``, an ``IterableDataset`` of whole
        shuffled batches as :meth:`batches` draws them (give the DataLoader
        ``batch_size=None``); it splits the blocks among DataLoader workers
        and works with fork and spawn. Needs PyTorch
        (``pip install 'ondavex[torch]'``).

        On a lazy dataset both read the file (each DataLoader worker opens
        it for itself). The map-style form reads the chunks that hold the
        rows a batch asks for, so a sampler that shuffles rows decodes about
        one chunk per row; ``iterable=True`` decodes each chunk once per
        epoch and shuffles whole chunks, the fast way to train from a file.

        Parameters
        ----------
        subset : "all", "train", "test" or array of row indices
        iterable, batch_size, shuffle, seed
            The batched form and its batches.
        """
        rows, name = self._subset(subset)
        return self._torch_of_rows(rows, name, iterable, batch_size, shuffle, seed)

    def _torch_of_rows(self, rows: npt.NDArray[np.int64] | None, name: str, iterable: bool, batch_size: int,
                       shuffle: bool, seed: int | None) -> TorchView | TorchBatches:
        from ._torch import TorchBatches, TorchView

        if not iterable:
            return TorchView(self._raw.X, self.labels, rows)
        size = check_batch_size(batch_size)
        rows = np.arange(self.n_samples, dtype=np.int64) if rows is None else rows
        _require_rows(rows, name)
        seed = _fresh_seed() if seed is None else seed
        return TorchBatches(self._row_source(), self.labels, np.sort(rows) if shuffle else rows, size,
                            shuffle, seed)

    def _row_source(self) -> RowSource:
        """Where batches read the rows."""
        return MemoryRows(self._raw.X)

    def _subset(self, subset: Subset) -> tuple[npt.NDArray[np.int64], str]:
        if isinstance(subset, str):
            if subset == "all":
                return np.arange(self.n_samples, dtype=np.int64), "all"
            if subset == "train":
                return self.train_indices, "train"
            if subset == "test":
                return self.test_indices, "test"
            raise ValueError(f"split must be 'all', 'train', 'test' or row indices, got {subset!r}")
        return self._rows(subset, "rows"), "given"

    # ---- cubes ----

    @property
    def cubes(self) -> pandas.DataFrame:
        """One row per cube: ``cube``, ``file``, ``lines``, ``cols``,
        ``samplerate`` (MHz), ``tzero`` (ns), ``resolution`` (um), ``rows``
        and the rows of each label name. Missing values are what the file
        did not say (a file written without provenance). Needs pandas."""
        import pandas

        shapes = self.cube_shapes
        resolutions = self.cube_resolutions
        table: dict[str, list[Any]] = {
            "cube": list(range(len(shapes))),
            "file": [c.file for c in self._meta.cubes],
            "lines": [a for a, _ in shapes],
            "cols": [b for _, b in shapes],
            "samplerate": [c.samplerate for c in self._meta.cubes],
            "tzero": [c.tzero for c in self._meta.cubes],
            "resolution": [resolutions[k] if k < len(resolutions) else None for k in range(len(shapes))],
            "rows": [a * b for a, b in shapes],
        }
        labels = self.labels
        if labels is not None:
            names = self.label_names
            values = sorted({int(v) for v in np.unique(labels)})
            for v in values:
                title = names[v] if 0 <= v < len(names) else ("unlabeled" if v == -1 else str(v))
                table[title if title not in table else f"label {title}"] = [
                    int((self.cube_labels(k) == v).sum()) if a * b else 0 for k, (a, b) in enumerate(shapes)]
        frame = pandas.DataFrame(table)
        return frame.astype({"samplerate": "Float64", "tzero": "Float64"})

    def _provenance(self) -> dict[str, Any]:
        split = self._meta.split
        return _dataset_files.provenance(self._meta.cubes, split, self._raw.train_indices, self._raw.test_indices)


def _strategy_params(strategy: str, params: dict[str, Any]) -> dict[str, Any]:
    """The parameters of a preprocessing step, checked, frequencies in MHz."""
    if strategy not in _STRATEGIES:
        raise ValueError(f"unknown strategy {strategy!r}; choose from {sorted(_STRATEGIES)}")
    allowed, required = _STRATEGIES[strategy]
    unexpected = sorted(set(params) - set(allowed))
    if unexpected:
        raise TypeError(f"preprocess({strategy!r}) takes {', '.join(allowed) or 'no parameters'}, "
                        f"not {', '.join(unexpected)}")
    missing = [name for name in required if name not in params]
    if missing:
        raise TypeError(f"preprocess({strategy!r}) is missing {', '.join(missing)}")
    if strategy in ("lp", "bp"):
        params = filter_frequencies(strategy, params)
    return dict(params)


def _matrix(value: npt.ArrayLike, what: str) -> npt.NDArray[np.float32]:
    array = np.ascontiguousarray(value, dtype=np.float32)
    if array.ndim != 2:
        raise ValueError(f"{what} must be 2-D (rows, features), got shape {array.shape}")
    return array


def _seeded(seed: int | np.random.Generator | None) -> tuple[int | None, np.random.Generator]:
    """The seed to record and the generator it gives. None draws a seed (so
    that it can be recorded); a Generator is used as is, its seed unknown."""
    if isinstance(seed, np.random.Generator):
        return None, seed
    if seed is None:
        seed = _fresh_seed()
    elif isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 1 << 63:
        raise ValueError(f"seed must be an int in [0, 2**63), a numpy Generator or None, got {seed!r}")
    return int(seed), np.random.default_rng(int(seed))


def _split_note(split: SplitMeta) -> str:
    if split.kind == "none":
        return ""
    by = f" by {split.by}" if split.by else ""
    seed = f", seed {split.seed}" if split.seed is not None else ""
    return f" ({split.kind}{by}{seed})"


def _fresh_seed() -> int:
    return int(np.random.default_rng().integers(0, 1 << 63))


def _split_kind(by: str | None, stratified: bool) -> str:
    if by is None:
        return "stratified" if stratified else "random"
    return "stratified-grouped" if stratified else "grouped"


def _require_rows(rows: npt.NDArray[np.int64], name: str) -> None:
    if rows.size == 0:
        raise ValueError(f"no batches from the {name!r} rows: the split gives it 0 rows "
                         "(draw one with Dataset.split, or ask for split='all')")


# ---- progress of the long calls ----

def _ascans(cube: CubeMeta) -> int:
    """A-scans of a cube read from a file (its header says)."""
    header = json.loads(cube.header or "{}")
    return int(header.get("nlines", 0)) * int(header.get("scanspline", 0))


def _load_all(scans: Sequence[Scan], progress: Progress) -> None:
    """Load the lazy scans of `scans` (pooling would load them anyway) with
    the progress counted over all their A-scans."""
    sizes = [scan.raw.shape[0] * scan.raw.shape[1] for scan in scans]
    with Reporter(progress, "load", sum(sizes)) as reporter:
        done = 0
        for scan, size in zip(scans, sizes):
            if reporter.active:
                scan.load(reporter.part(done, size))
            done += size
            reporter.advance(done)

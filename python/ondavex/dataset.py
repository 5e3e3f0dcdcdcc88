"""`Dataset`: the A-scans of many scans pooled into one float32 matrix for
learning."""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

from _ondavex import SAMDataset, SAMScan

from ._backend import private_dataset, private_dataset_class
from ._files import check_file, reading, require_hdf5
from ._labels import value_of
from ._paths import check_readable, check_writable
from ._units import filter_frequencies
from .scan import Scan

if TYPE_CHECKING:
    from ._torch import TorchView

__all__ = ["Dataset"]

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

    __slots__ = ("_raw",)

    def __init__(self, raw: SAMDataset) -> None:
        if not isinstance(raw, SAMDataset):
            raise TypeError(f"Dataset wraps an _ondavex.SAMDataset, not {type(raw).__name__}; "
                            "use Dataset.from_scans, Dataset.load or Dataset.convert")
        self._raw = raw

    # ---- construction, files ----

    @classmethod
    def from_scans(cls, scans: Sequence[Scan], pad_value: float = 0.0,
                   unsupervised: bool | None = None) -> Dataset:
        """Pool the A-scans of `scans` (copied; lazy scans are loaded).

        Parameters
        ----------
        scans : sequence of Scan
        pad_value : float, default 0.0
            Written after the samples of scans shorter than the longest.
        unsupervised : bool, optional
            True drops the labels; False requires every scan to be labelled;
            None keeps labels only when every scan has some.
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
        return cls(SAMDataset(raws, float(pad_value), unsupervised))

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Dataset:
        """Read a ``.h5samd`` file into memory.

        Raises what :func:`ondavex.open` raises, for a dataset: ``OSError``
        naming the file for anything wrong with its content, ``ValueError``
        for a name that does not end in ``.h5samd`` (a ``.h5sam`` name
        before the file is touched, pointing to :func:`ondavex.open`).
        """
        text = check_file(path, ".h5samd")
        with reading(text):
            return cls(private_dataset_class().load(text))

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the dataset to a ``.h5samd`` file (replaced if it exists).

        The file keeps ``X``, labels, geometry, ``Z`` and ``V``; the split and
        ``pad_value`` are not stored.
        """
        text = _dataset_path(path)
        try:
            private_dataset(self.raw).save(text)
        except RuntimeError as err:
            raise OSError(str(err)) from err

    @staticmethod
    def convert(paths: Sequence[str | os.PathLike[str]], out: str | os.PathLike[str], pad_value: float = 0.0,
                unsupervised: bool | None = None) -> None:
        """Convert ``.h5sam`` files into one ``.h5samd`` file, one scan in
        memory at a time.

        Gives the file that ``Dataset.from_scans`` of the same scans followed
        by ``save`` would, without holding the dataset in memory. Read it
        with :meth:`load`. Paths are checked as :func:`ondavex.open` checks
        them before anything is written; an input that is not an HDF5 file
        raises ``OSError`` naming it.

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
        inputs = [check_readable(p) for p in paths]
        if not inputs:
            raise ValueError("convert needs at least one input file")
        for text in inputs:
            if not text.endswith(".h5sam"):
                raise ValueError(f"inputs must be .h5sam files: {text}")
            require_hdf5(text)
        target = _dataset_path(out)
        try:
            private_dataset_class().convert_from_paths(inputs, target, float(pad_value), unsupervised)
        except RuntimeError as err:
            raise OSError(str(err)) from err

    # ---- the wrapped object ----

    @property
    def raw(self) -> SAMDataset:
        """The backend ``_ondavex.SAMDataset`` (shared, not a copy)."""
        return self._raw

    def copy(self) -> Dataset:
        """An independent copy, split and derived matrices included."""
        return Dataset(self._raw.copy())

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
        lines = [f"<ondavex.Dataset {raw.num_samples} A-scans x {raw.maxlen} samples, float32, "
                 f"{len(raw.cube_shapes)} cubes>",
                 f"  cubes     " + ", ".join(f"{a} x {b}" for a, b in raw.cube_shapes),
                 f"  labels    {kind}",
                 f"  split     {raw.train_indices.size} train, {raw.test_indices.size} test"
                 + (" (shuffled)" if raw.shuffled else "")]
        return "\n".join(lines)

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
        private_dataset(target.raw)._relabel(dict(mapping))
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
        target = self if inplace else self.copy()
        private_dataset(target.raw)._preprocess(strategy, **params)
        return None if inplace else target

    def split(self, test_size: float = 0.25, seed: int | np.random.Generator | None = None,
              stratify: bool = True) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """Draw a random train/test split of the rows and store it.

        Sets :attr:`train_indices`, :attr:`test_indices` and ``shuffled``.

        Parameters
        ----------
        test_size : float or int, default 0.25
            Fraction of the rows (rounded up) or their number.
        seed : int or numpy.random.Generator, optional
        stratify : bool, default True
            Keep the class proportions in both parts (each label value, -1
            included, is split on its own). Ignored without labels.

        Returns
        -------
        train, test : ndarray of int64

        Examples
        --------
        >>> import numpy as np, ondavex
        >>> scan = ondavex.Scan.from_array(np.ones((4, 5, 8)), 100.0,
        ...                                labels=np.repeat([0, 1], 10), label_names=["healthy", "void"])
        >>> ds = ondavex.Dataset.from_scans([scan])
        >>> train, test = ds.split(0.2, seed=0)
        >>> len(train), len(test), int((ds.labels[test] == 1).sum())
        (16, 4, 2)
        """
        n = self.n_samples
        n_test = _test_count(test_size, n)
        rng = np.random.default_rng(seed)
        labels = self.labels
        if stratify and labels is not None:
            test = _stratified_test_rows(labels, n_test, rng)
        else:
            test = rng.permutation(n)[:n_test]
        chosen = np.zeros(n, dtype=bool)
        chosen[test] = True
        train = rng.permutation(np.flatnonzero(~chosen)).astype(np.int64)
        test = rng.permutation(test).astype(np.int64)
        self._raw.train_indices = train
        self._raw.test_indices = test
        self._raw.shuffled = True
        return train, test

    @property
    def train_indices(self) -> npt.NDArray[np.int64]:
        """Rows for training (a copy; assign to change)."""
        return self._raw.train_indices

    @train_indices.setter
    def train_indices(self, rows: npt.ArrayLike) -> None:
        self._raw.train_indices = self._rows(rows, "train_indices")

    @property
    def test_indices(self) -> npt.NDArray[np.int64]:
        """Rows for testing (a copy; assign to change)."""
        return self._raw.test_indices

    @test_indices.setter
    def test_indices(self, rows: npt.ArrayLike) -> None:
        self._raw.test_indices = self._rows(rows, "test_indices")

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

    def to_torch(self, subset: Subset = "all") -> TorchView:
        """A ``torch.utils.data.Dataset`` over the rows, sharing ``X`` (no copy).

        Items are ``(signal, label)``: a float32 tensor of shape (samples,)
        and a 0-d int64 tensor (``int(label)`` gives the value), so that a
        ``DataLoader`` batches the labels into one int64 tensor; without
        labels, the signal alone. Needs PyTorch
        (``pip install 'ondavex[torch]'``).

        Parameters
        ----------
        subset : "all", "train", "test" or array of row indices
        """
        from ._torch import TorchView

        if isinstance(subset, str):
            if subset not in ("all", "train", "test"):
                raise ValueError(f"subset must be 'all', 'train', 'test' or row indices, got {subset!r}")
            rows = None if subset == "all" else (self.train_indices if subset == "train" else self.test_indices)
        else:
            rows = self._rows(subset, "subset")
        return TorchView(self._raw.X, self.labels, rows)


def _matrix(value: npt.ArrayLike, what: str) -> npt.NDArray[np.float32]:
    array = np.ascontiguousarray(value, dtype=np.float32)
    if array.ndim != 2:
        raise ValueError(f"{what} must be 2-D (rows, features), got shape {array.shape}")
    return array


def _test_count(test_size: float, n: int) -> int:
    if isinstance(test_size, (int, np.integer)) and not isinstance(test_size, bool):
        count = int(test_size)
    elif 0.0 < float(test_size) < 1.0:
        count = math.ceil(float(test_size) * n)
    else:
        raise ValueError(f"test_size must be a fraction in (0, 1) or a row count, got {test_size!r}")
    if not 0 < count < n:
        raise ValueError(f"test_size {test_size!r} leaves no rows for one side of {n} rows")
    return count


def _stratified_test_rows(labels: np.ndarray, n_test: int, rng: np.random.Generator) -> np.ndarray:
    """`n_test` rows drawn per class in proportion, remainders to the largest fractions."""
    values, counts = np.unique(labels, return_counts=True)
    quotas = counts * (n_test / labels.size)
    take = np.floor(quotas).astype(np.int64)
    order = np.argsort(-(quotas - take), kind="stable")
    take[order[: n_test - int(take.sum())]] += 1
    picked = [rng.permutation(np.flatnonzero(labels == v))[:k] for v, k in zip(values, take)]
    return np.concatenate(picked)

"""Datasets whose signals stay in their ``.h5samd`` file: labels, geometry,
provenance and the split are in memory, rows of ``X`` are read on demand
(through a native reader that keeps the file and its chunk index open),
and preprocessing runs on each block as it is read."""

from __future__ import annotations

import os
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from _ondavex import SAMDataset
from _ondavex import preprocessing as _native

from ._files import reading
from .dataset import Dataset

# (strategy, parameters) applied to every row read, in order.
Step = tuple[str, dict[str, Any]]

_CHANGED = "the file changed since it was opened"


class FileRows:
    """Rows of ``X`` of a ``.h5samd`` file, preprocessed by `steps`.

    Each process opens its own reader on first use (the object pickles as
    the path, the identity of the file it was opened on and the steps, never
    a handle), so it serves DataLoader workers started by fork or spawn. A
    file replaced or truncated since it was opened is an ``OSError`` naming
    it, whichever process notices.
    """

    __slots__ = ("path", "identity", "stored_shape", "chunk_rows", "steps", "n_columns", "_reader", "_pid",
                 "_cached")

    def __init__(self, path: str, reader: Any, steps: tuple[Step, ...] = ()) -> None:
        self.path = path
        self.identity = tuple(reader.identity)
        self.stored_shape = tuple(reader.shape)
        self.chunk_rows = int(reader.chunk_rows)
        self.steps = steps
        self._reader = reader
        self._pid = os.getpid()
        self._cached: tuple[int, npt.NDArray[np.float32]] | None = None
        # Checks the steps' parameters here, as the eager dataset would, and
        # learns the width they give (gate changes it).
        self.n_columns = int(self._preprocessed(np.zeros((1, self.stored_shape[1]), np.float32)).shape[1])

    def with_step(self, step: Step) -> FileRows:
        return FileRows(self.path, self._open(), self.steps + (step,))

    def __getstate__(self) -> dict[str, Any]:
        return {"path": self.path, "identity": self.identity, "stored_shape": self.stored_shape,
                "chunk_rows": self.chunk_rows, "steps": self.steps, "n_columns": self.n_columns}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._reader = None
        self._pid = -1
        self._cached = None

    @property
    def n_rows(self) -> int:
        return int(self.stored_shape[0])

    def _open(self) -> Any:
        """This process's reader, opened (and checked against the identity
        of the file first opened) if it has none."""
        if self._reader is None or self._pid != os.getpid():
            self._reader = None
            self.require_unchanged()  # a changed file may not even open
            reader = open_reader(self.path)
            if tuple(reader.identity) != self.identity:
                reader.close()
                raise OSError(f"{self.path}: {_CHANGED}")
            self._reader, self._pid, self._cached = reader, os.getpid(), None
        return self._reader

    def require_unchanged(self) -> None:
        """OSError when the file at the path is no longer the one opened."""
        try:
            status = os.stat(self.path)
        except OSError as err:
            raise OSError(f"{self.path}: {_CHANGED} ({err.strerror or err})") from err
        if (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns) != self.identity:
            raise OSError(f"{self.path}: {_CHANGED}")

    def _preprocessed(self, x: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        for strategy, params in self.steps:
            x = getattr(_native, strategy)(x, **params)
        return x

    def read(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        """Rows in the order given (repeats allowed) as a new float32 array."""
        rows = np.asarray(rows, dtype=np.int64)
        if rows.size == 0:
            return np.zeros((0, self.n_columns), np.float32)
        if rows.size == 1 or bool((np.diff(rows) > 0).all()):
            return self._preprocessed(self._read_sorted(rows))
        unique, inverse = np.unique(rows, return_inverse=True)
        return self._preprocessed(self._read_sorted(unique))[inverse]

    def read_blocks(self, blocks: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.float32]:
        """The rows of `blocks`, block after block: one read of them all, so
        that their chunks decode together."""
        if len(blocks) == 1:
            return self.read(blocks[0])
        return self.read(np.concatenate(blocks))

    def read_any_order(self, blocks: list[npt.NDArray[np.int64]], scratch: dict[str, Any]) -> tuple[
            npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The rows of `blocks` ascending (one pass over the file, no gather
        afterwards), and those rows; as given when some repeat. Read into
        the buffer kept in `scratch`: fresh pages cost more than decoding."""
        rows = blocks[0] if len(blocks) == 1 else np.concatenate(blocks)
        ordered = np.sort(rows)
        if ordered.size == 0 or not bool((np.diff(ordered) > 0).all()):
            return self.read(rows), rows
        buffer = scratch.get("window")
        if buffer is None or buffer.shape[0] < ordered.size:
            buffer = scratch["window"] = np.empty((ordered.size, self.stored_shape[1]), np.float32)
        out = buffer[:ordered.size]
        starts, stops = _runs(ordered)
        try:
            self._open().read_into(starts, stops, out)
        except RuntimeError as err:
            raise OSError(str(err)) from err
        return self._preprocessed(out), ordered

    def blocks(self, rows: npt.NDArray[np.int64]) -> list[npt.NDArray[np.int64]]:
        """`rows` cut where they enter another chunk of the file: each block
        decodes one chunk."""
        if rows.size == 0:
            return []
        cuts = np.flatnonzero(np.diff(rows // self.chunk_rows)) + 1
        return np.split(rows, cuts)

    def row(self, i: int) -> npt.NDArray[np.float32]:
        """One row, through a cache of the last chunk read: neighbours asked
        one by one (a map-style Dataset read in order) decode it once."""
        first = i - i % self.chunk_rows
        cached = self._cached
        if cached is None or cached[0] != first or self._pid != os.getpid():
            block = np.arange(first, min(first + self.chunk_rows, self.n_rows), dtype=np.int64)
            cached = (first, self.read(block))
            self._cached = cached
        row: npt.NDArray[np.float32] = cached[1][i - first]
        return row

    def read_all(self) -> npt.NDArray[np.float32]:
        return self.read(np.arange(self.n_rows, dtype=np.int64))

    def _read_sorted(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        reader = self._open()
        try:
            if int(rows[-1]) - int(rows[0]) + 1 == rows.size:  # one run
                return cast("npt.NDArray[np.float32]", reader.read([int(rows[0])], [int(rows[-1]) + 1]))
            return cast("npt.NDArray[np.float32]", reader.read_rows(np.ascontiguousarray(rows)))
        except RuntimeError as err:
            raise OSError(str(err)) from err

    def load(self, parts: SAMDataset) -> SAMDataset:
        """`parts` (this file's, as relabelled, split and given Z and V since)
        with every row of X read, before any preprocessing."""
        reader = self._open()
        try:
            return cast(SAMDataset, reader.load(parts))
        except RuntimeError as err:
            raise OSError(str(err)) from err


def _runs(rows: npt.NDArray[np.int64]) -> tuple[list[int], list[int]]:
    """Strictly ascending rows as runs of consecutive rows: starts, stops."""
    cuts = np.flatnonzero(np.diff(rows) != 1) + 1
    starts = np.concatenate([rows[:1], rows[cuts]])
    stops = np.concatenate([rows[cuts - 1] + 1, rows[-1:] + 1])
    return starts.tolist(), stops.tolist()


def open_reader(path: str) -> Any:
    from _ondavex import io

    with reading(path):
        return getattr(io, "_DatasetRowReader")(path)


def open_lazy(path: str) -> tuple[SAMDataset, FileRows]:
    """The file's parts (every item but the values of X) and its rows."""
    reader = open_reader(path)
    with reading(path):
        parts = reader.parts()
    return cast(SAMDataset, parts), FileRows(path, reader)


def in_memory(dataset: Dataset, source: FileRows) -> SAMDataset:
    """The backend dataset of a lazy `dataset`, its rows read and preprocessed."""
    from ._backend import private_dataset

    raw = source.load(dataset._raw)
    for strategy, params in source.steps:
        private_dataset(raw)._preprocess(strategy, **params)
    return raw


class LazyDataset(Dataset):
    """A :class:`Dataset` whose signals stay in their ``.h5samd`` file (made
    by ``Dataset.load(path, lazy=True)``): everything but ``X`` is in memory,
    rows are read on demand and preprocessed as they are read."""

    __slots__ = ("_source",)

    def __init__(self, parts: SAMDataset, meta: Any, source: FileRows) -> None:
        super().__init__(parts, meta)
        self._source = source

    @property
    def lazy(self) -> bool:
        return True

    @property
    def path(self) -> str:
        """The file the rows are read from."""
        return self._source.path

    def _width(self) -> int:
        return self._source.n_columns

    def __repr__(self) -> str:
        lines = super().__repr__().split("\n")
        steps = ", ".join(strategy for strategy, _ in self._source.steps)
        lines.insert(1, f"  file      {self.path} (rows read on demand{'; ' + steps + ' on read' if steps else ''})")
        return "\n".join(lines)

    def to_memory(self) -> Dataset:
        return Dataset(in_memory(self, self._source), self._meta.copy())

    @property
    def raw(self) -> SAMDataset:
        """The backend dataset in memory: every row is read (and
        preprocessed) at each access; see :meth:`to_memory`."""
        return in_memory(self, self._source)

    @property
    def X(self) -> npt.NDArray[np.float32]:  # noqa: N802
        """Every row read from the file (and preprocessed) into a new array
        at each access: writes do not reach the dataset. Read parts with
        :meth:`rows`, or keep the result of :meth:`to_memory`."""
        return self._source.read_all()

    def _read_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        return self._source.read(rows)

    def cube(self, i: int) -> npt.NDArray[np.float32]:
        """Rows of cube `i` read into a new (lines, columns, samples) array."""
        start, end, nlines, cols = self._cube_rows(i)
        return self._source.read(np.arange(start, end, dtype=np.int64)).reshape(nlines, cols, self._width())

    def copy(self) -> LazyDataset:
        """An independent copy of everything in memory, reading the same file."""
        return LazyDataset(self._raw.copy(), self._meta.copy(), self._source)

    def save(self, path: Any, storage: Any = "float32", progress: Any = None) -> None:
        """Write the dataset (read whole: see :meth:`to_memory`) to a ``.h5samd`` file."""
        self.to_memory().save(path, storage, progress)

    def preprocess(self, strategy: Any, *, inplace: bool = False, **params: Any) -> Any:
        """A lazy dataset whose rows are preprocessed as they are read (the
        file is not changed); equal to preprocessing the dataset in memory.
        Parameters as for :meth:`Dataset.preprocess`; they are checked now."""
        from .dataset import _strategy_params

        source = self._source.with_step((strategy, _strategy_params(strategy, params)))
        if inplace:
            self._source = source
            return None
        return LazyDataset(self._raw.copy(), self._meta.copy(), source)

    def _row_source(self) -> Any:
        return self._source

    def _torch_of_rows(self, rows: npt.NDArray[np.int64] | None, name: str, iterable: bool, batch_size: int,
                       shuffle: bool, seed: int | None) -> Any:
        if iterable:
            return super()._torch_of_rows(rows, name, iterable, batch_size, shuffle, seed)
        from ._torch import TorchRows

        return TorchRows(self._source, self.labels, rows)

"""Array-like access to the signals of a `.h5sam` file by blocks, for Dask
and xarray.

`FileBlocks` holds only the path and the shape, so it pickles into a task
graph; every read opens the file itself, in whatever process runs it, and
reads only the chunks under the requested block. `ViewBlocks` does the same
for a lazy derived scan (a crop, window, gate, downsample, gain, flip or
rotation of a file): each read is that part of the view, its per-A-scan
operations applied to just the rows read.
"""

from __future__ import annotations

import os
from dataclasses import replace
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _blocks
from ._backend import RegionReader, region_reader
from ._blocks import rectangle_runs, read_rows

if TYPE_CHECKING:
    import dask.array

# Bytes of signal per default Dask chunk (whole lines).
CHUNK_BYTES = 64 << 20


class FileBlocks:
    """The (lines, cols, samples) int8 cube of a `.h5sam` file, indexed by
    integers and slices without holding the file open between reads."""

    dtype = np.dtype(np.int8)
    ndim = 3

    def __init__(self, path: str, shape: tuple[int, int, int]) -> None:
        self.path = path
        self.shape = shape

    def __repr__(self) -> str:
        return f"FileBlocks({self.path!r}, shape={self.shape})"

    def __getitem__(self, key: Any) -> npt.NDArray[np.int8]:
        if not isinstance(key, tuple):
            key = (key,)
        if any(k is Ellipsis for k in key):
            at = next(i for i, k in enumerate(key) if k is Ellipsis)
            key = key[:at] + (slice(None),) * (self.ndim - len(key) + 1) + key[at + 1:]
        key = key + (slice(None),) * (self.ndim - len(key))
        if len(key) != self.ndim:
            raise IndexError(f"too many indices for a {self.ndim}-dimensional scan: {len(key)}")
        spans: list[tuple[int, int]] = []
        picks: list[Any] = []
        for k, size in zip(key, self.shape):
            if isinstance(k, slice):
                start, stop, step = k.indices(size)
                if step < 0:  # read forwards, then reverse
                    picks.append(slice(None, None, step))
                    first = start + (len(range(start, stop, step)) - 1) * step
                    start, stop = (first, start + 1) if first <= start else (0, 0)
                elif step > 1:
                    picks.append(slice(None, None, step))
                else:
                    picks.append(slice(None))
                spans.append((start, max(start, stop)))
            else:
                index = int(k)
                if not -size <= index < size:
                    raise IndexError(f"index {index} is out of bounds for an axis of size {size}")
                index %= size
                spans.append((index, index + 1))
                picks.append(0)
        picked: npt.NDArray[np.int8] = self._read(*spans)[tuple(picks)]
        return picked

    def _read(self, lines: tuple[int, int], cols: tuple[int, int],
              samples: tuple[int, int]) -> npt.NDArray[np.int8]:
        shape = (lines[1] - lines[0], cols[1] - cols[0], samples[1] - samples[0])
        if 0 in shape:
            return np.empty(shape, np.int8)
        reader = region_reader(self.path)
        try:
            data = self._read_from(reader, lines, cols, samples)
        finally:
            reader.close()
        return data.reshape(shape)

    def _read_from(self, reader: RegionReader, lines: tuple[int, int], cols: tuple[int, int],
                   samples: tuple[int, int]) -> npt.NDArray[np.int8]:
        starts, stops = rectangle_runs(lines, cols, self.shape[1])
        return read_rows(reader, starts, stops, samples)


class ViewBlocks(FileBlocks):
    """The (lines, cols, samples) int8 cube of a lazy derived scan, indexed
    as :class:`FileBlocks`. A gate's samples do not depend on whether its
    common start moves into the time origin, so no read needs the pass
    that decides it."""

    def __init__(self, source: _blocks.Source, view: _blocks.View, shape: tuple[int, int, int]) -> None:
        super().__init__(source.path, shape)
        self.source = source
        self.view = _blocks.values_view(view)

    def __repr__(self) -> str:
        return f"ViewBlocks({self.path!r}, shape={self.shape})"

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return _view_blocks, (_blocks.source_state(self.source), self.view, self.shape)

    def _read_from(self, reader: RegionReader, lines: tuple[int, int], cols: tuple[int, int],
                   samples: tuple[int, int]) -> npt.NDArray[np.int8]:
        window = None if samples == (0, self.shape[2]) else samples
        data: npt.NDArray[np.int8] = _blocks.samples_of(self.source, reader, self.view, lines, cols, window)
        return data


def _view_blocks(state: tuple[Any, ...], view: _blocks.View, shape: tuple[int, int, int]) -> ViewBlocks:
    return ViewBlocks(_blocks.source_from_state(state), view, shape)


def default_chunks(shape: tuple[int, int, int]) -> tuple[int, int, int]:
    """Whole lines grouped to about CHUNK_BYTES, all columns and samples."""
    nlines, cols, samples = shape
    per_line = max(1, cols * samples)
    return (max(1, min(nlines, CHUNK_BYTES // per_line)), cols, samples)


def file_array(path: str, shape: tuple[int, int, int], chunks: Any = None) -> dask.array.Array:
    """A Dask array over the signals of a file; each chunk reads its block."""
    import dask.array as da
    from dask.base import tokenize

    path = os.path.abspath(path)
    stat = os.stat(path)
    # The name changes with the file, so a rewritten file is not served
    # from an earlier graph's results.
    name = "ondavex-" + tokenize(path, stat.st_size, stat.st_mtime_ns, shape)
    chosen: Any = default_chunks(shape) if chunks is None else chunks  # dask's annotation names only "auto"
    array: dask.array.Array = da.from_array(  # type: ignore[no-untyped-call, unused-ignore]
        FileBlocks(path, shape), chunks=chosen,
        name=name, lock=False, asarray=False, fancy=False, meta=np.empty((0, 0, 0), np.int8))
    return array


def view_array(source: _blocks.Source, view: _blocks.View, shape: tuple[int, int, int],
               chunks: Any = None) -> dask.array.Array:
    """A Dask array over a lazy derived scan; each chunk reads its part."""
    import dask.array as da
    from dask.base import tokenize

    path = os.path.abspath(source.path)
    stat = os.stat(path)
    # Chunks read samples only: the labels stay out of the graph, which every worker receives.
    blocks = ViewBlocks(replace(source, path=path, labels=np.empty(0, np.int8), label_names=[]), view, shape)
    name = "ondavex-view-" + tokenize(path, stat.st_size, stat.st_mtime_ns, shape, repr(blocks.view),
                                      source.header.to_json())
    chosen: Any = default_chunks(shape) if chunks is None else chunks  # dask's annotation names only "auto"
    array: dask.array.Array = da.from_array(  # type: ignore[no-untyped-call, unused-ignore]
        blocks, chunks=chosen, name=name, lock=False, asarray=False, fancy=False,
        meta=np.empty((0, 0, 0), np.int8))
    return array


def memory_array(cube: npt.NDArray[np.int8], chunks: Any = None) -> dask.array.Array:
    import dask.array as da

    shape = (int(cube.shape[0]), int(cube.shape[1]), int(cube.shape[2]))
    chosen: Any = default_chunks(shape) if chunks is None else chunks  # dask's annotation names only "auto"
    array: dask.array.Array = da.from_array(  # type: ignore[no-untyped-call, unused-ignore]
        cube, chunks=chosen)
    return array

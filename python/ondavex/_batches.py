"""Mini-batches of dataset rows, read block by block.

Rows are read through a `RowSource`: the whole matrix in memory, or the
file itself for lazy datasets (`_lazy_dataset.FileRows`). Shuffling works on
blocks of consecutive rows, as the source cuts them (the order of blocks is
drawn, then the rows of a window of blocks), so a source that reads from
disk reads each block in one sequential run, and a window in one call.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Protocol

import numpy as np
import numpy.typing as npt

# Rows per block when the caller does not say: about 1 MiB of float32
# signals, the chunk size of the file layout.
_BLOCK_BYTES = 1 << 20
# Blocks mixed together before their rows are shuffled.
_WINDOW_BLOCKS = 8

Batch = tuple[npt.NDArray[np.float32], "npt.NDArray[np.int64] | None"]


class RowSource(Protocol):
    """Where batches read their rows from."""

    @property
    def n_columns(self) -> int: ...

    def blocks(self, rows: npt.NDArray[np.int64]) -> list[npt.NDArray[np.int64]]:
        """`rows` cut into blocks of consecutive rows, each cheap to read at once."""
        ...

    def read_blocks(self, blocks: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.float32]:
        """Signals of the rows of `blocks`, block after block, as a new array."""
        ...


class MemoryRows:
    """Rows of a matrix already in memory."""

    __slots__ = ("x",)

    def __init__(self, x: npt.NDArray[np.float32]) -> None:
        self.x = x

    @property
    def n_columns(self) -> int:
        return int(self.x.shape[1])

    def blocks(self, rows: npt.NDArray[np.int64]) -> list[npt.NDArray[np.int64]]:
        return blocks_of(rows, block_rows(self.n_columns))

    def read_blocks(self, blocks: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.float32]:
        xs = [self.read(rows) for rows in blocks]
        return xs[0] if len(xs) == 1 else np.concatenate(xs)

    def read(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        if rows.size and int(rows[-1]) - int(rows[0]) + 1 == rows.size:
            return self.x[int(rows[0]):int(rows[-1]) + 1].copy()  # a run: one sequential copy
        return self.x[rows]


def block_rows(n_columns: int) -> int:
    return max(1, _BLOCK_BYTES // max(1, 4 * n_columns))


def check_batch_size(batch_size: object) -> int:
    if isinstance(batch_size, (bool, np.bool_)) or not isinstance(batch_size, (int, np.integer)):
        raise TypeError(f"batch_size must be an int, got {batch_size!r}")
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, got {batch_size}")
    return int(batch_size)


def blocks_of(rows: npt.NDArray[np.int64], per_block: int) -> list[npt.NDArray[np.int64]]:
    """`rows` (sorted) cut into consecutive blocks of `per_block` rows."""
    return [rows[i:i + per_block] for i in range(0, rows.size, per_block)]


def block_order(n_blocks: int, shuffle: bool, seed: int | None, epoch: int) -> npt.NDArray[np.intp]:
    if not shuffle:
        return np.arange(n_blocks)
    return np.random.default_rng([seed if seed is not None else 0, epoch]).permutation(n_blocks)


def iterate(source: RowSource, labels: npt.NDArray[np.int8] | None, blocks: list[npt.NDArray[np.int64]],
            order: npt.ArrayLike, batch_size: int, shuffle: bool, rng: np.random.Generator,
            drop_last: bool) -> Iterator[Batch]:
    """Batches over the blocks taken in `order`, a window of blocks at a time."""
    order = np.asarray(order)
    pending_x: list[npt.NDArray[np.float32]] = []
    pending_rows: list[npt.NDArray[np.int64]] = []
    held = 0
    for w in range(0, order.size, _WINDOW_BLOCKS if shuffle else 1):
        chosen = order[w:w + (_WINDOW_BLOCKS if shuffle else 1)]
        rows = [blocks[b] for b in chosen]
        x = source.read_blocks(rows)
        r = rows[0] if len(rows) == 1 else np.concatenate(rows)
        if shuffle:
            mix = rng.permutation(r.size)
            x, r = x[mix], r[mix]
        pending_x.append(x)
        pending_rows.append(r)
        held += r.size
        if held < batch_size:
            continue
        x = pending_x[0] if len(pending_x) == 1 else np.concatenate(pending_x)
        r = pending_rows[0] if len(pending_rows) == 1 else np.concatenate(pending_rows)
        full = (r.size // batch_size) * batch_size
        for i in range(0, full, batch_size):
            yield _batch(x[i:i + batch_size], r[i:i + batch_size], labels)
        pending_x, pending_rows, held = [x[full:]], [r[full:]], r.size - full
    if held and not drop_last:
        x = np.concatenate(pending_x)
        r = np.concatenate(pending_rows)
        yield _batch(x, r, labels)


def _batch(x: npt.NDArray[np.float32], rows: npt.NDArray[np.int64],
           labels: npt.NDArray[np.int8] | None) -> Batch:
    return x, (None if labels is None else labels[rows].astype(np.int64))

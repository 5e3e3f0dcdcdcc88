"""Mini-batches of dataset rows, read block by block.

Rows are read through a `RowSource`: the whole matrix in memory, or the
file itself for lazy datasets (`_lazy_dataset.FileRows`). Shuffling works on
blocks of consecutive rows, as the source cuts them (the order of blocks is
drawn, then the rows of a window of blocks), so a source that reads from
disk reads each block in one sequential run, and a window in one call.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, Protocol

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

    def read_any_order(self, blocks: list[npt.NDArray[np.int64]], scratch: dict[str, Any]) -> tuple[
            npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """Signals of the rows of `blocks` in the order cheapest to read, and
        those rows. The signals may live in a buffer kept in `scratch` (one
        per iteration) and are overwritten by the next call with it."""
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

    def read_any_order(self, blocks: list[npt.NDArray[np.int64]], scratch: dict[str, Any]) -> tuple[
            npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        return self.read_blocks(blocks), blocks[0] if len(blocks) == 1 else np.concatenate(blocks)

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
    """Batches over the blocks taken in `order`, a window of blocks at a time.

    Each batch gathers its own rows of the window (a copy that stays in
    cache); rows left over from a window open the next one's first batch.
    """
    order = np.asarray(order)
    step = _WINDOW_BLOCKS if shuffle else 1
    held_x: npt.NDArray[np.float32] | None = None
    held_r: npt.NDArray[np.int64] | None = None
    scratch: dict[str, Any] = {}  # each batch and leftover is a copy: the window's buffer serves again
    for w in range(0, order.size, step):
        chosen = [blocks[b] for b in order[w:w + step]]
        if shuffle:  # the rows are mixed anyway: read them as is cheapest
            x, r = source.read_any_order(chosen, scratch)
            mix: npt.NDArray[np.intp] | None = rng.permutation(r.size)
        else:
            x = source.read_blocks(chosen)
            r, mix = (chosen[0] if len(chosen) == 1 else np.concatenate(chosen)), None

        def take(a: int, b: int) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
            return (x[a:b], r[a:b]) if mix is None else (x[mix[a:b]], r[mix[a:b]])

        start = 0
        if held_x is not None and held_r is not None:
            more_x, more_r = take(0, min(batch_size - held_r.size, r.size))
            held_x, held_r = np.concatenate([held_x, more_x]), np.concatenate([held_r, more_r])
            start = more_r.size
            if held_r.size < batch_size:
                continue
            yield _batch(held_x, held_r, labels)
            held_x = held_r = None
        end = start + (r.size - start) // batch_size * batch_size
        for i in range(start, end, batch_size):
            yield _batch(*take(i, i + batch_size), labels)
        if end < r.size:
            held_x, held_r = take(end, r.size)
        del x, r, mix, take  # the window goes (or returns to the scratch) before the next one
    if held_x is not None and held_r is not None and not drop_last:
        yield _batch(held_x, held_r, labels)


def _batch(x: npt.NDArray[np.float32], rows: npt.NDArray[np.int64],
           labels: npt.NDArray[np.int8] | None) -> Batch:
    return x, (None if labels is None else labels[rows].astype(np.int64))

# pyright: reportMissingImports=false
"""The PyTorch view of a dataset; imported only by Dataset.to_torch."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np

from ._batches import RowSource, block_order, iterate

try:
    import torch
    from torch.utils.data import Dataset as _TorchDataset
    from torch.utils.data import IterableDataset as _TorchIterable
except ImportError as err:
    raise ImportError("Dataset.to_torch needs PyTorch: pip install 'ondavex[torch]'") from err


# Without torch installed the base is Any (misc); with it, the ignore is unused.
class TorchView(_TorchDataset[Any]):  # type: ignore[misc, unused-ignore]
    """Rows of a pooled signal matrix as a ``torch.utils.data.Dataset``.

    The tensor shares memory with the dataset's ``X``; items are
    ``(signal, label)``, a float32 tensor and a 0-d int64 tensor, or,
    without labels, the signal alone.
    """

    def __init__(self, x: np.ndarray, labels: np.ndarray | None, rows: np.ndarray | None) -> None:
        self.x = torch.from_numpy(x)  # no copy: the array keeps the dataset alive
        self.labels = None if labels is None else torch.from_numpy(labels.astype(np.int64))
        self.rows = rows

    def __len__(self) -> int:
        return int(self.x.shape[0] if self.rows is None else self.rows.size)

    def __getitem__(self, i: int) -> object:
        row = i if self.rows is None else int(self.rows[i])
        if self.labels is None:
            return self.x[row]
        return self.x[row], self.labels[row]


class TorchRows(_TorchDataset[Any]):  # type: ignore[misc, unused-ignore]
    """Rows of a lazy dataset's file as a map-style ``torch.utils.data.Dataset``.

    Items are those of :class:`TorchView`. A DataLoader fetches a batch of
    items with one read (``__getitems__``); single items come through a
    cache of the last chunk read. The object pickles as the file's path
    (no open file): each DataLoader worker, forked or spawned, opens the
    file for itself.
    """

    def __init__(self, source: Any, labels: np.ndarray | None, rows: np.ndarray | None) -> None:
        self.source = source
        self.labels = None if labels is None else labels.astype(np.int64)
        self.rows = rows

    def __len__(self) -> int:
        return int(self.source.n_rows if self.rows is None else self.rows.size)

    def _row(self, i: int) -> int:
        return int(i) if self.rows is None else int(self.rows[i])

    def __getitem__(self, i: int) -> object:
        row = self._row(i)
        x = torch.from_numpy(self.source.row(row).copy())
        if self.labels is None:
            return x
        return x, torch.tensor(self.labels[row])

    def __getitems__(self, indices: list[int]) -> list[object]:
        rows = np.array([self._row(i) for i in indices], dtype=np.int64)
        x = torch.from_numpy(self.source.read(rows))
        if self.labels is None:
            return list(x)
        y = torch.from_numpy(self.labels[rows])
        return list(zip(x, y))


class TorchBatches(_TorchIterable[Any]):  # type: ignore[misc, unused-ignore]
    """Shuffled mini-batches of a part of a dataset as a
    ``torch.utils.data.IterableDataset``: use it with ``batch_size=None``.

    Blocks of consecutive rows are dealt to the DataLoader workers in turn
    (worker w takes blocks w, w + n, ...), so every row comes once per epoch
    whatever the number of workers. The object holds plain arrays (no open
    file, no backend object): it pickles for spawned workers and is shared
    copy-on-write by forked ones; a lazy dataset's source pickles as its
    file's path, and each worker opens the file for itself. Call :meth:`set_epoch` before each epoch to
    draw a new order.
    """

    def __init__(self, source: RowSource, labels: np.ndarray | None, rows: np.ndarray, batch_size: int,
                 shuffle: bool, seed: int | None) -> None:
        self.source = source
        self.labels = labels
        self.rows = rows
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed = seed
        self.epoch = 0

    def set_epoch(self, epoch: int) -> None:
        self.epoch = int(epoch)

    def __len__(self) -> int:
        return -(-int(self.rows.size) // self.batch_size)

    def __iter__(self) -> Iterator[object]:
        blocks = self.source.blocks(self.rows)
        order = block_order(len(blocks), self.shuffle, self.seed, self.epoch)
        info = torch.utils.data.get_worker_info()
        worker = 0 if info is None else info.id
        if info is not None:
            order = order[info.id::info.num_workers]
        rng = np.random.default_rng([self.seed if self.seed is not None else 0, self.epoch, worker + 1])
        for x, y in iterate(self.source, self.labels, blocks, order, self.batch_size, self.shuffle, rng, False):
            if y is None:
                yield torch.from_numpy(x)
            else:
                yield torch.from_numpy(x), torch.from_numpy(y)

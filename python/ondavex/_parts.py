"""One side of a split: rows of a dataset, read from the dataset's storage."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ._batches import Batch

if TYPE_CHECKING:
    from ._torch import TorchBatches, TorchView
    from .dataset import Dataset


class DatasetPart:
    """Rows of a :class:`Dataset` chosen by a split: the dataset's storage
    and the row indices, nothing copied.

    ``indices`` are sorted, so reading a part goes through the storage in
    order. ``X`` gathers the rows into a new array; :meth:`batches` and
    :meth:`to_torch` read them a block at a time.
    """

    __slots__ = ("_dataset", "_rows", "_name")

    def __init__(self, dataset: Dataset, rows: npt.NDArray[np.int64], name: str) -> None:
        rows.flags.writeable = False
        self._dataset = dataset
        self._rows = rows
        self._name = name

    @property
    def dataset(self) -> Dataset:
        """The dataset this part belongs to."""
        return self._dataset

    @property
    def indices(self) -> npt.NDArray[np.int64]:
        """Rows of the dataset, ascending (read only)."""
        return self._rows

    @property
    def name(self) -> str:
        return self._name

    def __len__(self) -> int:
        return int(self._rows.size)

    def __repr__(self) -> str:
        return f"<ondavex.DatasetPart {self._name}: {self._rows.size} of {len(self._dataset)} rows>"

    @property
    def X(self) -> npt.NDArray[np.float32]:  # noqa: N802
        """The part's signals gathered into a new (rows, samples) array (a
        lazy dataset reads only the part's rows)."""
        return self._dataset.rows(self._rows)

    @property
    def labels(self) -> npt.NDArray[np.int8] | None:
        """Label of each row of the part (a new array), or None."""
        labels = self._dataset.labels
        return None if labels is None else labels[self._rows]

    @property
    def cube_ids(self) -> npt.NDArray[np.int32]:
        """Cube of each row of the part."""
        return self._dataset.cube_ids[self._rows]

    def batches(self, batch_size: int, shuffle: bool = True, seed: int | None = None,
                drop_last: bool = False) -> Iterator[Batch]:
        """Mini-batches of this part; see :meth:`Dataset.batches`."""
        return self._dataset._batches_of_rows(self._rows, self._name, batch_size, shuffle, seed, drop_last)

    def to_torch(self, iterable: bool = False, batch_size: int = 256, shuffle: bool = True,
                 seed: int | None = None) -> TorchView | TorchBatches:
        """A PyTorch dataset over this part; see :meth:`Dataset.to_torch`."""
        return self._dataset._torch_of_rows(self._rows, self._name, iterable, batch_size, shuffle, seed)

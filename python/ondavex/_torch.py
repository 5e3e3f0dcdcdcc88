# pyright: reportMissingImports=false
"""The PyTorch view of a dataset; imported only by Dataset.to_torch."""

from __future__ import annotations

from typing import Any

import numpy as np

try:
    import torch
    from torch.utils.data import Dataset as _TorchDataset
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

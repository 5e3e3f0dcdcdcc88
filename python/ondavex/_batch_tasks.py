"""The work one Dask task does for one file (or one shard). Never raises for a bad file."""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd

import _ondavex

from ._batch_features import FeatureParams, empty_features, scan_features
from ._batch_report import FileError, Outcome
from ._batch_shards import LabelSummary, label_summary, relabel_shard


def _open(path: str, lazy: bool) -> Any:
    from . import open as open_scan

    return open_scan(path, lazy=lazy)


def apply(path: str, fn: Callable[[Any], Any], lazy: bool) -> Any:
    """``fn(scan)`` for one file, or the FileError that stopped it."""
    try:
        with _open(path, lazy) as scan:
            return fn(scan)
    except Exception as exc:
        return FileError.from_exception(path, exc)


def feature_part(path: str, params: FeatureParams) -> tuple[pd.DataFrame, Outcome]:
    """The feature rows of one file (no rows when it fails) and its outcome."""
    try:
        with _open(path, lazy=True) as scan:
            frame = scan_features(scan.raw, path, params)
    except Exception as exc:
        return empty_features(), Outcome(path, error=FileError.from_exception(path, exc))
    return frame, Outcome(path, signals=len(frame))


def cscan_file(
    path: str,
    stem: str,
    mode: str,
    window: tuple[float, float] | None,
    gate: tuple[float, int] | tuple[float, int, int] | None,
) -> Outcome:
    """Write ``stem.npy`` (the C-scan values) and ``stem.png`` (a picture of them) for one file."""
    from matplotlib.image import imsave

    try:
        with _open(path, lazy=True) as scan:
            if gate is not None:
                scan = scan.gate(*gate)
            image = scan.cscan(mode=mode, window=window)
            signals = len(scan.raw)
        npy, png = stem + ".npy", stem + ".png"
        np.save(npy, image)
        imsave(png, np.asarray(image, dtype=np.float32), cmap="gray")
    except Exception as exc:
        return Outcome(path, error=FileError.from_exception(path, exc))
    return Outcome(path, signals=signals, outputs=(npy, png))


def summarize(path: str) -> LabelSummary | FileError:
    """The labels of one file for the shard planning, or why it cannot be read."""
    try:
        return label_summary(path)
    except Exception as exc:
        return FileError.from_exception(path, exc)


def convert_shard(
    files: Sequence[str], out: str, names: Sequence[str], pad_value: float, unsupervised: bool
) -> tuple[int, int] | FileError:
    """Convert ``files`` into the shard ``out`` with the merged label ``names``.

    Returns the shard's (rows, width); a shard appears only once complete.
    """
    folder, base = os.path.split(out)
    partial = os.path.join(folder, "." + base.removesuffix(".h5samd") + ".partial.h5samd")
    try:
        convert = getattr(_ondavex.io, "convert_h5sam_to_h5samd", None)
        if convert is None:
            raise NotImplementedError("this build of _ondavex has no streaming converter")
        convert(list(files), partial, pad_value, unsupervised)
        relabel_shard(partial, names)
        shape = _matrix_shape(partial)
        os.replace(partial, out)
        return shape
    except Exception as exc:
        return FileError.from_exception(out, exc)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def _matrix_shape(path: str) -> tuple[int, int]:
    import h5py

    with h5py.File(path, "r") as f:
        matrix: Any = f["X"]
        rows, width = matrix.shape
    return int(rows), int(width)

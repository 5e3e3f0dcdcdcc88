"""The provenance items of ``.h5samd`` files: built from a dataset's metadata
for the backend's writers, and read back into it."""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from _ondavex import SAMDataset, SAMScan

from ._backend import dataset_file_extras
from ._dataset_meta import SPLIT_KINDS, CubeMeta, DatasetMeta, SplitMeta, cube_meta_of_scan

_STORAGES = ("float32", "int8")


def _check_storage(storage: object) -> str:
    if storage not in _STORAGES:
        raise ValueError(f"storage must be 'float32' or 'int8', got {storage!r}")
    return str(storage)


def provenance(cubes: Sequence[CubeMeta], split: SplitMeta | None, train: npt.NDArray[np.int64] | None,
               test: npt.NDArray[np.int64] | None) -> dict[str, Any]:
    starts = [c.starts for c in cubes if c.starts is not None]
    record: dict[str, Any] = {
        "samplerates": np.array([math.nan if c.samplerate is None else c.samplerate for c in cubes], np.float64),
        "tzeros": np.array([math.nan if c.tzero is None else c.tzero for c in cubes], np.float64),
        "headers": [c.header or "" for c in cubes],
        "sources": [c.file or "" for c in cubes],
        "start_counts": np.array([-1 if c.starts is None else c.starts.size for c in cubes], np.int64),
        "starts": np.concatenate(starts).astype(np.int32) if starts else np.zeros(0, np.int32),
        "split": None,
    }
    if split is not None and split.kind != "none":
        record["split"] = {"kind": split.kind, "by": split.by or "", "seed": split.seed,
                           "train": np.ascontiguousarray(train, np.int64),
                           "test": np.ascontiguousarray(test, np.int64)}
    return record


def save(raw: SAMDataset, path: str, storage: str, record: dict[str, Any]) -> None:
    storage = _check_storage(storage)
    try:
        dataset_file_extras()._save_h5samd(raw, path, storage, record)
    except ValueError as err:
        raise ValueError(f"cannot save {path} with storage={storage!r}: {err}") from None


def convert(inputs: list[str], target: str, pad_value: float, unsupervised: bool | None, storage: str,
            record: dict[str, Any]) -> None:
    storage = _check_storage(storage)
    dataset_file_extras()._convert_h5sam_to_h5samd(inputs, target, pad_value, unsupervised, storage, record)


def resampled(cubes: list[CubeMeta], rate: float, storage: str) -> dict[str, Any]:
    """The provenance of `cubes` converted at `rate` MHz, with the (up, down)
    factors the converter resamples each input by."""
    from . import _resample

    if not rate > 0:
        raise ValueError(f"resample_to must be a positive rate in MHz, got {rate!r}")
    factors = []
    for k, cube in enumerate(cubes):
        up, down = (1, 1) if cube.samplerate == rate else _resample.factors(
            rate if cube.samplerate is None else cube.samplerate, rate)
        if (up, down) != (1, 1):
            if storage == "int8":
                raise ValueError(f"storage='int8' cannot hold {cube.file} resampled to {rate:g} MHz: resampled "
                                 "values are no longer integer counts; use storage='float32'")
            cubes[k] = _resample.resampled_meta(cube, rate, up, down, int(json.loads(cube.header or "{}")["scanlen"]))
        factors.append((up, down))
    record = provenance(cubes, None, None, None)
    record["resample"] = factors
    return record


def cube_meta_of_file(path: str) -> CubeMeta:
    """Header and starts of a ``.h5sam`` file, its signals left on disk."""
    return cube_meta_of_scan(SAMScan(path, mmap=True), path)


def read_meta(path: str, raw: SAMDataset) -> DatasetMeta:
    """The provenance of the file at `path` (read into `raw`); restores the
    saved split into `raw`. Unknown where the file does not say."""
    found = dataset_file_extras()._read_h5samd_extras(path)
    cubes = []
    offset = 0
    all_starts = found["starts"]
    for k in range(len(raw.cube_shapes)):
        rate, tzero, count = found["samplerates"][k], found["tzeros"][k], int(found["start_counts"][k])
        starts = None
        if count >= 0:
            starts = all_starts[offset:offset + count].copy()
            offset += count
        cubes.append(CubeMeta(file=found["sources"][k] or None,
                              samplerate=None if math.isnan(rate) else float(rate),
                              tzero=None if math.isnan(tzero) else float(tzero),
                              header=found["headers"][k] or None, starts=starts))
    meta = DatasetMeta(cubes)
    split = found["split"]
    if split is not None and _rows_fit(split["train"], raw) and _rows_fit(split["test"], raw):
        kind = split["kind"] if split["kind"] in SPLIT_KINDS else "manual"
        meta.split = SplitMeta(kind, split["seed"], split["by"] or None)
        raw.train_indices = split["train"]
        raw.test_indices = split["test"]
        raw.shuffled = kind not in ("none", "manual")
    return meta


def _rows_fit(rows: npt.NDArray[np.int64], raw: SAMDataset) -> bool:
    return bool(rows.size == 0 or (rows.min() >= 0 and rows.max() < raw.num_samples))

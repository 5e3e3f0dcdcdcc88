"""Sharded conversion: shard plans, label names shared by every shard, the index file."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import _ondavex

INDEX_NAME = "index.json"
INDEX_FORMAT = "ondavex-shards"
INDEX_VERSION = 1

_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def fold(name: str) -> str:
    """Label names compare with ASCII letters folded to lower case, like the backend."""
    return name.translate(_FOLD)


@dataclass(frozen=True)
class LabelSummary:
    """What the shard planning needs from one file: its label values in use and their names."""

    values: tuple[int, ...]
    names: tuple[str, ...]
    labeled: bool
    signals: int


def label_summary(path: str) -> LabelSummary:
    """Read the labels of a scan file without its signals."""
    scan = _ondavex.SAMScan(path, mmap=True)
    labels = np.asarray(scan.labels)
    present = np.unique(labels)
    return LabelSummary(
        values=tuple(int(v) for v in present),
        names=tuple(scan.label_names),
        labeled=bool((labels != -1).any()),
        signals=len(scan),
    )


def merged_names(summaries: Sequence[LabelSummary]) -> list[str]:
    """Label names of all files merged by name in file order, as one conversion of all files would."""
    sets = [_ondavex.SAMLabels(list(s.values) or [-1], list(s.names)) for s in summaries]
    if not sets:
        return ["healthy"]
    # A single set still goes through the merge, which drops names no value uses.
    return list(_ondavex.merge_labels(sets if len(sets) > 1 else sets * 2).label_names)


def check_shard_size(shard_size: int) -> None:
    if isinstance(shard_size, bool) or not isinstance(shard_size, int) or shard_size < 1:
        raise ValueError(f"shard_size must be a positive integer, got {shard_size!r}")


def plan_shards(paths: Sequence[str], shard_size: int) -> list[list[str]]:
    """Consecutive groups of ``shard_size`` files in input order."""
    check_shard_size(shard_size)
    return [list(paths[i : i + shard_size]) for i in range(0, len(paths), shard_size)]


def shard_name(index: int) -> str:
    return f"shard-{index:05d}.h5samd"


def relabel_shard(path: str, names: Sequence[str]) -> None:
    """Rewrite a converted shard's label values and names onto the merged ``names``.

    Only the small "labels" and "label_names" datasets change; "X" is not read.
    """
    import h5py

    position = {fold(name): value for value, name in enumerate(names)}
    width = max(1, max(len(name.encode()) for name in names))
    with h5py.File(path, "r+") as f:
        labels: Any = f["labels"]
        stored_names: Any = f["label_names"]
        values = np.asarray(labels[...])
        own = [bytes(b).rstrip(b"\0").decode() for b in stored_names[...]]
        table = np.full(256, -1, dtype=np.int8)
        for value in map(int, np.unique(values)):
            if value < 0:
                continue
            name = own[value] if value < len(own) else f"label{value}"
            if fold(name) not in position:
                raise RuntimeError(f"{path}: label name {name!r} is missing from the merged names")
            table[value + 128] = position[fold(name)]
        if values.size:
            labels[...] = table[values.astype(np.int16) + 128]
        del f["label_names"]
        f.create_dataset(
            "label_names",
            data=np.array([name.encode() for name in names], dtype=f"S{width}"),
            chunks=(1,),
            compression="gzip",
            compression_opts=3,
        )


def write_index(out_dir: str, document: dict[str, Any]) -> str:
    """Write the index file atomically; returns its path."""
    path = os.path.join(out_dir, INDEX_NAME)
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump({"format": INDEX_FORMAT, "version": INDEX_VERSION, **document}, f, indent=2)
        f.write("\n")
    os.replace(partial, path)
    return path

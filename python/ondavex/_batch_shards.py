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
    scanlen: int = 0

    @property
    def matrix_bytes(self) -> int:
        """Bytes of this file's rows in a shard's float32 ``X``."""
        return 4 * self.signals * self.scanlen


def label_summary(path: str) -> LabelSummary:
    """Read the labels of a scan file without its signals."""
    return summary_of(_ondavex.SAMScan(path, mmap=True))


def summary_of(scan: _ondavex.SAMScan) -> LabelSummary:
    """The labels and size of an open scan."""
    labels = np.asarray(scan.labels)
    present = np.unique(labels)
    return LabelSummary(
        values=tuple(int(v) for v in present),
        names=tuple(scan.label_names),
        labeled=bool((labels != -1).any()),
        signals=len(scan),
        scanlen=int(scan.scanlen),
    )


def merged_names(summaries: Sequence[LabelSummary]) -> list[str]:
    """Label names of all files merged by name in file order, as one conversion of all files would."""
    sets = [_ondavex.SAMLabels(list(s.values) or [-1], list(s.names)) for s in summaries]
    if not sets:
        return ["healthy"]
    # A single set still goes through the merge, which drops names no value uses.
    return list(_ondavex.merge_labels(sets if len(sets) > 1 else sets * 2).label_names)


def label_mapping(summary: LabelSummary, names: Sequence[str]) -> dict[int, tuple[int, str]] | None:
    """Each label value ``summary`` uses, mapped to its value and spelling in the merged
    ``names``; None when they are the same already (no relabelling needed)."""
    position = {fold(name): value for value, name in enumerate(names)}
    mapping: dict[int, tuple[int, str]] = {}
    for value in summary.values:
        if value < 0:
            continue
        own = summary.names[value] if value < len(summary.names) else f"label{value}"
        if fold(own) not in position:
            raise RuntimeError(f"label name {own!r} is missing from the merged names")
        merged = position[fold(own)]
        mapping[value] = (merged, names[merged])
    own_names = [summary.names[v] if v < len(summary.names) else f"label{v}" for v in mapping]
    if all(v == merged and own == name for (v, (merged, name)), own in zip(mapping.items(), own_names)):
        return None
    return mapping


_UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "KIB": 2**10, "MIB": 2**20, "GIB": 2**30}


def shard_bytes(shard_size: int | str) -> int:
    """A shard size in bytes: an int, or a string such as ``"256MB"`` or ``"1GiB"``."""
    if isinstance(shard_size, str):
        text = shard_size.strip().upper().replace(" ", "")
        number = text.rstrip("KMGIB")
        unit = text[len(number):]
        try:
            value = float(number) * _UNITS[unit]
        except (ValueError, KeyError):
            raise ValueError(f"shard_size must be bytes such as 256MB or 1GiB, got {shard_size!r}") from None
        shard_size = int(value)
    if isinstance(shard_size, bool) or not isinstance(shard_size, int) or shard_size < 1:
        raise ValueError(f"shard_size must be a positive number of bytes, got {shard_size!r}")
    return shard_size


def plan_shards(paths: Sequence[str], sizes: Sequence[int], shard_size: int | str) -> list[list[str]]:
    """Consecutive groups of files in the given order, each closed before it would pass
    ``shard_size`` bytes (a file larger than that alone makes one shard)."""
    limit = shard_bytes(shard_size)
    shards: list[list[str]] = []
    filled = limit
    for path, size in zip(paths, sizes):
        if filled + size > limit and (not shards or shards[-1]):
            shards.append([])
            filled = 0
        shards[-1].append(path)
        filled += size
    return shards


def shard_name(files: Sequence[str]) -> str:
    """Named after its files, so a re-run over the same files writes the same shard names."""
    import hashlib

    digest = hashlib.sha1("\0".join(files).encode("utf-8", "surrogateescape")).hexdigest()[:12]
    return f"shard-{digest}.h5samd"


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

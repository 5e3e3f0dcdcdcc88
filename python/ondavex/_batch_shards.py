"""Sharded conversion: shard plans, label names shared by every shard, the index file."""

from __future__ import annotations

import contextlib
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


def assemble_shard(out: str, pieces: Sequence[tuple[str, int]], names: Sequence[str], pad_value: float,
                   unsupervised: bool) -> None:
    """Write the shard ``out`` from cubes of other shards: ``(shard, cube index)`` in order.

    Rows are copied, not converted again; ``X`` is as wide as the longest cube, padded with
    ``pad_value``, and label values are mapped by name onto the merged ``names``.
    """
    import h5py

    position = {fold(name): value for value, name in enumerate(names)}
    with contextlib.ExitStack() as stack:
        sources: dict[str, Any] = {}
        spans = []  # (file, first row, rows, scanlen, cube shape, resolution)
        for path, cube in pieces:
            if path not in sources:
                sources[path] = stack.enter_context(h5py.File(path, "r"))
            f = sources[path]
            shapes = np.asarray(f["cube_shapes"][...], dtype=np.int64).reshape(-1, 2)
            first = int(shapes[:cube].prod(axis=1).sum())
            spans.append((f, first, int(shapes[cube].prod()), int(f["scanlens"][cube]), shapes[cube],
                          float(f["cube_resolutions"][cube])))
        total = sum(rows for _, _, rows, *_ in spans)
        width = max((scanlen for *_, scanlen, _, _ in spans), default=0)
        dst = stack.enter_context(h5py.File(out, "w"))
        block = max(1, min(total, (4 << 20) // max(1, 4 * width)))
        packed = {"chunks": (block, max(1, width)) if total and width else None, "compression": "gzip",
                  "compression_opts": 3}
        x = dst.create_dataset("X", (total, width), dtype=np.float32, fillvalue=np.float32(pad_value), **packed)
        labels = np.empty(total, dtype=np.int8)
        row = 0
        for f, first, rows, scanlen, _, _ in spans:
            for r in range(0, rows, block):
                n = min(block, rows - r)
                part = np.full((n, width), pad_value, dtype=np.float32)
                part[:, :scanlen] = f["X"][first + r: first + r + n, :scanlen]
                x[row + r: row + r + n] = part
            own = [bytes(b).rstrip(b"\0").decode() for b in f["label_names"][...]]
            table = np.full(256, -1, dtype=np.int8)
            for value, name in enumerate(own):
                if fold(name) in position:
                    table[value + 128] = position[fold(name)]
            values = np.asarray(f["labels"][first: first + rows])
            if ((table[values.astype(np.int16) + 128] < 0) & (values >= 0)).any():
                raise RuntimeError(f"{f.filename}: a label name is missing from the merged names")
            labels[row: row + rows] = table[values.astype(np.int16) + 128]
            row += rows
        dst.create_dataset("labels", data=labels, chunks=(max(1, total),), compression="gzip", compression_opts=3)
        width_names = max(1, max((len(name.encode()) for name in names), default=1))
        dst.create_dataset("label_names", data=np.array([name.encode() for name in names], dtype=f"S{width_names}"),
                           chunks=(1,), compression="gzip", compression_opts=3)
        dst.create_dataset("cube_shapes", data=np.array([s for *_, s, _ in spans], dtype=np.int32).reshape(-1, 2))
        dst.create_dataset("cube_resolutions", data=np.array([res for *_, res in spans], dtype=np.float64))
        dst.create_dataset("scanlens", data=np.array([scanlen for *_, scanlen, _, _ in spans], dtype=np.int32))
        dst.create_dataset("unsupervised", data=np.uint8(unsupervised))


def write_index(out_dir: str, document: dict[str, Any]) -> str:
    """Write the index file atomically; returns its path."""
    path = os.path.join(out_dir, INDEX_NAME)
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump({"format": INDEX_FORMAT, "version": INDEX_VERSION, **document}, f, indent=2)
        f.write("\n")
    os.replace(partial, path)
    return path

"""What a dataset knows of its cubes beyond their geometry (time base, header,
source file) and of its stored split. Kept beside the backend dataset, saved
in the same file, and unknown (None) for files written without it."""

from __future__ import annotations

import copy
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._origin import origin

# Split kinds, as stored in files.
SPLIT_KINDS = ("none", "manual", "random", "stratified", "grouped", "stratified-grouped")


@dataclass
class CubeMeta:
    """One cube: None where the file that held the dataset did not say."""

    file: str | None = None
    samplerate: float | None = None  # MHz
    tzero: float | None = None  # ns, exact (a window can start between whole ns)
    header: str | None = None  # JSON text of the full header
    starts: npt.NDArray[np.int32] | None = None  # one start index per A-scan


@dataclass
class SplitMeta:
    kind: str = "none"
    seed: int | None = None
    by: str | None = None  # "cube" or "file" for grouped kinds


@dataclass
class DatasetMeta:
    cubes: list[CubeMeta] = field(default_factory=list)
    split: SplitMeta = field(default_factory=SplitMeta)

    def copy(self) -> DatasetMeta:
        return copy.deepcopy(self)

    @classmethod
    def unknown(cls, n_cubes: int) -> DatasetMeta:
        return cls([CubeMeta() for _ in range(n_cubes)])


def cube_meta_of_scan(raw: Any, path: str | None) -> CubeMeta:
    """From a backend scan: its header, starts and the file it came from."""
    header = raw.header
    starts = raw.starts
    return CubeMeta(file=path, samplerate=float(header.samplerate), tzero=origin(header),
                    header=header.json_str(), starts=None if starts is None else np.asarray(starts, np.int32))


def check_rates(cubes: Sequence[CubeMeta], allow_mixed_rates: bool) -> None:
    """Refuse cubes sampled at different rates unless the caller allows it."""
    rates = sorted({c.samplerate for c in cubes if c.samplerate is not None})
    if len(rates) > 1 and not allow_mixed_rates:
        by_rate = {rate: [k for k, c in enumerate(cubes) if c.samplerate == rate] for rate in rates}
        listed = "; ".join(f"{rate:g} MHz (cubes {', '.join(map(str, ks))})" for rate, ks in by_rate.items())
        raise ValueError(f"the scans are sampled at different rates: {listed}. Rows of one matrix would then "
                         "have different time bases; resample them to one rate first, or pass "
                         "allow_mixed_rates=True to pool them knowingly (Dataset.cubes keeps each rate)")

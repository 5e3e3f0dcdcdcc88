"""Per-A-scan features of one scan, as a pandas DataFrame."""

from __future__ import annotations

import functools
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

import _ondavex

from ._batch_shards import fold

# Column name -> pandas dtype; the order is the column order of every frame.
FEATURE_COLUMNS: dict[str, str] = {
    "file": "string",
    "line": "int32",
    "col": "int32",
    "x_mm": "float64",
    "y_mm": "float64",
    "label": "int8",
    "label_name": "string",
    "peak_amplitude": "float32",
    "tof_ns": "float64",
    "kurtosis": "float64",
    "centroid_mhz": "float64",
    "energy_ratio": "float64",
}

# Rows per block: bounds the float32 working set to about 32 MiB per block.
_BLOCK_SAMPLES = 1 << 23


@dataclass(frozen=True)
class FeatureParams:
    """Settings of the feature extraction, checked once before any file is read."""

    threshold: float = 0.5
    band: tuple[float, float] | None = None
    nperseg: int = 256

    def __post_init__(self) -> None:
        if not 0.0 <= self.threshold <= 1.0:
            raise ValueError(f"threshold must be within [0, 1], got {self.threshold!r}")
        if self.band is not None:
            lo, hi = self.band
            if not 0.0 <= lo < hi:
                raise ValueError(f"band must be (low, high) in MHz with 0 <= low < high, got {self.band!r}")
        if self.nperseg < 2:
            raise ValueError(f"nperseg must be at least 2, got {self.nperseg!r}")


def empty_features() -> pd.DataFrame:
    """A frame with no rows and the feature columns and dtypes."""
    return pd.DataFrame({name: pd.Series([], dtype=dtype) for name, dtype in FEATURE_COLUMNS.items()})


def scan_features(
    scan: _ondavex.SAMScan, file: str, params: FeatureParams, names: Sequence[str] | None = None
) -> pd.DataFrame:
    """One row per A-scan of ``scan``; ``file`` fills the file column.

    With ``names`` (the label names merged across all inputs), labels are
    values into that list, compared by name with ASCII case folded, so a
    value means the same class in every file; without, the file's own.
    """
    header = scan.header
    n, length = len(scan), scan.scanlen
    if length < 2:
        raise ValueError(f"{file}: A-scans of {length} samples are too short for features")
    lines, cols = np.divmod(np.arange(n, dtype=np.int64), max(scan.cols, 1))
    mm_per_pixel = header.resolution * 1e-3
    labels = np.array(scan.labels, dtype=np.int8)
    own = {int(v): scan.samlabels.label_name_val(int(v)) for v in np.unique(labels)}
    if names is None:
        label_names = own
    else:
        labels, label_names = _merged_labels(labels, own, names, file)

    # Saturated at 127 like the C-scan; full scale is 1.0, the unit of the gate threshold.
    peak = scan.image("absmax").reshape(-1).astype(np.float32) / np.float32(127)

    tof = np.empty(n, dtype=np.float64)
    kurt = np.empty(n, dtype=np.float64)
    centroid = np.empty(n, dtype=np.float64)
    ratio = np.empty(n, dtype=np.float64)
    rows_per_block = max(1, _BLOCK_SAMPLES // length)
    data = scan.data
    for first in range(0, n, rows_per_block):
        rows = slice(first, min(first + rows_per_block, n))
        block = data[rows]
        tof[rows] = _first_crossing(block, params.threshold)
        kurt[rows] = _ondavex.utils.kurt(block.astype(np.float32))
        centroid[rows], ratio[rows] = _spectral(block, header.samplerate, params)

    tof = _crossing_times(tof, scan.starts, rows_per_scan=n, header=header)
    return pd.DataFrame(
        {
            "file": pd.array([file] * n, dtype="string"),
            "line": lines.astype(np.int32),
            "col": cols.astype(np.int32),
            "x_mm": cols * mm_per_pixel,
            "y_mm": lines * mm_per_pixel,
            "label": labels,
            "label_name": pd.array([label_names[int(v)] for v in labels], dtype="string"),
            "peak_amplitude": peak,
            "tof_ns": tof,
            "kurtosis": kurt,
            "centroid_mhz": centroid,
            "energy_ratio": ratio,
        }
    )


def features_of(scan: Any, file: str, params: FeatureParams, lines: tuple[int, int] | None = None) -> pd.DataFrame:
    """:func:`scan_features` of an :class:`ondavex.Scan`, or of its ``lines`` (first, stop),
    numbered as in the whole scan; a lazy one is read block by block of lines by the block
    driver, so that memory holds the rows of the result and one block, whatever the file size."""
    from . import _blocks

    raw = scan.raw
    nlines, ncols = raw.shape
    first, stop = (0, nlines) if lines is None else lines
    whole = (first, stop) == (0, nlines)
    # The region reader is made only when needed: opening it costs a small file's features.
    one_block = whole and len(_blocks.row_blocks(nlines, ncols * raw.scanlen)) <= 1
    reader = None if one_block else scan._part_reader()
    if reader is None:
        # In memory, or a file of one block read whole: the quickest way, in the same memory.
        part = raw if whole else scan.region(lines=(first, stop)).raw
        return _numbered(scan_features(part, file, params), first, raw.header.resolution)
    grid = scan._grid()
    view = _blocks.whole(grid).crop((first, stop), (0, ncols))
    frame: pd.DataFrame = _blocks.run(grid, reader, view, lambda v: _FeatureRows(grid, v, file, params, first),
                                      None, "features")[0]
    return frame


class _FeatureRows:
    """A consumer of the block driver: the feature rows of each block of lines as it comes,
    numbered from ``first``, the view's first line in the file."""

    window = None

    def __init__(self, grid: Any, view: Any, file: str, params: FeatureParams, first: int) -> None:
        self.grid, self.view, self.file, self.params, self.first = grid, view, file, params, first
        self.frames: list[pd.DataFrame] = []

    def take(self, block: Any, first: int, lines: tuple[int, int]) -> None:
        from . import _blocks

        part = self.view.crop(lines, (0, self.view.grid[1]))
        rows = _ondavex.SAMScan.from_data(np.ascontiguousarray(block.data), block.header, block.starts,
                                          _blocks.view_labels(self.grid, part))
        frame = scan_features(rows, self.file, self.params)
        self.frames.append(_numbered(frame, self.first + lines[0], self.grid.header.resolution))

    def finish(self) -> pd.DataFrame:
        return pd.concat(self.frames, ignore_index=True)

    def abandon(self) -> None:
        self.frames = []


def _numbered(frame: pd.DataFrame, first: int, resolution: float) -> pd.DataFrame:
    """Rows of lines counted from ``first`` in the file: their line and y in mm moved on."""
    if first:
        numbers = frame["line"].to_numpy().astype(np.int64) + first
        frame["line"] = numbers.astype(np.int32)
        frame["y_mm"] = numbers * (resolution * 1e-3)
    return frame


def _merged_labels(
    labels: np.ndarray, own: dict[int, str], names: Sequence[str], file: str
) -> tuple[np.ndarray, dict[int, str]]:
    """The file's label values mapped onto the merged ``names`` (unlabeled stays -1)."""
    position = {fold(name): value for value, name in enumerate(names)}
    table = np.full(256, -1, dtype=np.int8)
    merged = {-1: own.get(-1, "unlabeled")}
    for value, name in own.items():
        if value < 0:
            continue
        if fold(name) not in position:
            raise RuntimeError(f"{file}: label name {name!r} is missing from the merged names")
        table[value + 128] = position[fold(name)]
        merged[position[fold(name)]] = names[position[fold(name)]]
    return table[labels.astype(np.int16) + 128], merged


def _first_crossing(block: np.ndarray, threshold: float) -> np.ndarray:
    """Index of the first sample whose magnitude reaches ``threshold`` x 127, NaN without one."""
    level = int(np.ceil(threshold * 127.0))
    if level == 0:
        return np.zeros(len(block))
    # |x| >= level on int8 without widening: -128 has magnitude 128.
    crossed = (block >= level) | (block <= -level)
    index: np.ndarray = crossed.argmax(axis=1).astype(np.float64)
    index[~crossed.any(axis=1)] = np.nan
    return index


def _crossing_times(
    index: np.ndarray, starts: np.ndarray | None, rows_per_scan: int, header: _ondavex.SAMHeader
) -> np.ndarray:
    """Sample indices to ns; gated scans count from each A-scan's own start (-1: no signal)."""
    if starts is not None and len(starts) == rows_per_scan:
        shift = starts.astype(np.float64)
        shift[shift < 0] = np.nan
        index = index + shift
    times: np.ndarray = header.tzero + index * (1000.0 / header.samplerate)
    return times


def _spectral(block: np.ndarray, samplerate: float, params: FeatureParams) -> tuple[np.ndarray, np.ndarray]:
    """Spectral centroid in MHz and the fraction of energy in the band, from the Welch PSD."""
    length = block.shape[1]
    nperseg = min(params.nperseg, length)
    header = _ondavex.SAMHeader(
        scanspline=len(block), nlines=1, scanlen=length, samplerate=samplerate, tzero=0, resolution=1.0
    )
    freqs, psd = _ondavex.SAMScan.from_data(block, header).psd(nperseg, nperseg // 2)
    centroid = _ondavex.utils.spectral_centroid(freqs, psd) * 1e-6
    lo, hi = params.band if params.band is not None else (0.0, samplerate / 4.0)
    mhz = freqs.astype(np.float64) * 1e-6
    in_band = (mhz >= lo) & (mhz < hi)
    total = psd.sum(axis=1, dtype=np.float64)
    inside = psd[:, in_band].sum(axis=1, dtype=np.float64)
    ratio = np.divide(inside, total, out=np.zeros_like(total), where=total > 0)
    return centroid, ratio


@functools.cache  # built through pandas, a few ms: once per process, not once per part
def arrow_schema() -> Any:
    """The Arrow schema of every part, the same whatever a file holds."""
    import pyarrow as pa

    return pa.Schema.from_pandas(empty_features(), preserve_index=False)

"""B-scans along grid lines, columns, and lines or polylines in mm, and the
gain and time-corrected gain of a scan."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from .scan import Scan

KINDS = ("rf", "envelope", "db")
FULL_SCALE = 127.0
# A gain beyond this many dB multiplies by more than 10**4 (or less than
# 10**-4): every echo saturates (or vanishes), so it is a mistaken unit.
GAIN_LIMIT_DB = 80.0
# float32 bytes of the rows scaled at a time by a gain.
_GAIN_BYTES = 8 << 20


class BScan(NamedTuple):
    """A vertical section of a scan.

    Attributes
    ----------
    values : ndarray, (positions, samples)
        int8 counts for ``kind="rf"`` with nearest sampling, float32 otherwise
        (counts, or dB re full scale for ``kind="db"``).
    distance : ndarray, (positions,)
        mm along the section from its first point.
    x, y : ndarray, (positions,)
        mm of each position on the grid.
    time : ndarray, (samples,)
        ns of each sample.
    kind : str
        ``"rf"``, ``"envelope"`` or ``"db"``.
    """

    values: np.ndarray
    distance: npt.NDArray[np.float64]
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    time: npt.NDArray[np.float64]
    kind: str


def _check_index(value: int, size: int, what: str) -> int:
    index = int(value)
    if not -size <= index < size:
        raise IndexError(f"{what} {value} is outside the scan's {size} {what}s")
    return index % size


def section(scan: Scan, line: int | None, col: int | None, path: Sequence[tuple[float, float]] | None,
            kind: str, sampling: str, step: float | None) -> BScan:
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, got {kind!r}")
    if sum(v is not None for v in (line, col, path)) != 1:
        raise ValueError("give exactly one of line=, col= or path=")
    nlines, cols, _ = scan.shape
    pitch = scan.resolution / 1000.0
    # Each form reads only the part of the grid it crosses: on a lazy scan
    # the chunks that hold it.
    if line is not None:
        index = _check_index(line, nlines, "line")
        values: np.ndarray = scan.region(lines=(index, index + 1)).cube[0]
        x, y = scan.x, np.full(cols, index * pitch)
    elif col is not None:
        index = _check_index(col, cols, "column")
        values = scan.region(cols=(index, index + 1)).cube[:, 0]
        x, y = np.full(nlines, index * pitch), scan.y
    else:
        assert path is not None
        if sampling not in ("nearest", "bilinear"):
            raise ValueError(f"sampling must be 'nearest' or 'bilinear', got {sampling!r}")
        x, y = _path_points(np.asarray(path, dtype=np.float64), pitch if step is None else float(step),
                            (nlines - 1) * pitch, (cols - 1) * pitch)
        rows, columns = np.clip(y / pitch, 0, nlines - 1), np.clip(x / pitch, 0, cols - 1)
        top, left = int(np.floor(rows.min())), int(np.floor(columns.min()))
        bottom, right = min(int(np.floor(rows.max())) + 2, nlines), min(int(np.floor(columns.max())) + 2, cols)
        box = scan.region(lines=(top, bottom), cols=(left, right)).cube
        values = _sample(box, rows - top, columns - left, sampling)
    distance = np.concatenate([[0.0], np.cumsum(np.hypot(np.diff(x), np.diff(y)))])
    if kind != "rf":
        from .preprocessing import envelope

        values = envelope(np.ascontiguousarray(values, dtype=np.float32))
        if kind == "db":
            values = (20.0 * np.log10(np.maximum(values, 1e-3) / FULL_SCALE)).astype(np.float32)
    return BScan(np.ascontiguousarray(values), distance, x, y, scan.time, kind)


def _path_points(points: np.ndarray, step: float, y_max: float,
                 x_max: float) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Points every `step` mm along the polyline (x, y), inside the grid."""
    if points.ndim != 2 or points.shape[1] != 2 or len(points) < 2:
        raise ValueError(f"path must be two or more (x, y) points in mm, got shape {points.shape}")
    if not (np.isfinite(points).all() and np.isfinite(step) and step > 0):
        raise ValueError("path points and step must be finite, step > 0 mm")
    xs, ys = [points[0, 0]], [points[0, 1]]
    for (x0, y0), (x1, y1) in zip(points[:-1], points[1:]):
        count = max(1, int(np.ceil(np.hypot(x1 - x0, y1 - y0) / step)))
        t = np.arange(1, count + 1) / count
        xs.extend(x0 + t * (x1 - x0))
        ys.extend(y0 + t * (y1 - y0))
    x, y = np.asarray(xs), np.asarray(ys)
    tolerance = 1e-9
    inside = (x >= -tolerance) & (x <= x_max + tolerance) & (y >= -tolerance) & (y <= y_max + tolerance)
    if not inside.any():
        raise ValueError(f"the path lies outside the grid (x 0 .. {x_max:g} mm, y 0 .. {y_max:g} mm)")
    if not inside.all():
        warnings.warn(f"{int((~inside).sum())} of {x.size} path points lie outside the grid "
                      f"(x 0 .. {x_max:g} mm, y 0 .. {y_max:g} mm) and are left out", stacklevel=4)
    return np.clip(x[inside], 0.0, x_max), np.clip(y[inside], 0.0, y_max)


def _sample(cube: np.ndarray, rows: np.ndarray, cols: np.ndarray, sampling: str) -> np.ndarray:
    if sampling == "nearest":
        picked: np.ndarray = cube[np.rint(rows).astype(np.intp), np.rint(cols).astype(np.intp)]
        return picked
    r0 = np.minimum(np.floor(rows).astype(np.intp), cube.shape[0] - 1)
    c0 = np.minimum(np.floor(cols).astype(np.intp), cube.shape[1] - 1)
    r1, c1 = np.minimum(r0 + 1, cube.shape[0] - 1), np.minimum(c0 + 1, cube.shape[1] - 1)
    fr, fc = (rows - r0)[:, None], (cols - c0)[:, None]
    value: np.ndarray = ((1 - fr) * (1 - fc) * cube[r0, c0] + (1 - fr) * fc * cube[r0, c1]
             + fr * (1 - fc) * cube[r1, c0] + fr * fc * cube[r1, c1])
    return value.astype(np.float32)


# ---- gain ----

@dataclass(frozen=True)
class GainReport:
    """What a gain did to the samples of a scan.

    Attributes
    ----------
    saturated : int
        Samples clipped at -128 or 127.
    total : int
        Samples of the scan.
    min_db, max_db : float
        Smallest and largest gain applied, dB.
    """

    saturated: int
    total: int
    min_db: float
    max_db: float

    @property
    def fraction(self) -> float:
        """Share of the samples clipped, 0 to 1."""
        return self.saturated / self.total if self.total else 0.0


def gain_curve(scan: Scan, db: float, tgc: float | Sequence[tuple[float, float]] | None) -> npt.NDArray[np.float64]:
    """Gain in dB of every sample index of an A-scan (the scan's own time axis)."""
    constant = float(db)
    if not np.isfinite(constant) or abs(constant) > GAIN_LIMIT_DB:
        raise ValueError(f"gain {db!r} dB is outside +-{GAIN_LIMIT_DB:g} dB: the gain is in dB "
                         f"(20 log10 of the factor), not a factor")
    time = scan.time
    curve = np.full(time.shape, constant)
    if tgc is None:
        return curve
    if np.ndim(tgc) == 0:
        slope = float(tgc)  # type: ignore[arg-type]
        if not np.isfinite(slope):
            raise ValueError(f"tgc must be finite dB per us, got {tgc!r}")
        curve += slope * (time - time[0]) / 1000.0 if time.size else 0.0
    else:
        points = np.asarray(tgc, dtype=np.float64)
        if points.ndim != 2 or points.shape[1] != 2 or len(points) == 0:
            raise ValueError("tgc points must be (time ns, gain dB) pairs")
        if np.any(np.diff(points[:, 0]) <= 0):
            raise ValueError("tgc point times must increase")
        curve += np.interp(time, points[:, 0], points[:, 1])
    if curve.size and np.abs(curve).max() > GAIN_LIMIT_DB:
        raise ValueError(f"the gain reaches {np.abs(curve).max():g} dB, outside +-{GAIN_LIMIT_DB:g} dB: "
                         "tgc is in dB per us (or (ns, dB) points)")
    return curve


def gain_factor(curve: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
    """The float32 factor of every sample index of a gain curve in dB."""
    return (10.0 ** (curve / 20.0)).astype(np.float32)


def scale_rows(rows: np.ndarray, factor: npt.NDArray[np.float32], out: np.ndarray) -> int:
    """Writes int8 rows scaled by `factor`, rounded and saturated, into
    `out` (which may be `rows`); returns how many samples saturated."""
    saturated = 0
    step = max(1, _GAIN_BYTES // max(1, 4 * rows.shape[1]))
    for first in range(0, rows.shape[0], step):
        block = rows[first:first + step].astype(np.float32)
        block *= factor
        np.rint(block, out=block)
        saturated += int(np.count_nonzero((block > 127) | (block < -128)))
        np.clip(block, -128, 127, out=block)
        out[first:first + step] = block
    return saturated


def apply_gain(scan: Scan, curve: npt.NDArray[np.float64]) -> GainReport:
    """Scales every sample of `scan` in place by its gain, rounded and saturated."""
    data = scan.raw.data
    saturated = scale_rows(data, gain_factor(curve), data)
    low = float(curve.min()) if curve.size else 0.0
    high = float(curve.max()) if curve.size else 0.0
    return GainReport(saturated, int(data.size), low, high)

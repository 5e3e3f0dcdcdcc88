"""What each view of the viewer shows, computed without any browser.

The Bokeh app and the report only lay these results out; everything a test
should check about the numbers is here.
"""

from __future__ import annotations

import shlex
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._source import ScanSource, Window

__all__ = ["AScanView", "CScanView", "Spectrum", "ascan_view", "bscan_view", "cscan_command",
           "cscan_picture", "cscan_view", "gate_shift", "label_overlay", "path_bscan", "path_positions", "position_of",
           "region_mask", "region_stats", "spectrum"]

# Floor of the dB images and spectra: below it is noise on int8 data.
DB_FLOOR = -60.0
# Colours of the defect classes 1, 2, ... over the C-scan and in the label map.
LABEL_COLOURS = ("#e41a1c", "#ff7f00", "#f781bf", "#a65628", "#984ea3", "#ffff33", "#4daf4a", "#377eb8")


@dataclass
class CScanView:
    """A C-scan ready to draw: the image, its colour range and its place in mm."""

    image: npt.NDArray[np.float32]
    low: float
    high: float
    x0: float
    y0: float
    width: float
    height: float
    unit: str


def cscan_view(source: ScanSource, mode: str, window: Window | None = None,
               db: bool = False) -> CScanView:
    """The C-scan of ``mode`` over ``window`` ns, in dB of its peak with ``db``.

    Pixels are centred on the grid positions, so the image spans half a step
    beyond the first and last position on each side.
    """
    return cscan_picture(source.cscan(mode, window), source.step, db)


def cscan_picture(raw: npt.NDArray[Any], step: float, db: bool = False) -> CScanView:
    """A computed C-scan ready to draw on a grid of ``step`` mm; see :func:`cscan_view`."""
    image = to_db(raw, power=raw.dtype == np.float32) if db else raw.astype(np.float32)
    finite = image[np.isfinite(image)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if high <= low:
        high = low + 1.0
    nlines, cols = image.shape
    return CScanView(image, low, high, -step / 2, -step / 2, cols * step, nlines * step,
                     "dB" if db else ("energy" if raw.dtype == np.float32 else "amplitude"))


def to_db(values: npt.ArrayLike, power: bool = False) -> npt.NDArray[np.float32]:
    """Level relative to the largest magnitude: 20 log10 (10 log10 for a
    power), floored at :data:`DB_FLOOR`."""
    magnitude = np.abs(np.asarray(values, dtype=np.float64))
    peak = magnitude.max(initial=0.0)
    if peak == 0:
        return np.full(magnitude.shape, DB_FLOOR, np.float32)
    with np.errstate(divide="ignore"):
        level = (10.0 if power else 20.0) * np.log10(magnitude / peak)
    result: npt.NDArray[np.float32] = np.maximum(level, DB_FLOOR).astype(np.float32)
    return result


def position_of(source: ScanSource, x: float, y: float) -> tuple[int, int] | None:
    """Grid (line, col) of the pixel under (x, y) mm, or None outside the grid."""
    if not (np.isfinite(x) and np.isfinite(y)):
        return None
    col, line = int(np.floor(x / source.step + 0.5)), int(np.floor(y / source.step + 0.5))
    nlines, cols, _ = source.shape
    if 0 <= line < nlines and 0 <= col < cols:
        return line, col
    return None


@dataclass
class Spectrum:
    """Amplitude spectrum of one signal in dB of its peak, with the peak and
    the band within 6 dB of it (MHz)."""

    freqs: npt.NDArray[np.float64]
    level: npt.NDArray[np.float64]
    peak: float
    low: float
    high: float

    @property
    def bandwidth(self) -> float:
        return self.high - self.low


def spectrum(signal: npt.ArrayLike, samplerate: float) -> Spectrum:
    """Amplitude spectrum (Hann window, zero-padded) of one signal sampled at
    ``samplerate`` MHz, its peak and its -6 dB band.

    The band edges are where the level, read outwards from the peak, first
    falls below -6 dB, interpolated linearly between the bins around them.
    """
    values = np.asarray(signal, dtype=np.float64)
    values = values - values.mean() if values.size else values
    size = max(1024, 1 << int(np.ceil(np.log2(max(4 * values.size, 1)))))
    magnitude = np.abs(np.fft.rfft(values * np.hanning(values.size), size))
    freqs = np.fft.rfftfreq(size, 1.0 / samplerate).astype(np.float64)
    level = to_db(magnitude).astype(np.float64)
    if magnitude.max(initial=0.0) == 0:
        return Spectrum(freqs, level, float("nan"), float("nan"), float("nan"))
    top = int(np.argmax(magnitude))
    return Spectrum(freqs, level, float(freqs[top]), _edge(freqs, level, top, -1),
                    _edge(freqs, level, top, 1))


def _edge(freqs: np.ndarray, level: np.ndarray, top: int, direction: int) -> float:
    i = top
    while 0 <= i + direction < level.size and level[i + direction] >= -6.0:
        i += direction
    j = i + direction
    if not 0 <= j < level.size:
        return float(freqs[i])
    # Between bin i (at or above -6 dB) and bin j (below).
    share = (level[i] + 6.0) / (level[i] - level[j])
    return float(freqs[i] + share * (freqs[j] - freqs[i]))


@dataclass
class AScanView:
    """One position's A-scan: RF and envelope against time, and its spectrum."""

    line: int
    col: int
    time: npt.NDArray[np.float64]
    rf: npt.NDArray[np.float32]
    envelope: npt.NDArray[np.float32]
    spectrum: Spectrum = field(repr=False)


def ascan_view(source: ScanSource, line: int, col: int, window: Window | None = None) -> AScanView:
    """The A-scan at (line, col), its Hilbert envelope, and the spectrum of
    the samples inside ``window`` ns (all of them without one)."""
    from ..preprocessing import envelope

    rf = source.ascan(line, col).astype(np.float32)
    env = envelope(rf[None, :])[0] if rf.size else rf.copy()
    time = source.time
    inside = rf if window is None else rf[(time >= window[0]) & (time < window[1])]
    return AScanView(line, col, time, rf, env, spectrum(inside, source.scan.samplerate))


def bscan_view(source: ScanSource, line: int | None = None,
               col: int | None = None) -> tuple[npt.NDArray[np.int8], float]:
    """The section along a line (x) or a column (y) as a (samples, positions)
    image, and the largest magnitude in it (for a symmetric colour range).

    The samples stay int8: a quarter of the bytes of floats on the way to
    the browser.
    """
    section = np.ascontiguousarray(source.bscan(line=line, col=col).T)
    return section, _magnitude(section)


def _magnitude(values: np.ndarray) -> float:
    return max(1.0, float(np.abs(values.astype(np.int16)).max(initial=0)))


def path_positions(source: ScanSource, xs: npt.ArrayLike,
                   ys: npt.ArrayLike) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Grid (lines, cols) along a drawn path of vertices in mm: one position
    per step of the grid along each segment, nearest to it, each position
    once in a row, those outside the grid left out."""
    x = np.asarray(xs, dtype=np.float64).ravel()
    y = np.asarray(ys, dtype=np.float64).ravel()
    if x.shape != y.shape or x.size < 2:
        raise ValueError("a path needs at least two points")
    steps = [np.array([0.0])]
    for i in range(1, x.size):
        length = np.hypot(x[i] - x[i - 1], y[i] - y[i - 1]) / source.step
        count = max(1, int(np.ceil(length)))
        share = np.arange(1, count + 1) / count
        steps.append((i - 1) + share)
    along = np.concatenate(steps)
    base = np.minimum(along.astype(np.intp), x.size - 2)
    frac = along - base
    px = x[base] + frac * (x[base + 1] - x[base])
    py = y[base] + frac * (y[base + 1] - y[base])
    cols = np.floor(px / source.step + 0.5).astype(np.intp)
    lines = np.floor(py / source.step + 0.5).astype(np.intp)
    nlines, ncols, _ = source.shape
    keep = (lines >= 0) & (lines < nlines) & (cols >= 0) & (cols < ncols)
    lines, cols = lines[keep], cols[keep]
    if lines.size:
        fresh = np.ones(lines.size, dtype=bool)
        fresh[1:] = (lines[1:] != lines[:-1]) | (cols[1:] != cols[:-1])
        lines, cols = lines[fresh], cols[fresh]
    return lines, cols


def path_bscan(source: ScanSource, xs: npt.ArrayLike,
               ys: npt.ArrayLike) -> tuple[npt.NDArray[np.int8], float, float]:
    """The B-scan along a drawn path as a (samples, positions) image, the
    largest magnitude in it, and the path's length in mm."""
    lines, cols = path_positions(source, xs, ys)
    if lines.size == 0:
        raise ValueError("the drawn path does not cross the scan")
    section = np.ascontiguousarray(source.ascans(lines, cols).T)
    x = np.asarray(xs, dtype=np.float64).ravel()
    y = np.asarray(ys, dtype=np.float64).ravel()
    length = float(np.hypot(np.diff(x), np.diff(y)).sum())
    return section, _magnitude(section), length


def label_overlay(labels: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Labels as an image to draw over the C-scan: the class value where a
    defect class is, NaN (transparent) where healthy or unlabeled."""
    values = np.asarray(labels).astype(np.float32)
    values[values <= 0] = np.nan
    return values


def region_mask(source: ScanSource, xs: npt.ArrayLike, ys: npt.ArrayLike,
                rectangle: bool = False) -> npt.NDArray[np.bool_]:
    """Grid positions inside a drawn shape, as a (lines, columns) mask.

    ``xs``, ``ys`` are the vertices in mm of a polygon (closed
    implicitly), or two opposite corners with ``rectangle``. A position is
    inside when its centre is (even-odd rule).
    """
    nlines, cols, _ = source.shape
    px = np.arange(cols) * source.step
    py = np.arange(nlines) * source.step
    x = np.asarray(xs, dtype=np.float64).ravel()
    y = np.asarray(ys, dtype=np.float64).ravel()
    if x.shape != y.shape:
        raise ValueError("a region needs as many x as y coordinates")
    if rectangle:
        if x.size != 2:
            raise ValueError("a rectangle is given by two corners")
        # Corners drawn on a position's centre include it despite rounding.
        slack = 1e-6 * source.step
        in_x = (px >= x.min() - slack) & (px <= x.max() + slack)
        in_y = (py >= y.min() - slack) & (py <= y.max() + slack)
        return np.asarray(in_y[:, None] & in_x[None, :])
    if x.size < 3:
        raise ValueError("a polygon needs at least three vertices")
    gx, gy = px[None, :], py[:, None]
    inside = np.zeros((nlines, cols), dtype=bool)
    for i in range(x.size):
        x1, y1, x2, y2 = x[i - 1], y[i - 1], x[i], y[i]
        if y1 == y2:
            continue
        crosses = (gy < y1) != (gy < y2)
        at = x1 + (gy - y1) * (x2 - x1) / (y2 - y1)
        inside ^= crosses & (gx < at)
    return inside


def region_stats(image: npt.ArrayLike, mask: npt.ArrayLike, labels: npt.ArrayLike | None = None,
                 label_names: list[str] | None = None) -> dict[str, Any]:
    """Statistics of a C-scan inside a region: pixel count, mean, standard
    deviation, minimum, maximum, and the count of each label class."""
    values = np.asarray(image, dtype=np.float64)
    inside = np.asarray(mask, dtype=bool)
    picked = values[inside & np.isfinite(values)]
    stats: dict[str, Any] = {"pixels": int(inside.sum())}
    if picked.size:
        stats.update(mean=float(picked.mean()), std=float(picked.std()),
                     min=float(picked.min()), max=float(picked.max()))
    if labels is not None:
        names = label_names or []
        found, counts = np.unique(np.asarray(labels)[inside], return_counts=True)
        stats["labels"] = {_label_name(int(v), names): int(n) for v, n in zip(found, counts)}
    return stats


def _label_name(value: int, names: list[str]) -> str:
    if value < 0:
        return "unlabeled"
    return names[value] if value < len(names) else str(value)


def gate_shift(gated: ScanSource, line: int, col: int) -> float | None:
    """How much later (ns) the gated A-scan at (line, col) starts than its
    time axis says, or None when the gate found no crossing there.

    A time ``t`` of the gated scan is ``t + shift`` on the original A-scan;
    the gate spans ``gated.full_window`` shifted the same way.
    """
    starts = gated.scan.starts
    if starts is None:
        return 0.0
    start = int(starts[line * gated.shape[1] + col])
    return None if start < 0 else start * gated.period


def cscan_command(path: str, mode: str, window: Window | None = None, output: str | None = None,
                  gate: tuple[float, int, int] | None = None) -> str:
    """The ``ondavex cscan`` command line that draws the same C-scan
    (``gate``: threshold, length, pre)."""
    import os

    if output is None:
        output = os.path.splitext(os.path.basename(path))[0] + f"_{mode}.png"
    words = ["ondavex", "cscan", path, "-o", output, "--mode", mode]
    if gate is not None:
        words += ["--gate", f"{gate[0]:g}", str(gate[1])] + (["--pre", str(gate[2])] if gate[2] else [])
    if window is not None:
        words += ["--window", *(np.format_float_positional(float(t), trim="-") for t in window)]
    return shlex.join(words)

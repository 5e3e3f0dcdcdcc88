"""The C-scan modes beyond the backend's own reductions: each reduces the
samples of one time window of every A-scan to one value with a native
kernel of ``_ondavex._imaging``, and converts sample positions to ns and mm.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Protocol, TypeVar, cast

import numpy as np
import numpy.typing as npt

import _ondavex

if TYPE_CHECKING:
    from .scan import Scan

MODES = ("absmax", "max", "min", "power", "envelope", "peak-to-peak", "polarity", "tof", "depth",
         "thickness", "frequency")
BACKEND_MODES = ("absmax", "max", "power")
FULL_SCALE = 127.0



class _Kernels(Protocol):
    """The private ``_ondavex._imaging`` submodule, which has no stubs."""

    def envelope_peak(self, data: npt.NDArray[np.int8], begin: int, end: int) -> tuple[
        npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
    def extremes(self, data: npt.NDArray[np.int8], begin: int, end: int) -> tuple[
        npt.NDArray[np.int8], npt.NDArray[np.int8]]: ...
    def polarity(self, data: npt.NDArray[np.int8], begin: int, end: int, level: float) -> npt.NDArray[np.int8]: ...
    def first_crossing(self, data: npt.NDArray[np.int8], begin: int, end: int,
                       level: float) -> npt.NDArray[np.float32]: ...
    def spectral_component(self, data: npt.NDArray[np.int8], begin: int, end: int,
                           frequency: float) -> npt.NDArray[np.complex64]: ...
    def band_magnitude(self, data: npt.NDArray[np.int8], begin: int, end: int, first_bin: int,
                       last_bin: int) -> npt.NDArray[np.float32]: ...


_imaging = cast(_Kernels, getattr(_ondavex, "_imaging"))

# Samples per kernel call. The interpreter sees Ctrl-C only between calls,
# so one call must stay well under a second, even on a busy machine.
SAMPLES_PER_CALL = 1 << 22
_Result = TypeVar("_Result")


def per_block(kernel: Callable[..., _Result], data: npt.NDArray[np.int8], begin: int, end: int,
              *args: Any) -> _Result:
    """`kernel` over blocks of A-scans, its results joined."""
    rows = max(1, SAMPLES_PER_CALL // max(end - begin, 1))
    if data.shape[0] <= rows:
        return kernel(data, begin, end, *args)
    parts: list[Any] = [kernel(data[first:first + rows], begin, end, *args)
                        for first in range(0, data.shape[0], rows)]
    if isinstance(parts[0], tuple):
        return cast(_Result, tuple(np.concatenate(columns) for columns in zip(*parts)))
    return cast(_Result, np.concatenate(parts))

# Sound velocities of SAM materials lie between about 300 m/s (air-filled
# polymers) and 18000 m/s (diamond); outside that a value is in another unit.
VELOCITY_RANGE = (100.0, 20000.0)


@dataclass(frozen=True)
class Quantity:
    """What the values of a C-scan mode stand for, for labels and colour bars."""

    name: str
    unit: str
    amplitude: bool = False  # counts of full scale, shown as % or dB on request

    @property
    def label(self) -> str:
        return f"{self.name} ({self.unit})" if self.unit else self.name


def quantity(mode: str, velocity: float | None = None, spectrum: str = "amplitude") -> Quantity:
    """The quantity and unit of a mode's values."""
    table = {
        "absmax": Quantity("peak amplitude", "counts", True),
        "max": Quantity("largest sample", "counts", True),
        "min": Quantity("smallest sample", "counts", True),
        "power": Quantity("energy", "counts²"),
        "envelope": Quantity("envelope peak", "counts", True),
        "peak-to-peak": Quantity("peak-to-peak", "counts", True),
        "polarity": Quantity("polarity", ""),
        "tof": Quantity("time of flight", "ns"),
        "depth": Quantity("depth", "mm"),
        "thickness": Quantity("thickness", "ns" if velocity is None else "mm"),
        "frequency": (Quantity("spectral amplitude", "counts", True) if spectrum == "amplitude"
                      else Quantity("spectral phase", "rad")),
    }
    check_mode(mode)
    return table[mode]


def check_mode(mode: str) -> None:
    if mode not in MODES:
        raise ValueError(f"unknown C-scan mode {mode!r}; valid modes: {', '.join(MODES)}")


def check_velocity(velocity: float | None, mode: str) -> float:
    if velocity is None:
        raise ValueError(f"mode {mode!r} needs velocity=, the sound velocity in m/s (water 1480, silicon 8433)")
    value = float(velocity)
    low, high = VELOCITY_RANGE
    if not low <= value <= high:  # also refuses NaN
        hint = " (km/s? give m/s)" if 0 < value < low else ""
        raise ValueError(f"velocity {velocity!r} m/s is not a plausible sound velocity: expected "
                         f"{low:g} to {high:g} m/s{hint}")
    return value


def check_frequencies(frequency: float | tuple[float, float] | None, samplerate: float) -> tuple[float, float]:
    """(low, high) in MHz, both within 0 .. Nyquist; low == high for one frequency."""
    if frequency is None:
        raise ValueError("mode 'frequency' needs frequency=, in MHz (one value or a (low, high) band)")
    values = np.asarray(frequency, dtype=np.float64).ravel()
    if np.ndim(frequency) > 1 or values.size not in (1, 2):
        raise ValueError(f"frequency must be one value or a (low, high) band in MHz, got {frequency!r}")
    low, high = float(values[0]), float(values[-1])
    nyquist = samplerate / 2.0
    for value in (low, high):
        if not 0.0 <= value <= nyquist:
            hint = " (Hz? give MHz)" if value > 1e3 * nyquist else ""
            raise ValueError(f"frequency {value:g} MHz is outside 0 .. {nyquist:g} MHz, the range the "
                             f"sampling rate of {samplerate:g} MHz can show{hint}")
    if low > high:
        raise ValueError(f"the band needs low <= high, got ({low:g}, {high:g}) MHz")
    return low, high


def check_threshold(threshold: float, what: str) -> float:
    value = float(threshold)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"{what} must be a fraction of full scale between 0.0 and 1.0, got {threshold!r}")
    return value


def sample_range(scan: Scan, window: tuple[float, float] | None) -> tuple[int, int]:
    if window is None:
        scanlen = scan.raw.scanlen
        if scanlen == 0:
            raise ValueError("the scan has no samples")
        return 0, scanlen
    start, stop = window
    return scan._sample_range(float(start), float(stop))


def sample_times(positions: np.ndarray, starts: np.ndarray | None, origin: float, samplerate: float) -> np.ndarray:
    """ns of fractional sample positions of A-scans, each from its own start
    for a gated scan; NaN for A-scans that a gate found empty. `origin` is
    the first sample's exact time: the axis may start between two ns."""
    period = 1000.0 / samplerate
    offset = np.zeros(positions.shape, dtype=np.float64)
    if starts is not None and starts.size == positions.size:
        offset = starts.astype(np.float64)
        offset[starts < 0] = np.nan
    times: np.ndarray = origin + (positions.astype(np.float64) + offset) * period
    return times


def check_timing(timing: str, threshold: float | None) -> float | None:
    """The level in counts of an echo time: None for the envelope peak without threshold."""
    if timing == "peak":
        return None if threshold is None else check_threshold(threshold, "threshold") * FULL_SCALE
    if timing == "crossing":
        if threshold is None:
            raise ValueError("timing='crossing' needs threshold=, a fraction of full scale (0.0 to 1.0)")
        return check_threshold(threshold, "threshold") * FULL_SCALE
    raise ValueError(f"timing must be 'peak' or 'crossing', got {timing!r}")


def arrival(data: npt.NDArray[np.int8], begin: int, end: int, timing: str, level: float | None) -> np.ndarray:
    """Sample position of the echo in [begin, end) of every A-scan."""
    if timing == "peak":
        peak, position = per_block(_imaging.envelope_peak, data, begin, end)
        # No echo where the envelope stays flat at zero or below the threshold.
        silent = (peak <= 0.0) | (peak < (level or 0.0))
        return np.where(silent, np.nan, begin + position.astype(np.float64))
    return begin + per_block(_imaging.first_crossing, data, begin, end, level).astype(np.float64)


# Flat values of rows that hold the samples first.. of their A-scans:
# values(data, starts of those rows or None, first).
Values = Callable[[npt.NDArray[np.int8], "npt.NDArray[np.int32] | None", int], np.ndarray]


def plan(scan: Scan, mode: str, window: tuple[float, float] | None, *, threshold: float | None,
         timing: str, velocity: float | None, frequency: float | tuple[float, float] | None,
         spectrum: str, second: tuple[float, float] | None) -> tuple[tuple[int, int], Values]:
    """The samples one C-scan mode (the backend's own modes excluded) reads,
    and its values of any rows: every A-scan is reduced on its own, so rows
    read in blocks give the values of the whole scan. Every argument is
    checked here, before any row is read."""
    begin, end = sample_range(scan, window)
    if mode == "min":
        return (begin, end), lambda data, starts, first: per_block(
            _imaging.extremes, data, begin - first, end - first)[0]
    if mode == "peak-to-peak":
        def spread(data: npt.NDArray[np.int8], starts: Any, first: int) -> np.ndarray:
            low, high = per_block(_imaging.extremes, data, begin - first, end - first)
            return high.astype(np.int16) - low.astype(np.int16)
        return (begin, end), spread
    if mode == "envelope":
        return (begin, end), lambda data, starts, first: per_block(
            _imaging.envelope_peak, data, begin - first, end - first)[0]
    if mode == "polarity":
        level = check_threshold(0.1 if threshold is None else threshold, "threshold") * FULL_SCALE
        return (begin, end), lambda data, starts, first: per_block(
            _imaging.polarity, data, begin - first, end - first, level)
    if mode in ("tof", "depth"):
        speed = check_velocity(velocity, mode) if mode == "depth" else None
        echo = check_timing(timing, threshold)
        origin, rate = scan.tzero, scan.samplerate

        def flight(data: npt.NDArray[np.int8], starts: Any, first: int) -> np.ndarray:
            at = first + arrival(data, begin - first, end - first, timing, echo)
            tof = sample_times(at, starts, origin, rate)
            return tof if speed is None else tof * (speed * 5e-7)
        return (begin, end), flight
    if mode == "thickness":
        if second is None:
            raise ValueError("mode 'thickness' needs second=(start, stop), the window of the second echo in ns")
        speed = None if velocity is None else check_velocity(velocity, mode)
        echo = check_timing(timing, threshold)
        begin2, end2 = sample_range(scan, second)
        period = 1000.0 / scan.samplerate

        def between(data: npt.NDArray[np.int8], starts: Any, first: int) -> np.ndarray:
            first_at = arrival(data, begin - first, end - first, timing, echo)
            second_at = arrival(data, begin2 - first, end2 - first, timing, echo)
            delay: np.ndarray = (second_at - first_at) * period
            return delay if speed is None else delay * (speed * 5e-7)
        return (min(begin, begin2), max(end, end2)), between
    if mode == "frequency":
        return (begin, end), _frequency(scan, begin, end, frequency, spectrum)
    raise AssertionError(mode)


def reduce(scan: Scan, mode: str, window: tuple[float, float] | None, *, threshold: float | None,
           timing: str, velocity: float | None, frequency: float | tuple[float, float] | None,
           spectrum: str, second: tuple[float, float] | None) -> np.ndarray:
    """Flat values of one C-scan mode (the backend's own modes excluded) of a scan in memory."""
    _, values = plan(scan, mode, window, threshold=threshold, timing=timing, velocity=velocity,
                     frequency=frequency, spectrum=spectrum, second=second)
    return values(scan.raw.data, scan.starts, 0)


def _frequency(scan: Scan, begin: int, end: int, frequency: float | tuple[float, float] | None,
               spectrum: str) -> Values:
    if spectrum not in ("amplitude", "phase"):
        raise ValueError(f"spectrum must be 'amplitude' or 'phase', got {spectrum!r}")
    low, high = check_frequencies(frequency, scan.samplerate)
    n = end - begin
    # Amplitude of the sinusoid that gives the component: 2|X|/n.
    scale = 2.0 / n
    if low == high:
        cycles = low / scan.samplerate

        def component(data: npt.NDArray[np.int8], starts: Any, first: int) -> npt.NDArray[np.float32]:
            value = per_block(_imaging.spectral_component, data, begin - first, end - first, cycles)
            if spectrum == "phase":
                return np.angle(value).astype(np.float32)
            return (np.abs(value) * scale).astype(np.float32)
        return component
    if spectrum == "phase":
        raise ValueError("spectrum='phase' needs one frequency, not a band")
    # The DFT bins of the window inside the band; at least the nearest one.
    first_bin = math.ceil(low * n / scan.samplerate - 1e-9)
    last_bin = math.floor(high * n / scan.samplerate + 1e-9)
    if first_bin > last_bin:
        first_bin = last_bin = round((low + high) / 2 * n / scan.samplerate)
    return lambda data, starts, first: (per_block(
        _imaging.band_magnitude, data, begin - first, end - first, first_bin, last_bin) * scale).astype(np.float32)

"""Checks that public arguments are numbers in ondavex's units (MHz, ns).

A value far outside the plausible range of its unit is almost always given
in another unit (Hz for MHz, seconds for ns): the message says which.
"""

from __future__ import annotations

import math
from typing import SupportsFloat

# A plausible sampling rate: 1 kHz to 100 GHz, in MHz; and the sample
# spacings that go with it, in ns.
SAMPLERATE_RANGE_MHZ = (0.001, 100_000.0)
SPACING_RANGE_NS = (1e3 / SAMPLERATE_RANGE_MHZ[1], 1e3 / SAMPLERATE_RANGE_MHZ[0])


def finite_number(value: object, name: str, unit: str) -> float:
    """``value`` as a float; TypeError if it is not a number, ValueError if it is not finite."""
    if isinstance(value, (str, bytes)) or not isinstance(value, SupportsFloat):
        raise TypeError(f"{name} must be a number of {unit}, got {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number of {unit}, got {value!r}")
    return number


def sample_rate_mhz(value: object, name: str = "fs") -> float:
    """A sampling rate in MHz, refused (with a hint) where it looks like Hz."""
    rate = finite_number(value, name, "MHz")
    low, high = SAMPLERATE_RANGE_MHZ
    if rate <= 0:
        raise ValueError(f"{name} must be a positive number of MHz, got {value!r}")
    if rate > high:
        raise ValueError(f"{name}={rate!r} looks like Hz: ondavex takes MHz ({rate / 1e6:g} MHz if it is in Hz)")
    if rate < low:
        raise ValueError(f"{name}={rate!r} MHz is below {low:g} MHz; ondavex takes MHz between {low:g} and {high:g}")
    return rate


def cutoff_mhz(value: object, name: str, fs: float) -> float:
    """A filter frequency in MHz strictly between 0 and the Nyquist frequency ``fs / 2``."""
    frequency = finite_number(value, name, "MHz")
    nyquist = fs / 2
    if 0 < frequency < nyquist:
        return frequency
    # Far above the band (not just past its edge) yet inside it in MHz.
    if frequency >= 1e3 * nyquist and frequency / 1e6 < nyquist:
        raise ValueError(f"{name}={frequency!r} looks like Hz: ondavex takes MHz "
                         f"({frequency / 1e6:g} MHz if it is in Hz)")
    raise ValueError(f"{name} must lie between 0 and fs/2 = {nyquist:g} MHz, got {frequency!r}")


def spacing_ns(value: object, name: str = "d") -> float:
    """A sample spacing in ns, refused (with a hint) where it looks like seconds."""
    spacing = finite_number(value, name, "ns")
    low, high = SPACING_RANGE_NS
    if spacing <= 0:
        raise ValueError(f"{name} must be a positive number of ns, got {value!r}")
    if spacing < low:
        raise ValueError(f"{name}={spacing!r} looks like seconds: ondavex takes ns "
                         f"({spacing * 1e9:g} ns if it is in seconds)")
    if spacing > high:
        raise ValueError(f"{name}={spacing!r} ns is above {high:g} ns; ondavex takes ns between {low:g} and {high:g}")
    return spacing


def filter_frequencies(strategy: str, params: dict[str, object]) -> dict[str, object]:
    """The parameters of a Butterworth filter ("lp" or "bp") with its
    frequencies checked as MHz: ``fs`` a sampling rate, the cutoffs inside
    ``(0, fs/2)`` and in order. Other parameters pass unchanged."""
    checked = dict(params)
    fs = sample_rate_mhz(params["fs"])
    names = ("cutoff",) if strategy == "lp" else ("cutoff_low", "cutoff_high")
    cutoffs = [cutoff_mhz(params[name], name, fs) for name in names]
    if len(cutoffs) == 2 and not cutoffs[0] < cutoffs[1]:
        raise ValueError(f"cutoff_low must be below cutoff_high, got {cutoffs[0]!r} and {cutoffs[1]!r}")
    checked.update(zip(names, cutoffs), fs=fs)
    return checked

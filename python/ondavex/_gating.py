"""Threshold gating with samples kept before the crossing, and the counts a
gate reports. The plain gate (no samples before the crossing) runs in the
backend; these helpers find crossings block by block so that memory stays
bounded by one block of rows."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from _ondavex import SAMScan

from ._backend import private
from ._origin import origin, set_origin, shift_origin

_ROWS_PER_BLOCK = 4096


@dataclass(frozen=True)
class GateReport:
    """What a gate did to the A-scans of a scan.

    Attributes
    ----------
    total : int
        Number of A-scans gated.
    missed : int
        A-scans that never reached the threshold: their window is all zero
        and their start is -1.
    clamped : int
        A-scans whose window was shifted to fit inside the signal, because
        the crossing came less than ``pre`` samples after the first sample
        or less than ``length - pre`` samples before the last one.
    """

    total: int
    missed: int
    clamped: int


class GateWarning(UserWarning):
    """No A-scan reached the gate's threshold: the gated scan is all zero."""


def warn_if_nothing_crossed(starts: np.ndarray | None, threshold: float, stacklevel: int) -> None:
    """Warn when every A-scan of a gated scan lost its start (-1)."""
    if starts is None or starts.size == 0 or (starts != -1).any():
        return
    warnings.warn(f"gate: none of the {starts.size} A-scans reaches the threshold {threshold:g} "
                  f"(|x| >= {math.ceil(threshold * 127.0)} of 127), so every gated A-scan is zero "
                  "with start -1; lower the threshold", GateWarning, stacklevel=stacklevel + 1)


def renamed_lengths(length_samples: int | None, pre_samples: int, length: int | None,
                    pre: int | None) -> tuple[int, int]:
    """The gate's sample counts, taking the old keywords with a warning."""
    if length is not None:
        if length_samples is not None:
            raise TypeError("give length_samples only (length is its old name)")
        warnings.warn("gate(length=...) is now gate(length_samples=...)", DeprecationWarning, stacklevel=3)
        length_samples = length
    if pre is not None:
        if pre_samples != 0:
            raise TypeError("give pre_samples only (pre is its old name)")
        warnings.warn("gate(pre=...) is now gate(pre_samples=...)", DeprecationWarning, stacklevel=3)
        pre_samples = pre
    if length_samples is None:
        raise TypeError("gate() needs length_samples, the samples kept per A-scan")
    return length_samples, pre_samples


def check_gate_arguments(threshold: float, length: int, pre: int, scanlen: int) -> None:
    if not 0.0 <= threshold <= 1.0:  # also refuses NaN
        raise ValueError(f"threshold must be between 0.0 and 1.0, got {threshold!r}")
    if not 1 <= length <= scanlen:
        raise ValueError(f"length must be between 1 and the scan length {scanlen}, got {length}")
    if not 0 <= pre < length:
        raise ValueError(f"pre must be between 0 and length - 1 = {length - 1}, got {pre}")


def first_crossings(data: np.ndarray, threshold: float) -> np.ndarray:
    """Index of the first sample with |x| >= threshold * 127 per row, -1 if none."""
    # |x| >= t for an integer |x| is |x| >= ceil(t); int8 comparisons avoid
    # widening the block.
    level = math.ceil(threshold * 127.0)
    crossings = np.full(data.shape[0], -1, dtype=np.int64)
    if data.shape[1] == 0:
        return crossings
    if level == 0:
        crossings[:] = 0
        return crossings
    for begin in range(0, data.shape[0], _ROWS_PER_BLOCK):
        block = data[begin:begin + _ROWS_PER_BLOCK]
        reached = (block >= level) | (block <= -level)
        first = reached.argmax(axis=1)
        found = reached[np.arange(block.shape[0]), first]
        crossings[begin:begin + block.shape[0]] = np.where(found, first, -1)
    return crossings


def report(crossings: np.ndarray, length: int, pre: int, scanlen: int) -> GateReport:
    found = crossings >= 0
    start = crossings - pre
    clamped = found & ((start < 0) | (start > scanlen - length))
    return GateReport(total=int(crossings.size), missed=int((~found).sum()), clamped=int(clamped.sum()))


def backend_gate(raw: SAMScan, threshold: float, length: int, inplace: bool) -> SAMScan | None:
    """The backend's gate, keeping exact the origin it moves by a common start."""
    header, starts, scanlen = raw.header.copy(), raw.starts, raw.scanlen
    first = first_crossings(raw.data[:1], threshold)  # row 0 gives the common start
    if inplace:
        private(raw)._zgate_ip(threshold, length)
        gated = raw
    else:
        gated = private(raw)._zgate_copy(threshold, length)
    if gated.starts is None and first.size and first[0] >= 0:
        common = min(int(first[0]), scanlen - length) + (0 if starts is None else int(starts[0]))
        set_origin(gated.header, origin(header) + common * (1000.0 / header.samplerate))
    return None if inplace else gated


def gate_rows(data: np.ndarray, previous: np.ndarray | None, crossings: np.ndarray, length: int,
              pre: int) -> tuple[np.ndarray, np.ndarray]:
    """Per A-scan, `length` samples from `pre` before its crossing, and the
    windows' starts in the ungated acquisition (-1 where there is none);
    every row on its own, so rows gated in blocks give the whole's rows."""
    n, scanlen = data.shape
    found = crossings >= 0
    relative = np.clip(crossings - pre, 0, scanlen - length)
    windows = sliding_window_view(data, length, axis=1)
    out = windows[np.arange(n), np.where(found, relative, 0)]  # one (n, length) copy
    starts = np.where(found, relative, -1).astype(np.int32)
    if previous is not None:
        if previous.shape != starts.shape:
            raise ValueError(f"the scan has {previous.size} starts for {n} A-scans")
        kept = (previous != -1) & (starts != -1)
        starts = np.where(kept, previous + starts, -1).astype(np.int32)
        found = kept
    out[~found] = 0
    return out, starts


def common_start(starts: np.ndarray) -> int | None:
    """The start every A-scan shares, when there is one (and not -1)."""
    if starts.size and starts[0] >= 0 and (starts == starts[0]).all():
        return int(starts[0])
    return None


def gated_with_pre(raw: SAMScan, crossings: np.ndarray, length: int, pre: int) -> SAMScan:
    """A new scan holding, per A-scan, `length` samples from `pre` before its crossing."""
    out, starts = gate_rows(raw.data, raw.starts, crossings, length, pre)
    header = raw.header.copy()
    header.scanlen = length
    result_starts: np.ndarray | None = starts
    # A common shift belongs in the time origin, as the backend gate does.
    common = common_start(starts)
    if common is not None:
        shift_origin(header, common)
        result_starts = None
    gated = SAMScan.from_data(out, header, result_starts, raw.samlabels)
    gated.path = raw.path
    return gated

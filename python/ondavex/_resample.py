"""Pooling scans of different sample rates at one common rate: each scan's
A-scans resampled by a small rational factor (polyphase, as
``scipy.signal.resample_poly``), then pooled like any other scans."""

from __future__ import annotations

import json
from fractions import Fraction
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from _ondavex import preprocessing as _preprocessing

from ._dataset_meta import CubeMeta, cube_meta_of_scan
from ._origin import set_origin

if TYPE_CHECKING:
    from .scan import Scan

# Largest up or down factor: the filter has 20 taps per unit of it.
_MAX_FACTOR = 1000


def factors(rate: float, target: float) -> tuple[int, int]:
    """(up, down), coprime, with up / down = target / rate."""
    ratio = Fraction(target / rate).limit_denominator(_MAX_FACTOR)
    if ratio.numerator > _MAX_FACTOR or abs(float(ratio) - target / rate) > 1e-9 * target / rate:
        raise ValueError(f"resampling {rate:g} MHz to {target:g} MHz needs a ratio of small integers "
                         f"(up and down at most {_MAX_FACTOR}); pick a target rate that has one")
    return ratio.numerator, ratio.denominator


def resample_signals(signals: npt.NDArray[np.int8], up: int, down: int) -> npt.NDArray[np.float32]:
    """Every row resampled by up / down (float32, ceil(n * up / down) samples)."""
    resample = cast(Any, _preprocessing)._resample_poly
    return cast("npt.NDArray[np.float32]", resample(np.ascontiguousarray(signals), up, down))


def placeholder(scan: Scan, target: float, up: int, down: int) -> tuple[Scan, npt.NDArray[np.float32], CubeMeta]:
    """A scan of zeros with the resampled geometry, labels and starts (pooled
    in its place; its rows of X then receive the resampled signals), the
    resampled signals and the cube's provenance at the new rate."""
    from .scan import Scan

    nlines, cols, scanlen = scan.shape
    signals = resample_signals(scan.cube.reshape(nlines * cols, scanlen), up, down)
    meta = resampled_meta(cube_meta_of_scan(scan.raw, scan.path or None), target, up, down, scanlen)
    meta.tzero = scan.tzero
    new_starts = meta.starts
    zeros = np.zeros((nlines, cols, signals.shape[1]), np.int8)
    labels = scan.labels.reshape(nlines, cols) if scan.labels.size else None
    stand_in = Scan.from_array(zeros, target, tzero=scan.raw.header.tzero, resolution=scan.resolution,
                               labels=labels, label_names=scan.label_names if labels is not None else (),
                               starts=new_starts)
    set_origin(stand_in.raw.header, scan.tzero)
    return stand_in, signals, meta


def resampled_length(n: int, up: int, down: int) -> int:
    return -(-n * up // down)


def resampled_meta(cube: CubeMeta, target: float, up: int, down: int, scanlen: int) -> CubeMeta:
    """The provenance of a cube of `scanlen` samples resampled to `target`
    MHz: its rate and scan length in the header, its starts scaled."""
    starts = cube.starts
    if starts is not None:  # -1 (no crossing) stays -1
        starts = np.where(starts < 0, starts, np.rint(starts.astype(np.float64) * up / down)).astype(np.int32)
    header = cube.header
    if header is not None:
        fields = json.loads(header)
        fields.update(samplerate=target, scanlen=resampled_length(scanlen, up, down))
        header = json.dumps(fields, sort_keys=True, separators=(",", ":"))
    return CubeMeta(file=cube.file, samplerate=target, tzero=cube.tzero, header=header, starts=starts)

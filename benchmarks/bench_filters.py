"""Preprocessing filters and scan decimation against their SciPy / NumPy peers.

Run: .venv/bin/python benchmarks/bench_filters.py
"""

from __future__ import annotations

import os
import sys

import numpy as np
import scipy.ndimage
import scipy.signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Table  # noqa: E402

import _ondavex  # noqa: E402
from _ondavex import preprocessing as pp  # noqa: E402

ROWS, COLS = 4096, 1024
FS = 100e6


def numpy_minmax(x):
    lo = x.min(axis=1, keepdims=True)
    hi = x.max(axis=1, keepdims=True)
    r = hi - lo
    r[r == 0] = 1
    return (x - lo) / r


def main() -> None:
    rng = np.random.default_rng(0)
    x = (40 * rng.standard_normal((ROWS, COLS))).astype(np.float32)
    sos_lp = scipy.signal.butter(3, 10e6, fs=FS, output="sos")
    sos_bp = scipy.signal.butter(3, [5e6, 20e6], btype="bandpass", fs=FS, output="sos")

    table = Table(f"Preprocessing on a {ROWS} x {COLS} float32 matrix ({os.cpu_count()} cores)")
    table.compare("lp", lambda: pp.lp(x, 10e6, FS), lambda: scipy.signal.sosfilt(sos_lp, x), "sosfilt(butter 3)")
    table.compare("bp", lambda: pp.bp(x, 5e6, 20e6, FS), lambda: scipy.signal.sosfilt(sos_bp, x), "sosfilt(butter 3)")
    table.compare("savgol (11, 3)", lambda: pp.savgol(x, 11, 3),
                  lambda: scipy.signal.savgol_filter(x, 11, 3, mode="interp"), "savgol_filter")
    table.compare("medfilt (5)", lambda: pp.medfilt(x, 5),
                  lambda: scipy.ndimage.median_filter(x, size=(1, 5), mode="mirror"), "ndimage.median_filter")
    table.compare("detrend", lambda: pp.detrend(x), lambda: scipy.signal.detrend(x, axis=-1), "signal.detrend")
    table.compare("envelope", lambda: pp.envelope(x), lambda: np.abs(scipy.signal.hilbert(x, axis=-1)),
                  "abs(signal.hilbert)")
    table.compare("moving_average (5)", lambda: pp.moving_average(x, 5),
                  lambda: scipy.ndimage.uniform_filter1d(x, 5, axis=-1, mode="constant"), "ndimage.uniform_filter1d")
    table.compare("gate (100, 900)", lambda: pp.gate(x, 100, 900), lambda: x[:, 100:900].copy(), "numpy slice copy")
    table.compare("normalize (minmax)", lambda: pp.normalize(x, "minmax"), lambda: numpy_minmax(x), "numpy")

    if hasattr(_ondavex.SAMScan, "_downsample"):
        raw = rng.integers(-128, 128, size=(ROWS, COLS), dtype=np.int8)
        header = _ondavex.SAMHeader()
        header.nlines, header.scanspline, header.scanlen, header.samplerate = 64, 64, COLS, 100.0

        def ours():
            scan = _ondavex.SAMScan.from_data(raw, header)
            scan._downsample(4, "decimate")

        table.compare("SAMScan._downsample(4, 'decimate')", ours,
                      lambda: scipy.signal.decimate(raw, 4, n=8, ftype="iir", zero_phase=True), "signal.decimate")

    print()
    print(table.markdown())


if __name__ == "__main__":
    main()

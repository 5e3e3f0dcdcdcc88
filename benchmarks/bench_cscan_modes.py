"""Scan.cscan's measuring modes on a 256 x 256 x 1024 scan against the
straightforward NumPy/SciPy code a user would write for each, and the
envelope and frequency modes against one FFT pass over the data.

The peers run block by block (4096 A-scans) so that their float copies fit
in memory, as a careful user would run them.

    python benchmarks/bench_cscan_modes.py [--size 256] [--samples 1024]
"""

from __future__ import annotations

import argparse
import os

import numpy as np
from scipy.signal import hilbert

import ondavex

from common import Table, best_time, peak_rss_mib

RATE = 250.0  # MHz
BLOCK = 4096


def synthetic(size: int, samples: int) -> ondavex.Scan:
    """Two echoes per A-scan at varying times, some inverted, plus noise."""
    rng = np.random.default_rng(0)
    t = np.arange(samples) * (1000.0 / RATE)
    cube = np.empty((size, size, samples), np.int8)
    for line in range(size):
        at = 400.0 + 100.0 * np.arange(size) / size + 50.0 * line / size
        sign = np.where(rng.random(size) < 0.2, -1.0, 1.0)
        dt1 = t[None, :] - at[:, None]
        dt2 = dt1 - 1200.0
        signal = 100.0 * np.exp(-0.5 * (dt1 / 12.0) ** 2) * np.cos(2 * np.pi * 0.05 * dt1)
        signal += 60.0 * sign[:, None] * np.exp(-0.5 * (dt2 / 12.0) ** 2) * np.cos(2 * np.pi * 0.05 * dt2)
        signal += rng.normal(0.0, 3.0, signal.shape)
        cube[line] = np.clip(np.rint(signal), -128, 127)
    return ondavex.Scan.from_array(cube, RATE)


def blocks(data: np.ndarray, fn) -> np.ndarray:
    return np.concatenate([fn(data[i:i + BLOCK]) for i in range(0, data.shape[0], BLOCK)])


def peer_envelope(x: np.ndarray) -> np.ndarray:
    return np.abs(hilbert(x.astype(np.float32), axis=-1)).max(axis=-1)


def peer_tof(x: np.ndarray) -> np.ndarray:
    env = np.abs(hilbert(x.astype(np.float32), axis=-1))
    p = np.clip(env.argmax(axis=-1), 1, env.shape[1] - 2)
    rows = np.arange(env.shape[0])
    a, b, c = env[rows, p - 1], env[rows, p], env[rows, p + 1]
    return p + 0.5 * (a - c) / (a - 2 * b + c)


def peer_crossing(x: np.ndarray, level: float) -> np.ndarray:
    m = np.abs(x.astype(np.int16))
    j = (m >= level).argmax(axis=-1)
    rows = np.arange(m.shape[0])
    before = m[rows, np.maximum(j - 1, 0)]
    return j - (m[rows, j] - level) / np.maximum(m[rows, j] - before, 1)


def peer_polarity(x: np.ndarray) -> np.ndarray:
    strongest = np.abs(x.astype(np.int16)).argmax(axis=-1)
    value = x[np.arange(x.shape[0]), strongest]
    return np.sign(value) * (np.abs(value.astype(np.int16)) >= 13)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--samples", type=int, default=1024)
    args = parser.parse_args()
    scan = synthetic(args.size, args.samples)
    data = scan.data
    n = args.samples
    k = round(50.0 * n / RATE)  # the 50 MHz bin
    # The two echoes' windows of the thickness mode, and their samples.
    first, second = (300.0, 700.0), (1500.0, 1900.0)
    s1, s2 = (np.flatnonzero((scan.time >= a) & (scan.time < b)) for a, b in (first, second))

    def peer_thickness(x: np.ndarray) -> np.ndarray:
        return ((s2[0] + peer_tof(x[:, s2[0]:s2[-1] + 1])) - (s1[0] + peer_tof(x[:, s1[0]:s1[-1] + 1]))) * (
            1000.0 / RATE)

    cases = [
        ("envelope", lambda: scan.cscan("envelope"), lambda: blocks(data, peer_envelope),
         "abs(hilbert).max"),
        ("tof (envelope peak)", lambda: scan.cscan("tof"), lambda: blocks(data, peer_tof),
         "hilbert, argmax, parabola"),
        ("depth", lambda: scan.cscan("depth", velocity=6000.0), lambda: blocks(data, peer_tof) * 4.0 * 6000 * 5e-7,
         "hilbert, argmax, parabola"),
        ("thickness", lambda: scan.cscan("thickness", window=first, second=second), lambda: blocks(data, peer_thickness),
         "hilbert of two windows, argmax, parabola"),
        ("tof (crossing)", lambda: scan.cscan("tof", timing="crossing", threshold=0.5),
         lambda: blocks(data, lambda x: peer_crossing(x, 63.5)), "argmax(|x| >= t), line"),
        ("peak-to-peak", lambda: scan.cscan("peak-to-peak"),
         lambda: blocks(data, lambda x: np.ptp(x.astype(np.int16), axis=-1)), "ptp(int16)"),
        ("min", lambda: scan.cscan("min"), lambda: data.min(axis=-1), "min"),
        ("polarity", lambda: scan.cscan("polarity"), lambda: blocks(data, peer_polarity), "abs.argmax, sign"),
        ("frequency (50 MHz)", lambda: scan.cscan("frequency", frequency=50.0),
         lambda: blocks(data, lambda x: 2 * np.abs(np.fft.rfft(x.astype(np.float32), axis=-1)[:, k]) / n),
         "rfft, then the bin"),
        ("frequency (40-60 MHz band)", lambda: scan.cscan("frequency", frequency=(40.0, 60.0)),
         lambda: blocks(data, lambda x: np.abs(np.fft.rfft(x.astype(np.float32), axis=-1)[
             :, round(40 * n / RATE):round(60 * n / RATE) + 1]).mean(axis=-1)), "rfft, then the band"),
    ]
    load_before = os.getloadavg()[0]
    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    table = Table(f"Scan.cscan modes on a {args.size} x {args.size} x {n} int8 scan ({threads} threads)")
    for name, ours, peer, peer_name in cases:
        table.compare(name, ours, peer, peer_name, repeat=3, min_time=0.0, budget=5.0)
    fft_pass = best_time(lambda: blocks(data, lambda x: np.fft.rfft(x.astype(np.float32), axis=-1)[:, 0]),
                         repeat=3, min_time=0.0, budget=5.0)
    print()
    print(table.markdown())
    print()
    print(f"One FFT pass (numpy rfft of every A-scan, blocked): {fft_pass * 1e3:.2f} ms")
    for case, ours, _, _ in table.rows:
        if case.startswith(("envelope", "frequency")):
            print(f"  {case:<28} {ours * 1e3:9.2f} ms = {ours / fft_pass:.2f} x one FFT pass")
    print(f"\nload average (1 min) {load_before:.1f} before, {os.getloadavg()[0]:.1f} after: the machine is shared")
    print(f"peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()

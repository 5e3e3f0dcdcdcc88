"""Every kernel against its peer over a grid of sizes, and how close each is to its limit.

Rows S in {1, 8, 64, 4096, 65536} by columns L in {64, 1024, 8192}; cells
whose input and output together exceed about 1 GiB are skipped. Each cell is
timed as the best of several calls (min-of-N), ours and the peer side by side
in the same process. Printed: the peer/ours ratio per cell, our time per
sample (ns) per cell, which should stay flat as S x L grows, and at
4096 x 1024 a limit column:

- one-pass kernels: the bytes the kernel must read and write, at the
  bandwidth of a large NumPy copy measured in the same run;
- spectral kernels: the real FFTs of the same windowed segments (float32)
  at the throughput of bare scipy.fft.rfft (pocketfft) on a cache-sized
  batch, spread over every core: the work no implementation of the
  transform avoids; for the envelope, the double-precision forward and
  inverse complex transforms of every row, measured the same way.

Run: .venv/bin/python benchmarks/bench_sweep.py [kernel ...]
"""

from __future__ import annotations

import gc
import os
import sys

import numpy as np
import scipy.fft
import scipy.ndimage
import scipy.signal
import scipy.stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import best_time  # noqa: E402
from _ondavex import SAMHeader, SAMScan, preprocessing as pp, utils  # noqa: E402

ROWS = [1, 8, 64, 4096, 65536]
COLS = [64, 1024, 8192]
LIMIT_CELL = (4096, 1024)
MAX_BYTES = 1 << 30
SAMPLERATE = 100.0  # MHz
FS = SAMPLERATE * 1e6
CORES = os.cpu_count() or 1


def best_of(fn, repeat: int = 5) -> float:
    """Best time of one call: rounds of enough calls to last 20 ms, at least three, within a second."""
    return best_time(fn, repeat=repeat, min_time=0.02, budget=1.0)


def segment_args(cols: int) -> tuple[int, int]:
    nperseg = min(256, cols)
    return nperseg, nperseg // 2


def windowed_segments(x: np.ndarray, nperseg: int, noverlap: int) -> np.ndarray:
    step = nperseg - noverlap
    frames = (x.shape[1] - nperseg) // step + 1
    idx = np.arange(frames)[:, None] * step + np.arange(nperseg)[None, :]
    return np.ascontiguousarray(x[:, idx] * scipy.signal.get_window("hann", nperseg).astype(np.float32))


class Case:
    """One cell's inputs, built once and shared by the kernels."""

    def __init__(self, rows: int, cols: int):
        rng = np.random.default_rng(rows * 7919 + cols)
        self.raw = rng.integers(-128, 128, size=(rows, cols), dtype=np.int8)
        self.scan = SAMScan.from_data(self.raw, SAMHeader(rows, 1, cols, SAMPLERATE, 0, 1.0))
        self.x = self.raw.astype(np.float32)
        self.psd = rng.gamma(2.0, 3.0, size=(rows, cols)).astype(np.float32)
        self.psd64 = self.psd.astype(np.float64)


def minmax(x):
    lo = x.min(axis=1, keepdims=True)
    r = x.max(axis=1, keepdims=True) - lo
    r[r == 0] = 1
    return (x - lo) / r


def spectral_kwargs(cols):
    nperseg, noverlap = segment_args(cols)
    return nperseg, noverlap, dict(fs=FS, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False, axis=-1)


# name -> (ours, peer, peer name, output bytes per input sample)
def kernels():
    def spectrogram(c):
        n, o, kw = spectral_kwargs(c.x.shape[1])
        return (lambda: c.scan.power_spectrogram(n, o),
                lambda: scipy.signal.spectrogram(c.x, scaling="density", mode="psd", **kw))

    def stft(c):
        n, o, kw = spectral_kwargs(c.x.shape[1])
        return (lambda: c.scan._compute_stft(n, o),
                lambda: scipy.signal.stft(c.x, boundary=None, padded=False, scaling="spectrum", **kw))

    def psd(c):
        n, o, kw = spectral_kwargs(c.x.shape[1])
        return (lambda: c.scan.psd(n, o),
                lambda: scipy.signal.welch(c.x, scaling="density", average="mean", **kw))

    return {
        "power_spectrogram": (spectrogram, "signal.spectrogram", 4),
        "_compute_stft": (stft, "signal.stft", 8),
        "psd": (psd, "signal.welch", 0),
        "savgol": (lambda c: (lambda: pp.savgol(c.x, 11, 3),
                              lambda: scipy.signal.savgol_filter(c.x, 11, 3, mode="interp")), "savgol_filter", 4),
        "detrend": (lambda c: (lambda: pp.detrend(c.x), lambda: scipy.signal.detrend(c.x, axis=-1)),
                    "signal.detrend", 4),
        "kurt": (lambda c: (lambda: utils.kurt(c.x), lambda: scipy.stats.kurtosis(c.x, axis=1, fisher=False)),
                 "stats.kurtosis", 0),
        "envelope": (lambda c: (lambda: pp.envelope(c.x), lambda: np.abs(scipy.signal.hilbert(c.x, axis=-1))),
                     "abs(signal.hilbert)", 4),
        "normalize": (lambda c: (lambda: pp.normalize(c.x, "minmax"), lambda: minmax(c.x)), "numpy minmax", 4),
        "moving_average": (lambda c: (lambda: pp.moving_average(c.x, 5),
                                      lambda: scipy.ndimage.uniform_filter1d(c.x, 5, axis=-1, mode="constant")),
                           "uniform_filter1d", 4),
        "spectral_flatness": (lambda c: (lambda: utils.spectral_flatness(c.psd),
                                         lambda: np.exp(np.log(c.psd64).mean(axis=1)) / c.psd64.mean(axis=1)),
                              "numpy", 0),
    }


def copy_bandwidth() -> float:
    """Bytes moved per second (read + write) by a large NumPy copy, best of several."""
    src = np.random.default_rng(0).standard_normal(LIMIT_CELL[0] * LIMIT_CELL[1] * 4).astype(np.float32)
    dst = np.empty_like(src)
    t = best_of(lambda: np.copyto(dst, src), repeat=10)
    return 2 * src.nbytes / t


def limits(case: Case, bandwidth: float) -> dict[str, tuple[float, str]]:
    """Lower bounds of each kernel's time at the limit cell, with what bounds it."""
    x = case.x
    traffic = lambda out_bytes: ((x.nbytes + out_bytes) / bandwidth, "memory")  # noqa: E731
    n, o = segment_args(x.shape[1])
    seg = windowed_segments(x, n, o).reshape(-1, n)
    # Transform throughput: a cache-sized batch, timed on one core, scaled
    # to every segment spread over every core.
    part = seg[:256]
    fft = best_of(lambda: scipy.fft.rfft(part, axis=-1, workers=1)) * (len(seg) / len(part)) / CORES
    rows = x[:16].astype(np.float64)

    def analytic_part():
        scipy.fft.ifft(scipy.fft.fft(rows, axis=-1, workers=1), axis=-1, workers=1, overwrite_x=True)

    analytic = best_of(analytic_part) * (len(x) / len(rows)) / CORES

    return {
        "power_spectrogram": (fft, "rfft f32"),
        "_compute_stft": (fft, "rfft f32"),
        "psd": (fft, "rfft f32"),
        "savgol": traffic(x.nbytes),
        "detrend": traffic(x.nbytes),
        "kurt": traffic(0),
        "envelope": (analytic, "fft+ifft f64"),
        "normalize": traffic(x.nbytes),
        "moving_average": traffic(x.nbytes),
        "spectral_flatness": ((case.psd.nbytes) / bandwidth, "memory"),
    }


def main() -> None:
    chosen = sys.argv[1:] or list(kernels())
    table = {k: v for k, v in kernels().items() if k in chosen}
    ratio: dict[str, dict] = {k: {} for k in table}
    per_sample: dict[str, dict] = {k: {} for k in table}
    at_limit: dict[str, float] = {}
    load = os.getloadavg()[0]
    print(f"# Kernel sweep ({CORES} cores, load average {load:.1f} at start; best of N calls)", flush=True)
    bandwidth = copy_bandwidth()
    print(f"copy bandwidth (read + write): {bandwidth / 1e9:.1f} GB/s", flush=True)
    limit_values = {}
    for rows in ROWS:
        for cols in COLS:
            case = None
            for name, (make, peer_name, out_per_sample) in table.items():
                if rows * cols * (4 + out_per_sample) > MAX_BYTES:
                    continue
                if case is None:
                    case = Case(rows, cols)
                ours, peer = make(case)
                t_ours, t_peer = best_of(ours), best_of(peer)
                ratio[name][(rows, cols)] = t_peer / t_ours
                per_sample[name][(rows, cols)] = t_ours / (rows * cols) * 1e9
                if (rows, cols) == LIMIT_CELL:
                    at_limit[name] = t_ours
                print(f"  {name:<18} {rows:>6} x {cols:<5} ours {t_ours * 1e3:10.3f} ms  {peer_name:<20} "
                      f"{t_peer * 1e3:10.3f} ms  x{t_peer / t_ours:7.2f}", flush=True)
            if case is not None and (rows, cols) == LIMIT_CELL:
                limit_values = limits(case, bandwidth)
            del case
            gc.collect()

    cells = [(r, c) for r in ROWS for c in COLS]
    head = " | ".join(f"{r}x{c}" for r, c in cells)
    print()
    print(f"### Speed-up over the peer (peer time / ours), load average {load:.1f}")
    print()
    print(f"| kernel | {head} | ours at 4096x1024 (ms) | limit (ms) | ours / limit |")
    print("|---|" + "---:|" * (len(cells) + 3))
    for name in table:
        vals = " | ".join(f"{ratio[name][cell]:.2f}" if cell in ratio[name] else "-" for cell in cells)
        lim, what = limit_values.get(name, (float("nan"), ""))
        ours = at_limit.get(name, float("nan"))
        print(f"| {name} | {vals} | {ours * 1e3:.2f} | {lim * 1e3:.2f} ({what}) | {ours / lim:.2f} |")
    below = [f"{name} {r}x{c} ({v:.2f})" for name in table for (r, c), v in ratio[name].items() if v < 1.0]
    print()
    print(f"cells below 1x: {', '.join(below) or 'none'}")
    print()
    print("### Our time per sample (ns); flat along a row means cost linear in S x L")
    print()
    print(f"| kernel | {head} |")
    print("|---|" + "---:|" * len(cells))
    for name in table:
        vals = " | ".join(f"{per_sample[name][cell]:.2f}" if cell in per_sample[name] else "-" for cell in cells)
        print(f"| {name} | {vals} |")


if __name__ == "__main__":
    main()

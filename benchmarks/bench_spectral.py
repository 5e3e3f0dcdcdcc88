"""Spectral methods of SAMScan and utils.kurt against SciPy, plus the working memory of psd.

Run: .venv/bin/python benchmarks/bench_spectral.py
"""

from __future__ import annotations

import subprocess
import sys

import numpy as np
from scipy import signal, stats

from common import Table
from _ondavex import SAMHeader, SAMScan, utils

NLINES, COLS, SCANLEN = 64, 64, 1024  # 4096 A-scans
SAMPLERATE = 100.0  # MHz
NPERSEG, NOVERLAP = 256, 128

# Measured in a fresh process, on the first call (so that no freed buffer of
# an earlier call is still counted in the baseline): RSS before the call,
# peak RSS during it (the kernel's high-water mark is reset first), minus
# the result itself.
MEMORY_SCRIPT = r"""
import numpy as np
from _ondavex import SAMHeader, SAMScan

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

rows, scanlen = 65536, 1024
data = np.empty((rows, scanlen), np.int8)
rng = np.random.default_rng(0)
for r in range(0, rows, 4096):
    data[r:r + 4096] = rng.integers(-128, 128, size=(4096, scanlen), dtype=np.int8)
scan = SAMScan.from_data(data, SAMHeader(256, 256, scanlen, 100.0, 0, 1.0))
del data
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # reset the peak RSS
freqs, psd = scan.psd(256, 128)
peak = status("VmHWM")
print(rows * scanlen, psd.nbytes + freqs.nbytes, peak - before)
"""


def spectral_table() -> Table:
    rng = np.random.default_rng(0)
    data = rng.integers(-128, 128, size=(NLINES * COLS, SCANLEN), dtype=np.int8)
    scan = SAMScan.from_data(data, SAMHeader(COLS, NLINES, SCANLEN, SAMPLERATE, 0, 1.0))
    x = data.astype(np.float32)
    common = dict(fs=SAMPLERATE * 1e6, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False, axis=-1)

    table = Table(f"Spectral analysis: {NLINES * COLS} x {SCANLEN} int8 scan, nperseg {NPERSEG}, "
                  f"noverlap {NOVERLAP} (peer on the same rows as float32)")
    table.compare("SAMScan.psd", lambda: scan.psd(NPERSEG, NOVERLAP),
                  lambda: signal.welch(x, scaling="density", average="mean", **common), "scipy.signal.welch")
    table.compare("SAMScan.power_spectrogram", lambda: scan.power_spectrogram(NPERSEG, NOVERLAP),
                  lambda: signal.spectrogram(x, scaling="density", mode="psd", **common),
                  "scipy.signal.spectrogram")
    table.compare("SAMScan._compute_stft", lambda: scan._compute_stft(NPERSEG, NOVERLAP),
                  lambda: signal.stft(x, boundary=None, padded=False, scaling="spectrum", **common),
                  "scipy.signal.stft")

    m = rng.standard_normal((4096, 1024)).astype(np.float32)
    table.compare("utils.kurt (4096 x 1024 float32)", lambda: utils.kurt(m),
                  lambda: stats.kurtosis(m, axis=1, fisher=False), "scipy.stats.kurtosis")

    freqs, p = signal.welch(m[:, :512], nperseg=256, axis=-1)
    freqs, p = freqs.astype(np.float32), p.astype(np.float32)
    p64 = p.astype(np.float64)

    def numpy_entropy():
        q = p64 / p64.sum(axis=1, keepdims=True)
        return -(np.where(q > 0, q * np.log(np.where(q > 0, q, 1.0)), 0.0)).sum(axis=1) / np.log(2.0)

    table.compare("utils.spectral_entropy (4096 x 129)", lambda: utils.spectral_entropy(p), numpy_entropy, "numpy")
    table.compare("utils.spectral_flatness (4096 x 129)", lambda: utils.spectral_flatness(p),
                  lambda: np.exp(np.log(p64).mean(axis=1)) / p64.mean(axis=1), "numpy")
    table.compare("utils.spectral_centroid (4096 x 129)", lambda: utils.spectral_centroid(freqs, p),
                  lambda: (p * freqs).astype(np.float64).sum(axis=1) / p64.sum(axis=1), "numpy")
    table.compare("utils.spectral_energy_ratio (4096 x 129)", lambda: utils.spectral_energy_ratio(freqs, p, 0.1),
                  lambda: p64[:, freqs >= 0.1].sum(axis=1) / p64[:, freqs < 0.1].sum(axis=1), "numpy")
    one = m[0]
    table.compare("utils.fft_spec (one 1024-sample signal)", lambda: utils.fft_spec(one, 0.01),
                  lambda: (np.abs(np.fft.rfft(one.astype(np.float64))), np.fft.rfftfreq(one.size, 0.01)),
                  "numpy rfft/rfftfreq")
    return table


def psd_memory() -> str:
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], check=True, capture_output=True, text=True).stdout
    input_bytes, output_bytes, growth = (int(v) for v in out.split())
    mib = 1024.0 * 1024.0
    working = growth - output_bytes
    return (f"psd(256, 128) on a 65536 x 1024 int8 scan: input {input_bytes / mib:.1f} MiB, "
            f"result {output_bytes / mib:.1f} MiB, peak RSS growth during the call {growth / mib:.1f} MiB, "
            f"working memory beyond the result {working / mib:.1f} MiB")


def main() -> None:
    table = spectral_table()
    print()
    print(table.markdown())
    print()
    print(psd_memory())


if __name__ == "__main__":
    main()

"""Parts of a big lazy scan: one A-scan, a 64 x 64 region with its C-scan,
and the whole-scan streaming C-scan and PSD, in time and in peak memory
above the interpreter, against the in-memory path (load, then compute) and
h5py reading the same rows (with NumPy reducing them). Each case runs in a
fresh process on a warm page cache.

Aims: an A-scan under 20 ms and 50 MiB; a 64 x 64 region with its C-scan
under 100 ms; streaming reductions in bounded memory at 0.9x or better of
the in-memory path's MB/s and 3x or better of h5py's.

Run: .venv/bin/python benchmarks/bench_blocks.py [GiB]   (default 1)
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import ondavex

GIB = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
SAMPLES, COLS = 2048, 1024
LINES = max(1, int(GIB * 2**30) // (SAMPLES * COLS))

PROBE = r"""
import json, sys, time
import numpy as np, h5py, ondavex
def hwm():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")) / 1024
path, case = sys.argv[1:]
lines, cols = 64, 64
base = hwm()
t = time.perf_counter()
if case == "ascan":
    ondavex.open(path)[10, 10]
elif case == "ascan h5py":
    with h5py.File(path, "r") as f:
        f["data"][10 * 1024 + 10]
elif case == "region cscan":
    ondavex.open(path).region(lines=(0, 64), cols=(0, 64)).cscan()
elif case == "region cscan h5py":
    with h5py.File(path, "r") as f:
        d = f["data"]
        np.abs(np.stack([d[l * 1024:l * 1024 + 64] for l in range(64)]).astype(np.int16)).max(axis=2)
elif case.startswith("cscan") or case.startswith("psd"):
    how = case.split()[1]
    window = (100.0, 200.0) if "window" in case else None
    if how == "h5py":
        with h5py.File(path, "r") as f:
            d = f["data"]
            n = d.shape[0]
            s0, s1 = (25, 50) if window else (0, d.shape[1])
            step = 16 * 1024
            out = [np.abs(d[r:r + step, s0:s1].astype(np.int16)).max(axis=1) for r in range(0, n, step)]
    else:
        scan = ondavex.open(path, lazy=how == "stream")
        if case.startswith("psd"):
            scan.psd(256)
        else:
            scan.cscan("absmax", window=window)
print(json.dumps({"s": time.perf_counter() - t, "mib": hwm() - base}))
"""


def run(path: str, case: str) -> dict[str, float]:
    done = subprocess.run([sys.executable, "-c", PROBE, path, case], check=True, capture_output=True, text=True)
    result: dict[str, float] = json.loads(done.stdout)
    return result


def write(path: str) -> None:
    rng = np.random.default_rng(0)
    t = np.arange(SAMPLES, dtype=np.float32)
    cube = np.empty((LINES, COLS, SAMPLES), np.int8)
    for line in range(LINES):  # echoes at varying depths over noise: compresses like real A-scans
        depth = rng.uniform(200, 1800, size=(COLS, 1)).astype(np.float32)
        burst = 100.0 * np.exp(-(((t - depth) / 12.0) ** 2)) * np.sin(t * 0.9)
        cube[line] = np.clip(burst + rng.normal(0.0, 3.0, (COLS, SAMPLES)), -128, 127).astype(np.int8)
    ondavex.Scan.from_array(cube, samplerate=250.0).save(path)


def main() -> None:
    folder = tempfile.mkdtemp(prefix="bench_blocks_")
    try:
        path = os.path.join(folder, "big.h5sam")
        write(path)
        file_mb = os.path.getsize(path) / 1e6
        with open(path, "rb") as f:  # warm the page cache
            while f.read(64 << 20):
                pass
        print(f"### Parts of a lazy scan: {LINES} x {COLS} x {SAMPLES} int8 "
              f"({LINES * COLS * SAMPLES / 2**30:.2f} GiB, file {file_mb:.0f} MB)\n")
        print("| case | ours (ms) | ours peak (MiB) | peer | peer (ms) | peer peak (MiB) | ours MB/s | peer MB/s |")
        print("|---|---:|---:|---|---:|---:|---:|---:|")
        cases = [("ascan", "ascan h5py", "h5py"), ("region cscan", "region cscan h5py", "h5py + NumPy")]
        for how in ("", " window"):
            cases += [(f"cscan stream{how}", f"cscan memory{how}", "in-memory path"),
                      (f"cscan stream{how}", f"cscan h5py{how}", "h5py slabs + NumPy")]
        cases += [("psd stream", "psd memory", "in-memory path")]
        for ours_case, peer_case, peer_name in cases:
            ours, peer = run(path, ours_case), run(path, peer_case)
            rate = ("", "")
            if ours_case.startswith(("cscan", "psd")):
                rate = (f"{file_mb / ours['s']:.0f}", f"{file_mb / peer['s']:.0f}")
            print(f"| {ours_case} | {ours['s'] * 1e3:.1f} | {ours['mib']:.0f} | {peer_name} | "
                  f"{peer['s'] * 1e3:.1f} | {peer['mib']:.0f} | {rate[0]} | {rate[1]} |", flush=True)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()

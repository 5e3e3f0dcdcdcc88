"""Datasets: peak memory and time of pooling scans into X, the preprocessing
strategies against the same preprocessing function, and the per-row
accessors (spatial, handler_ids, get_cube_X) against the NumPy expression.

Run: .venv/bin/python benchmarks/bench_dataset.py [--scans 8] [--shape 256 256 1024]
                                                   [--rows 4096] [--scanlen 1024]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Table, best_time  # noqa: E402

from _ondavex import SAMDataset, SAMHeader, SAMScan  # noqa: E402

# Runs in a fresh interpreter: builds the scans, then pools them, and reports
# resident memory (current before, peak before and peak after) in MiB.
POOL_PROBE = """
import json, resource, sys, time
import numpy as np
from _ondavex import SAMDataset, SAMHeader, SAMScan

def rss_mib():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096 / 2**20

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

count, nlines, cols, scanlen, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = np.random.default_rng(0)
scans = []
for k in range(count):
    length = scanlen - 8 * (k % 2)  # unequal lengths, so padding happens
    data = rng.integers(-128, 128, size=(nlines * cols, length), dtype=np.int8)
    scans.append(SAMScan.from_data(data, SAMHeader(cols, nlines, length, 100.0, 0, 10.0)))
    del data
before, peak_before = rss_mib(), peak_mib()
t0 = time.perf_counter()
if mode == 'ours':
    X = SAMDataset(scans).X
else:  # the NumPy expression of the same pooling
    X = np.full((sum(len(s) for s in scans), max(s.scanlen for s in scans)), 0.0, np.float32)
    row = 0
    for s in scans:
        d = s.data
        X[row:row + len(d), :d.shape[1]] = d
        row += len(d)
seconds = time.perf_counter() - t0
print(json.dumps({'before': before, 'peak_before': peak_before, 'peak': peak_mib(), 'seconds': seconds,
                  'x_mib': X.nbytes / 2**20, 'scan_mib': scans[0].data.nbytes / 2**20}))
"""


def pool_probe(args, mode: str) -> dict:
    out = subprocess.run([sys.executable, "-c", POOL_PROBE, str(args.scans), *map(str, args.shape), mode], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def construction(args) -> None:
    nlines, cols, scanlen = args.shape
    print(f"### Pooling {args.scans} scans of {nlines} x {cols} x {scanlen} int8 (fresh process each, "
          f"{os.cpu_count()} cores, shared machine)")
    print()
    print("| road | X (MiB) | one scan int8 (MiB) | peak growth (MiB) | growth - X (MiB) | time (s) |")
    print("|---|---:|---:|---:|---:|---:|")
    for mode in ("ours", "numpy"):
        r = pool_probe(args, mode)
        growth = r["peak"] - r["before"]
        print(f"| {'SAMDataset(scans)' if mode == 'ours' else 'NumPy np.full + slice assignment'} | "
              f"{r['x_mib']:.0f} | {r['scan_mib']:.0f} | {growth:.0f} | {growth - r['x_mib']:.0f} | "
              f"{r['seconds']:.2f} |")
    print()


def small_dataset(rows: int, scanlen: int) -> SAMDataset:
    """Four cubes of rows / 4 A-scans each, of slightly different lengths."""
    rng = np.random.default_rng(1)
    side = int(np.sqrt(rows // 4))
    scans = []
    for k in range(4):
        length = scanlen - 16 * k
        data = rng.integers(-128, 128, size=(side * side, length), dtype=np.int8)
        scans.append(SAMScan.from_data(data, SAMHeader(side, side, length, 100.0, 0, 10.0 + k)))
    return SAMDataset(scans)


def strategies(args) -> None:
    ds = small_dataset(args.rows, args.scanlen)
    rows, width = ds.X.shape
    table = Table(f"_preprocess against the same preprocessing function on a {rows} x {width} float32 X")
    from _ondavex import preprocessing as pp

    cases = [
        ("lp", dict(cutoff=10e6, fs=100e6), lambda x: pp.lp(x, 10e6, 100e6)),
        ("bp", dict(cutoff_low=5e6, cutoff_high=20e6, fs=100e6), lambda x: pp.bp(x, 5e6, 20e6, 100e6)),
        ("normalize", {}, lambda x: pp.normalize(x, "minmax")),
        ("savgol", dict(window_length=11, polyorder=3), lambda x: pp.savgol(x, 11, 3)),
        ("medfilt", dict(kernel_size=5), lambda x: pp.medfilt(x, 5)),
        ("detrend", {}, pp.detrend),
        ("gate", {}, lambda x: pp.gate(x, 0, 0)),  # full width, so repeated calls keep the shape
        ("envelope", {}, pp.envelope),
        ("moving_average", dict(window=5), lambda x: pp.moving_average(x, 5)),
    ]
    for strategy, kwargs, peer in cases:
        x = ds.X
        table.compare(strategy, lambda: ds._preprocess(strategy, **kwargs), lambda: peer(x),
                      f"preprocessing.{strategy}", repeat=3, min_time=0.1)
    print()
    print(table.markdown())
    print()


def accessors(args) -> None:
    ds = small_dataset(args.rows, args.scanlen)
    shapes, res = ds.cube_shapes, ds.cube_resolutions
    counts = np.array([a * b for a, b in shapes])
    x = ds.X
    table = Table(f"Accessors of a {x.shape[0]} x {x.shape[1]} dataset of {len(shapes)} cubes")

    def numpy_spatial():
        idx = np.repeat(np.arange(len(shapes), dtype=np.int32), counts)
        xs, ys = [], []
        for (nlines, cols), r in zip(shapes, res):
            line, col = np.divmod(np.arange(nlines * cols), cols)
            xs.append((col * (r * 0.001)).astype(np.float32))
            ys.append((line * (r * 0.001)).astype(np.float32))
        return np.rec.fromarrays((idx, np.concatenate(xs), np.concatenate(ys)), names="idx,x,y")

    table.compare("spatial", lambda: ds.spatial, numpy_spatial, "np.repeat + divmod")
    table.compare("handler_ids", lambda: ds.handler_ids,
                  lambda: np.repeat(np.arange(len(shapes), dtype=np.int32), counts), "np.repeat")
    start, (nlines, cols) = counts[0], shapes[1]
    table.compare("get_cube_X(1)", lambda: ds.get_cube_X(1),
                  lambda: x[start:start + nlines * cols].reshape(nlines, cols, -1).copy(), "slice + reshape + copy")
    print()
    print(table.markdown())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=8, help="scans pooled in the memory case")
    parser.add_argument("--shape", type=int, nargs=3, default=[256, 256, 1024], metavar=("NLINES", "COLS", "SCANLEN"))
    parser.add_argument("--rows", type=int, default=16384, help="rows of X in the timing cases")
    parser.add_argument("--scanlen", type=int, default=1024, help="longest scan length in the timing cases")
    args = parser.parse_args()
    construction(args)
    strategies(args)
    accessors(args)


if __name__ == "__main__":
    main()

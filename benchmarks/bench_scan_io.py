"""Single-scan file I/O: our .h5sam writer and reader against h5py writing and
reading the same layout (same chunks, gzip 3), with our chunks compressed and
inflated on all cores and on one (OMP_NUM_THREADS=1, in a subprocess), the
file sizes, and the deferred ("mmap") open against the eager one, in time and
in resident memory. Aims on 2 cores: read at least 5x h5py, write at least 8x,
files no larger than h5py's.

Run: .venv/bin/python benchmarks/bench_scan_io.py
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

import h5py
import numpy as np

from common import Table, best_time

from _ondavex import SAMHeader, SAMLabels, SAMScan, io

NLINES, COLS, SCANLEN = 256, 256, 1024
N = NLINES * COLS
CHUNK_ROWS = min(N, 1048576 // SCANLEN)


def synthetic_scan(seed: int = 0) -> np.ndarray:
    """Echo bursts at varying depths over noise: compresses like real A-scans."""
    rng = np.random.default_rng(seed)
    t = np.arange(SCANLEN, dtype=np.float32)
    depth = rng.uniform(100, 900, size=(N, 1)).astype(np.float32)
    burst = np.exp(-(((t - depth) / 12.0) ** 2)) * np.sin(t * 0.9)
    signal = 100.0 * burst + rng.normal(0.0, 3.0, size=(N, SCANLEN)).astype(np.float32)
    return np.clip(signal, -128, 127).astype(np.int8)


def header() -> SAMHeader:
    return SAMHeader(COLS, NLINES, SCANLEN, 250.0, 0, 10.0, mode="echo", cellid="bench")


def labels() -> SAMLabels:
    return SAMLabels(np.zeros(N, np.int8), ["healthy", "defect"])


def h5py_write(path: str, data: np.ndarray, h: SAMHeader, names: list[str], values: np.ndarray) -> None:
    """The same layout through h5py: what another tool writing .h5sam would do."""
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key in ("scanspline", "nlines", "scanlen", "tzero", "downsample_factor"):
            g.attrs[key] = np.int64(getattr(h, key))
        for key in ("interpolated", "quality"):
            g.attrs[key] = np.uint8(getattr(h, key))
        for key in ("samplerate", "resolution"):
            g.attrs[key] = np.float64(getattr(h, key))
        for key in ("mode", "transducer_in", "transducer_through", "cellid"):
            g.attrs[key] = getattr(h, key)
        f.create_dataset("data", data=data, chunks=(CHUNK_ROWS, SCANLEN), compression="gzip", compression_opts=3)
        f.create_dataset("labels", data=values, chunks=(min(len(values), 65536),), compression="gzip",
                         compression_opts=3)
        width = max(1, max(len(n) for n in names))
        f.create_dataset("label_names", data=np.array(names, dtype=f"S{width}"), chunks=(1,), compression="gzip",
                         compression_opts=3)


def h5py_read(path: str):
    with h5py.File(path, "r") as f:
        attrs = dict(f["header"].attrs)
        return f["data"][...], attrs, f["labels"][...], [n.decode() for n in f["label_names"][...]]


# Resident memory of a fresh interpreter before and after opening the scan.
RSS_PROBE = """
import json, resource, sys
import _ondavex
def rss_mib():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096 / 2**20
before = rss_mib()
scan = _ondavex.SAMScan(sys.argv[1], mmap=sys.argv[2] == 'mmap')
opened = rss_mib()
len(scan.data)
loaded = rss_mib()
print(json.dumps({'before': before, 'opened': opened, 'loaded': loaded}))
"""


# Our write and read of the same scan on one thread, in a fresh interpreter.
ONE_THREAD_PROBE = """
import json, sys
sys.path.insert(0, sys.argv[1])
from bench_scan_io import synthetic_scan, header, labels
from common import best_time
from _ondavex import io
data, h, lab = synthetic_scan(), header(), labels()
write = best_time(lambda: io.write_h5sam(sys.argv[2], data, h, lab), repeat=3, min_time=0)
read = best_time(lambda: io.read_h5sam(sys.argv[2]), repeat=3, min_time=0)
print(json.dumps({'write': write, 'read': read}))
"""


def one_thread_times(path: str) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", ONE_THREAD_PROBE, here, path], check=True, capture_output=True,
                         text=True, env=env)
    return json.loads(out.stdout)


def rss_growth(path: str, mode: str) -> dict:
    out = subprocess.run([sys.executable, "-c", RSS_PROBE, path, mode], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    data = synthetic_scan()
    h, lab = header(), labels()
    names, values = lab.label_names, lab.labels.copy()
    print(f"scan {NLINES} x {COLS} x {SCANLEN} int8 ({data.nbytes / 2**20:.0f} MiB), chunks ({CHUNK_ROWS}, {SCANLEN}), "
          f"gzip 3, {os.cpu_count()} cores")
    table = Table(".h5sam I/O, 256 x 256 x 1024 int8")
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "ours.h5sam")
        peer_path = os.path.join(folder, "peer.h5sam")
        peer_write = best_time(lambda: h5py_write(peer_path, data, h, names, values), repeat=3, min_time=0)
        table.add("write_h5sam", best_time(lambda: io.write_h5sam(ours_path, data, h, lab), repeat=3, min_time=0),
                  peer_write, "h5py write")
        ours_size, peer_size = os.path.getsize(ours_path), os.path.getsize(peer_path)
        print(f"  file sizes: ours {ours_size / 2**20:.1f} MiB, h5py {peer_size / 2**20:.1f} MiB "
              f"(ours / h5py = {ours_size / peer_size:.3f})")
        peer_read = best_time(lambda: h5py_read(ours_path), repeat=3, min_time=0)
        table.add("read_h5sam", best_time(lambda: io.read_h5sam(ours_path), repeat=3, min_time=0), peer_read,
                  "h5py read")
        single = one_thread_times(os.path.join(folder, "one_thread.h5sam"))
        table.add("write_h5sam, one thread", single["write"], peer_write, "h5py write")
        table.add("read_h5sam, one thread", single["read"], peer_read, "h5py read")
        table.compare("SAMScan(path) eager", lambda: SAMScan(ours_path), lambda: h5py_read(ours_path), "h5py read",
                      repeat=3, min_time=0)
        table.add("open mmap=True vs eager open", best_time(lambda: SAMScan(ours_path, mmap=True), repeat=5),
                  best_time(lambda: SAMScan(ours_path), repeat=3, min_time=0), "eager SAMScan")
        table.compare("mmap open, then load()", lambda: SAMScan(ours_path, mmap=True).load(),
                      lambda: SAMScan(ours_path), "eager SAMScan", repeat=3, min_time=0)
        print()
        print(table.markdown())
        print()
        print("### Resident memory of a fresh process (MiB)")
        print()
        print("| open | after import | after open | growth at open | after touching data |")
        print("|---|---:|---:|---:|---:|")
        for mode in ("mmap", "eager"):
            r = rss_growth(ours_path, mode)
            print(f"| {mode} | {r['before']:.1f} | {r['opened']:.1f} | {r['opened'] - r['before']:.1f} | "
                  f"{r['loaded']:.1f} |")


if __name__ == "__main__":
    main()

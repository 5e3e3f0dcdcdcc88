"""Dataset file I/O: SAMDataset.save / load and the converter against h5py
making the same calls on the same .h5samd layout (same chunks, gzip 3), with
file sizes, with ours on all cores and on one (OMP_NUM_THREADS=1, in a
subprocess); the streaming converter's peak resident memory for 8 inputs
against 2 inputs of the same size, and its throughput beside the in-memory
road (load the scans, build the dataset, save it).

Times are the best of --repeat runs: the machine is shared, and the minimum
is the run least disturbed by others.

Run: .venv/bin/python benchmarks/bench_h5samd.py [--nlines 64 --cols 64 --scanlen 1024 --scans 4 --repeat 5]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import h5py
import numpy as np

from common import Table, best_time

from _ondavex import SAMDataset, SAMHeader, SAMLabels, SAMScan, io


def synthetic_scan(n: int, scanlen: int, seed: int) -> np.ndarray:
    """Echo bursts at varying depths over noise: compresses like real A-scans."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    depth = rng.uniform(0.1 * scanlen, 0.9 * scanlen, size=(n, 1)).astype(np.float32)
    burst = np.exp(-(((t - depth) / 12.0) ** 2)) * np.sin(t * 0.9)
    signal = 100.0 * burst + rng.normal(0.0, 3.0, size=(n, scanlen)).astype(np.float32)
    return np.clip(signal, -128, 127).astype(np.int8)


def write_inputs(folder: str, count: int, nlines: int, cols: int, scanlen: int) -> list[str]:
    paths = []
    n = nlines * cols
    for i in range(count):
        path = os.path.join(folder, f"scan{i}.h5sam")
        labels = SAMLabels((np.arange(n) % 2).astype(np.int8), ["healthy", "defect"])
        io.write_h5sam(path, synthetic_scan(n, scanlen, i), SAMHeader(cols, nlines, scanlen, 250.0, 0, 10.0), labels)
        paths.append(path)
    return paths


def matrix_chunks(rows: int, cols: int) -> tuple[int, int] | None:
    if rows == 0 or cols == 0:
        return None
    return (1 if 4 * cols > 1048576 else min(rows, 1048576 // (4 * cols)), cols)


def h5py_write(path: str, ds: SAMDataset) -> None:
    """The same layout through h5py: what another tool writing .h5samd would do."""
    labels = ds.labels
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=ds.X, chunks=matrix_chunks(*ds.X.shape), compression="gzip", compression_opts=3)
        f.create_dataset("labels", data=labels.labels, chunks=(min(len(labels), 65536),), compression="gzip",
                         compression_opts=3)
        names = labels.label_names
        f.create_dataset("label_names", data=np.array(names, dtype=f"S{max(1, max(map(len, names)))}"), chunks=(1,),
                         compression="gzip", compression_opts=3)
        f["cube_shapes"] = np.array(ds.cube_shapes, np.int32)
        f["cube_resolutions"] = np.array(ds.cube_resolutions, np.float64)
        f["scanlens"] = np.array(ds.scanlens, np.int32)
        f["unsupervised"] = np.uint8(ds.unsupervised)


def h5py_read(path: str):
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def h5py_convert(inputs: list[str], out: str) -> None:
    """The converter's calls through h5py: shapes first, then one input at a
    time read, padded to float32 and written into its rows of X."""
    shapes = []
    for path in inputs:
        with h5py.File(path, "r") as f:
            shapes.append(f["data"].shape)
    total, maxlen = sum(n for n, _ in shapes), max(length for _, length in shapes)
    labels = []
    with h5py.File(out, "w") as g:
        X = g.create_dataset("X", shape=(total, maxlen), dtype=np.float32, chunks=matrix_chunks(total, maxlen),
                             compression="gzip", compression_opts=3)
        row = 0
        for path in inputs:
            with h5py.File(path, "r") as f:
                data = f["data"][()]
                labels.append(f["labels"][()])
            block = np.zeros((len(data), maxlen), np.float32)
            block[:, :data.shape[1]] = data
            X[row:row + len(data)] = block
            row += len(data)
        values = np.concatenate(labels)
        g.create_dataset("labels", data=values, chunks=(min(len(values), 65536),), compression="gzip",
                         compression_opts=3)
        g.create_dataset("label_names", data=np.array([b"healthy", b"defect"]), chunks=(1,), compression="gzip",
                         compression_opts=3)
        g["cube_shapes"] = np.zeros((len(inputs), 2), np.int32)
        g["cube_resolutions"] = np.zeros(len(inputs))
        g["scanlens"] = np.array([length for _, length in shapes], np.int32)
        g["unsupervised"] = np.uint8(0)


def mib(path: str) -> float:
    return os.path.getsize(path) / 2**20


# Runs one road in a fresh interpreter and reports its peak resident memory:
# VmHWM, since ru_maxrss keeps the high-water mark of the forking parent.
PEAK = """
def peak_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
"""

ROAD = PEAK + """
import json, sys, time
from _ondavex import SAMDataset, SAMScan, io
road, out, *inputs = sys.argv[1:]
t0 = time.perf_counter()
if road == "convert":
    io.convert_h5sam_to_h5samd(inputs, out)
else:
    SAMDataset([SAMScan(p) for p in inputs]).save(out)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "peak_mib": peak_mib()}))
"""

# Our save, load and conversion on one thread, in a fresh interpreter.
ONE_THREAD = """
import json, sys
sys.path.insert(0, sys.argv[1])
from common import best_time
from _ondavex import SAMDataset, SAMScan, io
repeat, saved, out, *inputs = sys.argv[2:]
ds = SAMDataset([SAMScan(p) for p in inputs])
kw = dict(repeat=int(repeat), min_time=0)
print(json.dumps({"save": best_time(lambda: ds.save(out), **kw),
                  "load": best_time(lambda: SAMDataset.load(saved), **kw),
                  "convert": best_time(lambda: io.convert_h5sam_to_h5samd(inputs, out), **kw)}))
"""


def one_thread_times(repeat: int, saved: str, out: str, inputs: list[str]) -> dict:
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run([sys.executable, "-c", ONE_THREAD, here, str(repeat), saved, out, *inputs], check=True,
                            capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    return json.loads(result.stdout)


BASELINE = PEAK + """
import json
import _ondavex
print(json.dumps({"peak_mib": peak_mib()}))
"""


def run_road(road: str, out: str, inputs: list[str]) -> dict:
    result = subprocess.run([sys.executable, "-c", ROAD, road, out, *inputs], check=True, capture_output=True,
                            text=True)
    return json.loads(result.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nlines", type=int, default=64)
    parser.add_argument("--cols", type=int, default=64)
    parser.add_argument("--scanlen", type=int, default=1024)
    parser.add_argument("--scans", type=int, default=4, help="scans pooled for save/load")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n = args.nlines * args.cols
    x_mib = args.scans * n * args.scanlen * 4 / 2**20
    print(f"{args.scans} scans of {args.nlines} x {args.cols} x {args.scanlen}: X {x_mib:.0f} MiB float32, "
          f"chunks {matrix_chunks(args.scans * n, args.scanlen)}, gzip 3, {os.cpu_count()} cores, "
          f"best of {args.repeat}")
    with tempfile.TemporaryDirectory() as folder:
        inputs = write_inputs(folder, max(8, args.scans), args.nlines, args.cols, args.scanlen)
        pooled = inputs[: args.scans]
        ds = SAMDataset([SAMScan(p) for p in pooled])
        ours_path, peer_path = os.path.join(folder, "ours.h5samd"), os.path.join(folder, "peer.h5samd")
        ours_conv, peer_conv = os.path.join(folder, "ours_conv.h5samd"), os.path.join(folder, "peer_conv.h5samd")

        table = Table(f".h5samd I/O, X {ds.X.shape[0]} x {ds.X.shape[1]} float32")
        timing = dict(repeat=args.repeat, min_time=0)
        ours, peer = {}, {}
        ours["save"], peer["save"] = best_time(lambda: ds.save(ours_path), **timing), best_time(
            lambda: h5py_write(peer_path, ds), **timing)
        ours["load"], peer["load"] = best_time(lambda: SAMDataset.load(ours_path), **timing), best_time(
            lambda: h5py_read(ours_path), **timing)
        ours["convert"], peer["convert"] = best_time(lambda: io.convert_h5sam_to_h5samd(pooled, ours_conv),
                                                     **timing), best_time(lambda: h5py_convert(pooled, peer_conv),
                                                                          **timing)
        single = one_thread_times(args.repeat, ours_path, os.path.join(folder, "single.h5samd"), pooled)
        peers = {"save": "h5py write", "load": "h5py read", "convert": "h5py convert"}
        for case in ("save", "load", "convert"):
            table.add(case if case != "convert" else f"convert {args.scans} inputs", ours[case], peer[case],
                      peers[case])
        table.compare("load (file h5py wrote)", lambda: SAMDataset.load(peer_path), lambda: h5py_read(peer_path),
                      "h5py read", **timing)
        for case in ("save", "load", "convert"):
            table.add(f"{case}, one thread", single[case], peer[case], peers[case])
        del ds
        print()
        print(table.markdown())
        print()
        print("| file | ours (MiB) | h5py (MiB) |")
        print("|---|---:|---:|")
        print(f"| save | {mib(ours_path):.2f} | {mib(peer_path):.2f} |")
        print(f"| convert | {mib(ours_conv):.2f} | {mib(peer_conv):.2f} |")

        baseline = json.loads(subprocess.run([sys.executable, "-c", BASELINE], check=True, capture_output=True,
                                             text=True).stdout)["peak_mib"]
        one_input = n * args.scanlen * (1 + 4) / 2**20  # int8 signals plus their float32 block
        print()
        print("### Conversion: peak resident memory of a fresh process and throughput")
        print()
        print(f"Interpreter and module alone: {baseline:.0f} MiB. One input's int8 signals plus its float32 block: "
              f"{one_input:.0f} MiB.")
        print()
        print("| road | inputs | X (MiB) | peak RSS (MiB) | above baseline (MiB) | seconds | MB of X / s |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for road in ("convert", "in-memory"):
            for count in (2, 8):
                x_size = count * n * args.scanlen * 4
                r = run_road(road, os.path.join(folder, f"{road}{count}.h5samd"), inputs[:count])
                print(f"| {road} | {count} | {x_size / 2**20:.0f} | {r['peak_mib']:.0f} | "
                      f"{r['peak_mib'] - baseline:.0f} | {r['seconds']:.2f} | {x_size / 1e6 / r['seconds']:.1f} |",
                      flush=True)


if __name__ == "__main__":
    main()

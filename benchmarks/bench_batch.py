"""Batch throughput on Dask: files per second for features and C-scans with 1 and 2
worker processes against the plain sequential loop, and peak memory per worker.

    python benchmarks/bench_batch.py [--files 64] [--shape 128 128 1024] [--workers 1 2]

The aim: close to linear in workers against the loop on one thread (on a
2-core machine, 2 workers near twice that loop), and a worker's peak memory
bounded by one scan plus its float32 working set, whatever the number of files.
The plain loop runs the backend on every core already, so it gains less.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from ondavex import Scan, batch
from ondavex import _batch_tasks as tasks
from ondavex._batch_features import FeatureParams


def write_scans(folder: pathlib.Path, count: int, shape: tuple[int, int, int]) -> list[str]:
    """Noise, a tilted surface echo and a weaker interface echo, one file per scan."""
    nlines, cols, scanlen = shape
    rng = np.random.default_rng(0)
    paths = []
    surface = (scanlen // 8 + np.arange(cols) // 16)[None, :] + np.zeros((nlines, 1), dtype=np.int64)
    for i in range(count):
        cube = rng.integers(-6, 7, size=shape, dtype=np.int8)
        np.put_along_axis(cube, surface[..., None], 100, axis=2)
        np.put_along_axis(cube, surface[..., None] + scanlen // 4, -60, axis=2)
        path = folder / f"scan{i:03d}.h5sam"
        Scan.from_array(cube, samplerate=250.0, resolution=50.0).save(path)
        paths.append(str(path))
    return paths


def sequential(job: str, paths: list[str], out: pathlib.Path) -> float:
    """The plain loop in this process, doing what one task does per file."""
    start = time.perf_counter()
    for i, path in enumerate(paths):
        if job == "features":
            frame, _ = tasks.feature_part(path, FeatureParams())
            frame.to_parquet(out / f"part.{i:05d}.parquet", index=False)
        else:
            tasks.cscan_file(path, str(out / pathlib.Path(path).stem), "absmax", None, None)
    return time.perf_counter() - start


def sequential_one_thread(job: str, folder: pathlib.Path, out: pathlib.Path) -> float:
    """The loop in a fresh process whose backend runs on one thread, as each worker's does."""
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, __file__, "--loop", job, str(folder), str(out)], env=env,
                          capture_output=True, text=True, check=True, timeout=3600)
    return float(done.stdout)


def on_workers(job: str, paths: list[str], out: pathlib.Path, client: object) -> float:
    start = time.perf_counter()
    if job == "features":
        report = batch.features(paths, out, client=client)
    else:
        report = batch.cscans(paths, out, client=client)
    assert report.ok, report.errors
    return time.perf_counter() - start


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--shape", type=int, nargs=3, default=(128, 128, 1024), metavar=("LINES", "COLS", "SAMPLES"))
    parser.add_argument("--workers", type=int, nargs="+", default=(1, 2))
    parser.add_argument("--loop", nargs=3, metavar=("JOB", "IN", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop:  # the one-thread loop, run by sequential_one_thread
        job, folder, out = args.loop
        print(sequential(job, sorted(map(str, pathlib.Path(folder).glob("*.h5sam"))), pathlib.Path(out)))
        return
    shape = tuple(args.shape)
    scan_mib = np.prod(shape) / 2**20

    root = pathlib.Path(tempfile.mkdtemp(prefix="bench_batch_"))
    try:
        t0 = time.perf_counter()
        (root / "in").mkdir()
        paths = write_scans(root / "in", args.files, shape)
        print(f"{args.files} scans of {shape[0]} x {shape[1]} x {shape[2]} ({scan_mib:.0f} MiB each) "
              f"written in {time.perf_counter() - t0:.1f} s; {len(os.sched_getaffinity(0))} cores", flush=True)
        rows = []
        for job in ("features", "cscan"):
            out = root / f"{job}-loop"
            out.mkdir()
            seconds = sequential(job, paths, out)
            rows.append((job, "sequential loop", seconds, float("nan"), peak_mib()))
            print(f"  {job:<9} sequential loop  {args.files / seconds:6.2f} files/s", flush=True)
            out = root / f"{job}-loop1"
            out.mkdir()
            seconds = sequential_one_thread(job, root / "in", out)
            rows.append((job, "sequential loop, 1 thread", seconds, float("nan"), float("nan")))
            print(f"  {job:<9} loop, 1 thread   {args.files / seconds:6.2f} files/s", flush=True)
        for workers in args.workers:
            for job in ("features", "cscan"):
                # A fresh cluster per run: peak memory is per process and never goes down.
                with batch.local_client(workers) as client:
                    # Warm the workers (imports) so the figures are per-file work, not start-up.
                    batch.map_scans(len, paths[:workers], client=client)
                    idle = max(client.run(resident_mib).values())
                    seconds = on_workers(job, paths, root / f"{job}-{workers}", client)
                    peak = max(client.run(peak_mib).values())
                rows.append((job, f"{workers} worker(s)", seconds, idle, peak))
                print(f"  {job:<9} {workers} worker(s)      {args.files / seconds:6.2f} files/s   "
                      f"worker memory {idle:5.0f} MiB resident before, {peak:5.0f} MiB peak", flush=True)
        print()
        print("| job | run | files/s | speed-up over the loop | memory per process before / peak (MiB) |")
        print("|---|---|---:|---:|---:|")
        loop = {job: seconds for job, run, seconds, _, _ in rows if run == "sequential loop"}
        for job, run, seconds, idle, peak in rows:
            memory = "" if np.isnan(peak) else f"{peak:.0f}" if np.isnan(idle) else f"{idle:.0f} / {peak:.0f}"
            print(f"| {job} | {run} | {args.files / seconds:.2f} | {loop[job] / seconds:.2f}x | {memory} |")
        print(f"\nOne scan is {scan_mib:.0f} MiB as int8 and {4 * scan_mib:.0f} MiB as float32. The loop's "
              f"peak is this process's (all runs so far); the workers' is the largest of theirs. The plain "
              f"loop already runs the backend's loops on every core; each worker runs them on "
              f"cores / workers threads.")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

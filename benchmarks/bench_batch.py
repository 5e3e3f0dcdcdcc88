"""Batch throughput on Dask against the plain loop in one process, and the cost of preparing
a job over many files.

    python benchmarks/bench_batch.py [--files 300] [--shape 32 32 256] [--prepare 30000]

- features on FILES small files: the loop (open, features, one Parquet file per scan) against
  ``batch.features`` on a running local cluster of 1 and 2 workers. Aims: 0.8x the loop's
  files/s with one worker, 1.5x with two.
- C-scans on the same files: the loop against ``batch.cscans`` with one worker. Aim: 0.9x.
- preparing a job over PREPARE files (no work): expanding the pattern, grouping the files into
  tasks and submitting them until the scheduler holds them all. Aim: under 5 s. No-op tasks
  run to completion give the scheduler's tasks/s.

Files/s of the batch runs count the whole call on a running cluster (inputs, label pass,
tasks, the dataset's metadata, the report and the rename), not the cluster's start.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import tempfile
import time

import numpy as np

from ondavex import Scan, batch
from ondavex import _batch_tasks as tasks
from ondavex._batch_features import FeatureParams
from ondavex._batch_inputs import Input, group_by_bytes, resolve_inputs


# The mode options batch.cscans passes for an absmax C-scan with the defaults.
CSCAN_OPTIONS = {"threshold": None, "timing": "peak", "velocity": None, "frequency": None,
                 "spectrum": "amplitude", "second": None}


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
        path = folder / f"scan{i:05d}.h5sam"
        Scan.from_array(cube, samplerate=250.0, resolution=50.0).save(path)
        paths.append(str(path))
    return paths


def loop(job: str, paths: list[str], out: pathlib.Path) -> float:
    """The plain loop in this process: what a task does, one file after the other (after a
    first file, so that imports and first calls count neither here nor on the workers)."""
    out.mkdir()
    (out / "warm").mkdir()
    options = CSCAN_OPTIONS
    if job == "features":
        tasks.feature_parts([(paths[0], "warm.parquet")], str(out / "warm"), FeatureParams())
    else:
        tasks.cscan_files([(paths[0], "warm")], str(out / "warm"), "absmax", None, None, options)
    start = time.perf_counter()
    for path in paths:
        name = pathlib.Path(path).stem
        if job == "features":
            (outcome, _, _), = tasks.feature_parts([(path, name + ".parquet")], str(out), FeatureParams())
        else:
            outcome, = tasks.cscan_files([(path, name)], str(out), "absmax", None, None, options)
        assert outcome.error is None, outcome.error
    return time.perf_counter() - start


def on_cluster(job: str, paths: list[str], out: pathlib.Path, client: object) -> float:
    start = time.perf_counter()
    if job == "features":
        report = batch.features(paths, out, client=client)
    else:
        report = batch.cscans(paths, out, client=client)
    assert report.ok, report.errors
    return time.perf_counter() - start


def load_average() -> str:
    return " / ".join(f"{v:.1f}" for v in os.getloadavg()) + " (1 / 5 / 15 min)"


def noop(items: object) -> None:
    return None


def scheduled(dask_scheduler: object, prefix: str) -> int:
    return sum(1 for key in dask_scheduler.tasks if str(key).startswith(prefix))  # type: ignore[attr-defined]


def prepare(root: pathlib.Path, count: int, file_bytes: int, client: object) -> tuple[float, int]:
    """Seconds to expand the pattern over ``count`` files, group them as files of
    ``file_bytes`` each would be grouped for features, and submit the tasks until the
    scheduler holds them all (no work runs: the tasks are cancelled); the number of tasks."""
    folder = root / "many"
    folder.mkdir()
    for i in range(count):
        (folder / f"s{i:06d}.h5sam").touch()
    workers = len(client.scheduler_info(n_workers=-1)["workers"])  # type: ignore[attr-defined]
    start = time.perf_counter()
    found = resolve_inputs([str(folder / "*.h5sam")])
    files = [Input(f.path, file_bytes, f.mtime_ns) for f in found.files]  # sized as real scans would be
    groups = group_by_bytes(files, batch.TASK_BYTES["features"], batch.TASKS_PER_WORKER * workers)
    futures = client.map(noop, [[f.path for f in g] for g in groups], pure=False)  # type: ignore[attr-defined]
    prefix = futures[0].key.split("-")[0]
    while client.run_on_scheduler(scheduled, prefix=prefix) < len(futures):  # type: ignore[attr-defined]
        time.sleep(0.01)
    seconds = time.perf_counter() - start
    client.cancel(futures)  # type: ignore[attr-defined]
    return seconds, len(groups)


def tasks_per_second(client: object, count: int) -> float:
    """The scheduler's rate on one-item no-op tasks, run to completion."""
    start = time.perf_counter()
    client.gather(client.map(noop, range(count), pure=False))  # type: ignore[attr-defined]
    return count / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--shape", type=int, nargs=3, default=(32, 32, 256), metavar=("LINES", "COLS", "SAMPLES"))
    parser.add_argument("--prepare", type=int, default=30000)
    args = parser.parse_args()
    shape = tuple(args.shape)
    root = pathlib.Path(tempfile.mkdtemp(prefix="bench_batch_"))
    try:
        (root / "in").mkdir()
        paths = write_scans(root / "in", args.files, shape)
        size = os.path.getsize(paths[0])
        print(f"{args.files} scans of {shape[0]} x {shape[1]} x {shape[2]} ({size / 1024:.0f} KiB each on disk); "
              f"{len(os.sched_getaffinity(0))} cores; load average {load_average()}", flush=True)
        rows = []
        base = {}
        for job in ("features", "cscan"):
            seconds = loop(job, paths, root / f"{job}-loop")
            base[job] = seconds
            rows.append((job, "plain loop, this process", seconds, None))
        aims = {("features", 1): 0.8, ("features", 2): 1.5, ("cscan", 1): 0.9, ("cscan", 2): None}
        for workers in (1, 2):
            with batch.local_client(workers) as client:
                for job in ("features", "cscan"):
                    # Warm the workers (imports, first calls): the figures are per-file work.
                    warm = root / f"{job}-warm-{workers}"
                    on_cluster(job, paths[: 2 * workers], warm, client)
                    seconds = on_cluster(job, paths, root / f"{job}-{workers}", client)
                    rows.append((job, f"batch, {workers} worker(s)", seconds, aims[job, workers]))
                if workers == 2:
                    prepared, ntasks = prepare(root, args.prepare, size, client)
                    rate = tasks_per_second(client, 2000)
        print()
        print("| job | run | files/s | against the loop | aim |")
        print("|---|---|---:|---:|---:|")
        for job, run, seconds, aim in rows:
            aim_text = "" if aim is None else f"{aim:.1f}x"
            print(f"| {job} | {run} | {args.files / seconds:.1f} | {base[job] / seconds:.2f}x | {aim_text} |")
        print(f"| prepare | {args.prepare} files: expand, group into {ntasks} tasks, submit until the scheduler "
              f"holds them | {prepared:.2f} s | | < 5 s |")
        print(f"| scheduler | 2000 no-op tasks run to completion, 2 workers | {rate:.0f} tasks/s | | |")
        print(f"\nload average at the end: {load_average()} (other processes share the cores)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

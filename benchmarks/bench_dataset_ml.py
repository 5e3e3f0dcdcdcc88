"""Datasets for learning: splits of 10 million rows, int8 against float32
files (size and load), and the batch feed against an h5py-backed
torch Dataset read item by item.

Run: .venv/bin/python benchmarks/bench_dataset_ml.py [--rows 10000000] [--signals 60000] [--scanlen 1024]
Torch comparisons run when torch is installed (pip install torch==2.13.0).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Table, best_time  # noqa: E402

from ondavex import Dataset, Scan  # noqa: E402


def pooled(n_rows: int, n_cubes: int, scanlen: int, seed: int = 0) -> Dataset:
    """Cubes of random labels (three classes, a different mix per cube)."""
    rng = np.random.default_rng(seed)
    per = n_rows // n_cubes
    scans = []
    for k in range(n_cubes):
        p = rng.dirichlet([2.0, 1.0, 1.0])
        scans.append(Scan.from_array(np.zeros((1, per, scanlen), np.int8), 250.0,
                                     labels=rng.choice(3, size=(1, per), p=p),
                                     label_names=["healthy", "void", "crack"]))
    return Dataset.from_scans(scans)


def echoes(n: int, scanlen: int, seed: int = 1) -> np.ndarray:
    """A-scans as a transducer records them: two decaying echoes and noise, int8 counts."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    out = np.empty((n, scanlen), np.int8)
    for start in range(0, n, 4096):
        m = min(4096, n - start)
        d1 = rng.uniform(50, 200, (m, 1)).astype(np.float32)
        d2 = d1 + rng.uniform(100, 400, (m, 1)).astype(np.float32)
        wave = (100 * np.exp(-((t - d1) / 12) ** 2) * np.sin(0.6 * (t - d1))
                + 60 * np.exp(-((t - d2) / 15) ** 2) * np.sin(0.6 * (t - d2))
                + rng.normal(0, 2, (m, scanlen)))
        out[start:start + m] = np.clip(np.round(wave), -128, 127)
    return out


def bench_splits(rows: int) -> Table:
    table = Table(f"Splits of {rows:,} rows (100 cubes)")
    ds = pooled(rows, 100, 1)
    cube_ids = ds.cube_ids
    rng = np.random.default_rng(0)

    def numpy_grouped() -> object:
        test_cubes = rng.choice(100, 20, replace=False)
        mask = np.isin(cube_ids, test_cubes)
        return np.flatnonzero(~mask), np.flatnonzero(mask)

    def numpy_random() -> object:
        order = rng.permutation(rows)
        return np.sort(order[rows // 5:]), np.sort(order[: rows // 5])

    kw = dict(repeat=3, min_time=0.0)
    table.compare("split(0.2, by='cube', stratify=False)",
                  lambda: ds.split(0.2, seed=1, by="cube", stratify=False), numpy_grouped, "numpy isin of cubes", **kw)
    table.compare("split(0.2, by='cube') stratified-grouped",
                  lambda: ds.split(0.2, seed=1, by="cube"), numpy_grouped, "numpy isin of cubes", **kw)
    table.compare("split(0.2) random rows", lambda: ds.split(0.2, seed=1, stratify=False), numpy_random,
                  "numpy permutation+sort", **kw)
    table.compare("split(0.2) stratified rows", lambda: ds.split(0.2, seed=1), numpy_random,
                  "numpy permutation+sort", **kw)
    table.compare("kfold(5, by='cube')", lambda: ds.kfold(5, seed=1, by="cube"), numpy_grouped,
                  "numpy isin of cubes", **kw)
    return table


def bench_storage(folder: str, signals: int, scanlen: int) -> tuple[Table, str]:
    table = Table(f"int8 against float32 files ({signals:,} A-scans x {scanlen})")
    data = echoes(signals, scanlen)
    scans = [Scan.from_array(data[i::4][None], 250.0, labels=np.zeros((1, data[i::4].shape[0])))
             for i in range(4)]
    ds = Dataset.from_scans(scans)
    paths = {s: os.path.join(folder, f"{s}.h5samd") for s in ("float32", "int8")}
    saves = {}
    for storage, path in paths.items():
        t0 = time.perf_counter()
        ds.save(path, storage=storage)  # type: ignore[arg-type]
        saves[storage] = time.perf_counter() - t0
    sizes = {s: os.path.getsize(p) for s, p in paths.items()}

    def h5py_load(path: str) -> object:
        with h5py.File(path) as f:
            return f["X"].astype("float32")[:]

    kw = dict(repeat=3, min_time=0.0)
    loads = {}
    for storage, path in paths.items():
        loads[storage] = best_time(lambda p=path: Dataset.load(p), **kw)
        table.add(f"Dataset.load, {storage} file", loads[storage], best_time(lambda p=path: h5py_load(p), **kw),
                  "h5py X as float32")
    note = (f"file size: float32 {sizes['float32'] / 2**20:.1f} MiB, int8 {sizes['int8'] / 2**20:.1f} MiB "
            f"(ratio {sizes['int8'] / sizes['float32']:.3f}); save: float32 {saves['float32']:.2f} s, "
            f"int8 {saves['int8']:.2f} s; load ratio int8/float32 {loads['int8'] / loads['float32']:.2f}")
    print("  " + note, flush=True)
    return table, note


def bench_feed(folder: str, signals: int, scanlen: int) -> list[str]:
    """A-scans per second of one epoch of batches of 256."""
    data = echoes(signals, scanlen)
    ds = Dataset.from_scans([Scan.from_array(data[None], 250.0, labels=np.zeros((1, signals)))])
    path = os.path.join(folder, "feed.h5samd")
    ds.save(path)
    lines = []

    def rate(label: str, run, warm: bool = True) -> None:
        if warm:  # first touch of the pages and worker start-up aside
            run()
        t0 = time.perf_counter()
        n = run()
        per_s = n / (time.perf_counter() - t0)
        lines.append(f"| {label} | {per_s:,.0f} |")
        print(f"  {label:<60} {per_s:12,.0f} A-scans/s", flush=True)

    def numpy_epoch() -> int:
        return sum(len(x) for x, _ in ds.batches(256, split="all", seed=0))

    rate("Dataset.batches (NumPy, shuffled blocks, in memory)", numpy_epoch)
    try:
        import torch
        from torch.utils.data import DataLoader
    except ImportError:
        lines.append("| torch not installed: torch rows skipped | |")
        return lines

    class H5Items(torch.utils.data.Dataset):  # the usual per-item form
        def __init__(self, file: str) -> None:
            self.file, self.h5 = file, None
            with h5py.File(file) as f:
                self.n = f["X"].shape[0]

        def __len__(self) -> int:
            return self.n

        def __getitem__(self, i: int):
            if self.h5 is None:
                self.h5 = h5py.File(self.file)
            return torch.from_numpy(self.h5["X"][i]), int(self.h5["labels"][i])

    limit = min(signals, 20000)

    def items_epoch() -> int:
        n = 0
        for x, _ in DataLoader(H5Items(path), batch_size=256, shuffle=True, num_workers=0):
            n += len(x)
            if n >= limit:
                break
        return n

    def torch_batches(workers: int) -> int:
        loader = DataLoader(ds.to_torch(iterable=True, batch_size=256, seed=0), batch_size=None,
                            num_workers=workers)
        return sum(len(x) for x, _ in loader)

    def tensor_epoch() -> int:
        x = torch.from_numpy(ds.X)
        n = 0
        for i in torch.randperm(len(x)).split(256):
            n += len(x[i])
        return n

    rate(f"h5py per-item torch Dataset, DataLoader shuffle (first {limit:,})", items_epoch, warm=False)
    rate("Dataset.to_torch(iterable=True), DataLoader 0 workers", lambda: torch_batches(0))
    rate("Dataset.to_torch(iterable=True), DataLoader 2 workers", lambda: torch_batches(2))
    rate("in-memory tensor, random index batches", tensor_epoch)
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--signals", type=int, default=60_000)
    parser.add_argument("--scanlen", type=int, default=1024)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        splits = bench_splits(args.rows)
        storage, note = bench_storage(folder, args.signals, args.scanlen)
        feed = bench_feed(folder, args.signals, args.scanlen)
    print()
    print(splits.markdown())
    print()
    print(storage.markdown())
    print()
    print(note)
    print()
    print("### Feeding one epoch, batches of 256\n\n| feed | A-scans/s |\n|---|---:|")
    print("\n".join(feed))


if __name__ == "__main__":
    main()

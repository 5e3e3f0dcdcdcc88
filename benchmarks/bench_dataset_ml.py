"""Datasets for learning: splits of 10 million rows, int8 against float32
files (size and load), the batch feed against an h5py-backed torch Dataset
read item by item, and the feed of a lazy dataset from an int8 file of
--gib GiB (Dataset.load(path, lazy=True)).

Run: .venv/bin/python benchmarks/bench_dataset_ml.py [--rows 10000000] [--signals 60000] [--scanlen 1024]
     [--gib 0.5] [--only splits storage feed lazy]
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


class Rates:
    """A-scans per second of feeds, kept as lines of a markdown table."""

    def __init__(self, lines: list[str] | None = None) -> None:
        self.lines = lines if lines is not None else []
        self.per_s: dict[str, float] = {}

    def measure(self, label: str, run, warm=None) -> float:
        if warm is not None:  # first touch of the pages and worker start-up aside
            warm()
        t0 = time.perf_counter()
        n = run()
        self.per_s[label] = n / (time.perf_counter() - t0)
        self.lines.append(f"| {label} | {self.per_s[label]:,.0f} |")
        print(f"  {label:<66} {self.per_s[label]:12,.0f} A-scans/s", flush=True)
        return self.per_s[label]


def h5py_items(path: str):
    """The usual per-item torch Dataset over an h5py file, as float32 rows."""
    import torch

    class H5Items(torch.utils.data.Dataset):
        def __init__(self, file: str) -> None:
            self.file, self.h5 = file, None
            with h5py.File(file) as f:
                self.n = f["X"].shape[0]

        def __len__(self) -> int:
            return self.n

        def __getitem__(self, i: int):
            if self.h5 is None:
                self.h5 = h5py.File(self.file)
            return torch.from_numpy(self.h5["X"][i].astype(np.float32)), int(self.h5["labels"][i])

    return H5Items(path)


def bench_feed(folder: str, signals: int, scanlen: int) -> list[str]:
    """A-scans per second of one epoch of batches of 256."""
    data = echoes(signals, scanlen)
    ds = Dataset.from_scans([Scan.from_array(data[None], 250.0, labels=np.zeros((1, signals)))])
    path = os.path.join(folder, "feed.h5samd")
    ds.save(path)
    feed = Rates()

    def rate(label: str, run, warm: bool = True) -> None:
        feed.measure(label, run, run if warm else None)

    def numpy_epoch() -> int:
        return sum(len(x) for x, _ in ds.batches(256, split="all", seed=0))

    rate("Dataset.batches (NumPy, shuffled blocks, in memory)", numpy_epoch)
    try:
        import torch
        from torch.utils.data import DataLoader
    except ImportError:
        feed.lines.append("| torch not installed: torch rows skipped | |")
        return feed.lines

    limit = min(signals, 20000)

    def items_epoch() -> int:
        n = 0
        for x, _ in DataLoader(h5py_items(path), batch_size=256, shuffle=True, num_workers=0):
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
    return feed.lines


def int8_file(folder: str, gib: float, scanlen: int) -> str:
    """An int8 .h5samd of about `gib` GiB of signals, converted from .h5sam
    scans of 64 MiB each (never the whole matrix in memory)."""
    rows = int(gib * 2**30) // scanlen
    per_scan = max(1, (64 << 20) // scanlen)
    paths = []
    for k, start in enumerate(range(0, rows, per_scan)):
        n = min(per_scan, rows - start)
        labels = np.random.default_rng(k).choice(3, size=(1, n), p=[0.8, 0.1, 0.1])
        path = os.path.join(folder, f"part{k}.h5sam")
        Scan.from_array(echoes(n, scanlen, seed=k)[None], 250.0, labels=labels,
                        label_names=["healthy", "void", "crack"]).save(path)
        paths.append(path)
    out = os.path.join(folder, "lazy.h5samd")
    Dataset.convert(paths, out, storage="int8")
    for path in paths:
        os.remove(path)
    return out


def bench_lazy_feed(folder: str, gib: float, scanlen: int) -> list[str]:
    """A-scans per second feeding from a lazy int8 file: the NumPy batch
    iterator and a DataLoader of 4 workers over the lazy IterableDataset,
    against an h5py per-item torch Dataset and the in-memory tensor."""
    t0 = time.perf_counter()
    path = int8_file(folder, gib, scanlen)
    print(f"  wrote {os.path.getsize(path) / 2**30:.2f} GiB int8 file in {time.perf_counter() - t0:.0f} s",
          flush=True)
    lazy = Dataset.load(path, lazy=True)
    n = len(lazy)
    feed = Rates([f"| lazy int8 file, {n:,} A-scans x {scanlen} ({n * scanlen / 2**30:.2f} GiB of counts) | |"])
    rate, rates, lines = feed.measure, feed.per_s, feed.lines

    def numpy_epoch() -> int:
        return sum(len(x) for x, _ in lazy.batches(256, split="all", seed=0))

    rate("lazy Dataset.batches (NumPy, shuffled blocks)", numpy_epoch)
    try:
        import torch
        from torch.utils.data import DataLoader
    except ImportError:
        lines.append("| torch not installed: torch rows skipped | |")
        return lines

    def lazy_loader(limit: int | None = None) -> int:
        loader = DataLoader(lazy.to_torch(iterable=True, batch_size=256, seed=0), batch_size=None, num_workers=4,
                            persistent_workers=False)
        count = 0
        for x, _ in loader:
            count += len(x)
            if limit is not None and count >= limit:
                break
        return count

    rate("lazy to_torch(iterable=True), DataLoader 4 workers", lazy_loader,
         warm=lambda: lazy_loader(limit=4096))

    budget = 20.0  # seconds: it is slow, so a subset, extrapolated as a rate

    def items_epoch() -> int:
        count, t0 = 0, time.perf_counter()
        for x, _ in DataLoader(h5py_items(path), batch_size=256, shuffle=True, num_workers=0):
            count += len(x)
            if time.perf_counter() - t0 > budget:
                break
        return count

    rate(f"h5py per-item torch Dataset, DataLoader shuffle ({budget:.0f} s of it)", items_epoch)
    # The in-memory tensor: at most 1 GiB of float32 rows of the same file.
    rows = min(n, 2**30 // (4 * scanlen))
    x = torch.from_numpy(lazy.rows(np.arange(rows)))

    def tensor_epoch() -> int:
        count = 0
        for i in torch.randperm(len(x)).split(256):
            count += len(x[i])
        return count

    # Gathers of 256 rows run faster on one torch thread than on the
    # default pool when the cores are shared: the faster of the two counts.
    threads = torch.get_num_threads()
    memory = 0.0
    for count in sorted({threads, 1}):
        torch.set_num_threads(count)
        rate(f"in-memory float32 tensor, random index batches ({rows:,} rows, {count} torch threads)",
             tensor_epoch, warm=tensor_epoch)
        memory = max(memory, rates[f"in-memory float32 tensor, random index batches ({rows:,} rows, "
                                   f"{count} torch threads)"])
    torch.set_num_threads(threads)
    items = rates[f"h5py per-item torch Dataset, DataLoader shuffle ({budget:.0f} s of it)"]
    for label in ("lazy Dataset.batches (NumPy, shuffled blocks)", "lazy to_torch(iterable=True), DataLoader 4 workers"):
        lines.append(f"| {label}: against h5py per item | {rates[label] / items:,.1f}x (aim 5x) |")
        lines.append(f"| {label}: against the in-memory tensor | {rates[label] / memory:.2f}x (aim 0.5x) |")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--signals", type=int, default=60_000)
    parser.add_argument("--scanlen", type=int, default=1024)
    parser.add_argument("--gib", type=float, default=0.5, help="GiB of int8 signals in the lazy file")
    parser.add_argument("--only", nargs="+", choices=["splits", "storage", "feed", "lazy"],
                        default=["splits", "storage", "feed", "lazy"])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        splits = bench_splits(args.rows) if "splits" in args.only else None
        storage = bench_storage(folder, args.signals, args.scanlen) if "storage" in args.only else None
        feed = bench_feed(folder, args.signals, args.scanlen) if "feed" in args.only else None
        lazy = bench_lazy_feed(folder, args.gib, args.scanlen) if "lazy" in args.only else None
    if splits is not None:
        print()
        print(splits.markdown())
    if storage is not None:
        print()
        print(storage[0].markdown())
        print()
        print(storage[1])
    if feed is not None:
        print()
        print("### Feeding one epoch, batches of 256\n\n| feed | A-scans/s |\n|---|---:|")
        print("\n".join(feed))
    if lazy is not None:
        print()
        print("### Feeding from a lazy int8 file, batches of 256\n\n| feed | A-scans/s |\n|---|---:|")
        print("\n".join(lazy))


if __name__ == "__main__":
    main()

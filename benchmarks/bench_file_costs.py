"""Cost of files that are cheap to make and used to be dear to read: a header
of many attributes, many label names through the converter, and a few KB
that declare two billion A-scans. Ours against h5py doing the least it can
with the same file (listing the attributes, writing and reading the names,
opening the dataset); the aim is time linear in what the file stores (16,000
attributes and 100,000 names well under a second) and a refusal that costs
what a metadata read costs.

Run: .venv/bin/python benchmarks/bench_file_costs.py
"""

from __future__ import annotations

import os
import tempfile

import h5py
import numpy as np

from common import Table, best_time

from _ondavex import SAMHeader, SAMLabels, SAMScan, io


def base_scan(path: str, names: list[str] | None = None) -> None:
    names = names or ["healthy", "a"]
    io.write_h5sam(path, np.zeros((4, 8), np.int8), SAMHeader(2, 2, 8, 100.0, 0, 1.0), SAMLabels([1] * 4, names[:2]))


def with_attributes(folder: str, count: int) -> str:
    path = os.path.join(folder, f"attrs_{count}.h5sam")
    base_scan(path)
    with h5py.File(path, "r+") as f:
        for i in range(count):
            f["header"].attrs[f"x{i}"] = i
    return path


def with_names(folder: str, count: int) -> str:
    path = os.path.join(folder, f"names_{count}.h5sam")
    base_scan(path)
    with h5py.File(path, "r+") as f:
        del f["label_names"]
        f.create_dataset("label_names", data=["healthy"] + [f"n{i}" for i in range(count)], dtype=h5py.string_dtype())
    return path


def declaring_rows(folder: str, rows: int) -> str:
    path = os.path.join(folder, "declared.h5sam")
    base_scan(path)
    with h5py.File(path, "r+") as f:
        del f["data"], f["labels"]
        f.create_dataset("data", shape=(rows, 1), dtype="i1", chunks=(1, 1))
        for key, value in (("nlines", rows), ("scanspline", 1), ("scanlen", 1)):
            f["header"].attrs[key] = np.int64(value)
    return path


def h5py_attributes(path: str) -> None:
    with h5py.File(path, "r") as f:
        dict(f["header"].attrs)


def h5py_names_round_trip(path: str, out: str) -> None:
    with h5py.File(path, "r") as f:
        names = f["label_names"][...]
    with h5py.File(out, "w") as f:
        f.create_dataset("label_names", data=names.astype("S"), chunks=True, compression="gzip")
    with h5py.File(out, "r") as f:
        f["label_names"][...]


def refuse(path: str) -> None:
    try:
        SAMScan(path, mmap=True)
    except RuntimeError:
        return
    raise AssertionError("a declared size without storage was accepted")


def h5py_open(path: str) -> None:
    with h5py.File(path, "r") as f:
        f["data"].shape


def main() -> None:
    table = Table("File costs: what a small file can ask of a reader")
    with tempfile.TemporaryDirectory() as folder:
        for count in (1000, 4000, 16000):
            path = with_attributes(folder, count)
            table.compare(f"open, {count} header attributes", lambda: SAMScan(path, mmap=True),
                          lambda: h5py_attributes(path), "h5py attrs dict", repeat=3, budget=10)
        path = with_names(folder, 100000)
        out, peer_out = os.path.join(folder, "names.h5samd"), os.path.join(folder, "peer.h5")
        table.compare("convert, 100,000 label names", lambda: io.convert_h5sam_to_h5samd([path], out),
                      lambda: h5py_names_round_trip(path, peer_out), "h5py names write+read", repeat=3, budget=10)
        path = declaring_rows(folder, 2 * 10**9)
        print(f"  (a {os.path.getsize(path)} B file declaring 2e9 A-scans)")
        table.add("refuse 2e9 declared A-scans", best_time(lambda: refuse(path)), best_time(lambda: h5py_open(path)),
                  "h5py open + shape")
    print()
    print(table.markdown())


if __name__ == "__main__":
    main()

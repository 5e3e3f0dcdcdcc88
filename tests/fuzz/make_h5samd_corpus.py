"""Seed files for the .h5samd fuzzer: small datasets as our writer and our
converter lay them out (with and without Z and V, supervised or not), and as
another tool might write them with h5py.

Usage: make_h5samd_corpus.py OUTPUT_FOLDER
"""

import os
import sys

import h5py
import numpy as np

from _ondavex import SAMDataset, SAMHeader, SAMLabels, SAMScan, io


def scan(nlines, cols, scanlen, labels, names, seed):
    data = np.random.default_rng(seed).integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    return SAMScan.from_data(data, SAMHeader(cols, nlines, scanlen, 100.0, 0, 2.5), None, SAMLabels(labels, names))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    scans = [scan(2, 3, 8, [0, 1, 1, 0, 1, 0], ["healthy", "crack"], 1),
             scan(1, 2, 5, [2, 0], ["healthy", "crack", "void"], 2)]
    SAMDataset(scans).save(os.path.join(folder, "labelled.h5samd"))
    ds = SAMDataset(scans, unsupervised=True)
    ds.Z = np.ones((8, 3), np.float32)
    ds.V = np.zeros((8, 2), np.float32)
    ds.save(os.path.join(folder, "features.h5samd"))
    paths = []
    for i, s in enumerate(scans):
        paths.append(os.path.join(folder, f"part{i}.h5sam"))
        s.to_h5sam(paths[-1])
    io.convert_h5sam_to_h5samd(paths, os.path.join(folder, "converted.h5samd"))
    for p in paths:
        os.remove(p)
    with h5py.File(os.path.join(folder, "foreign.h5samd"), "w") as f:
        f["X"] = np.arange(24, dtype=np.float64).reshape(6, 4) * 0.25
        f["labels"] = np.array([0, 1, 1, 2, -1, 0], np.int8)
        f.create_dataset("label_names", data=["healthy", "crack", "void"], dtype=h5py.string_dtype())
        f["cube_shapes"] = np.array([[2, 2], [1, 2]], np.int64)
        f["cube_resolutions"] = np.array([2.5, 1.0])
        f["unsupervised"] = np.uint8(0)


if __name__ == "__main__":
    main(sys.argv[1])

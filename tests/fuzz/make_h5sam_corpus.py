"""Seed files for the .h5sam fuzzer: small scans as our writer and as other
tools (h5py) lay them out, so that mutations start from every storage form
the reader meets: chunked and contiguous, deflate and other filters, fixed
and variable-length strings, old and new object headers, dense attributes.

Usage: make_corpus.py OUTPUT_FOLDER
"""

import os
import sys

import h5py
import numpy as np

from _ondavex import SAMHeader, SAMLabels, SAMScan, io


def signals(n, scanlen, seed=0):
    return np.random.default_rng(seed).integers(-128, 128, size=(n, scanlen), dtype=np.int8)


def ours(folder):
    header = SAMHeader(3, 2, 5, 100.0, 40, 2.5, mode="echo", cellid="c-7")
    header.extra = {"i": 1, "f": 2.5, "b": True, "s": "text"}
    labels = SAMLabels([0, 1, 2, 2, -1, 0], ["healthy", "abc", "defghij"])
    io.write_h5sam(os.path.join(folder, "labelled.h5sam"), signals(6, 5), header, labels, [0, 1, 2, 3, 4, -1])
    scan = SAMScan.from_data(signals(16, 32, seed=1), SAMHeader(4, 4, 32, 50.0, 0, 1.0))
    scan.to_h5sam(os.path.join(folder, "unlabelled.h5sam"))


def foreign(path, libver="earliest", data_kw=None, vlen_names=False, many_attrs=False):
    with h5py.File(path, "w", libver=libver) as f:
        g = f.create_group("header")
        g.attrs["scanspline"] = np.int32(3)
        g.attrs["nlines"] = np.uint16(2)
        g.attrs["scanlen"] = np.int64(5)
        g.attrs["samplerate"] = np.int16(100)
        g.attrs["tzero"] = -3.7
        g.attrs["resolution"] = np.float32(2.5)
        g.attrs["quality"] = np.uint8(1)
        g.attrs["mode"] = np.bytes_(b"echo")  # fixed-length string
        g.attrs["cellid"] = "c-7"
        g.attrs["version"] = 3
        if many_attrs:  # beyond the compact limit: dense attribute storage
            for i in range(12):
                g.attrs[f"x{i}"] = i
        f.create_dataset("data", data=signals(6, 5), **(data_kw or {}))
        f.create_dataset("labels", data=np.array([0, 1, 1, 0, -1, 0], np.int8))
        names = ["healthy", "abc"]
        if vlen_names:
            f.create_dataset("label_names", data=names, dtype=h5py.string_dtype())
        else:
            f.create_dataset("label_names", data=np.array(names, "S7"))
        f.create_dataset("starts", data=np.arange(6, dtype=np.int32))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    ours(folder)
    foreign(os.path.join(folder, "contiguous.h5sam"))
    foreign(os.path.join(folder, "chunks.h5sam"), data_kw={"chunks": (2, 5), "compression": "gzip"}, vlen_names=True)
    foreign(os.path.join(folder, "filters.h5sam"), data_kw={"chunks": (3, 5), "shuffle": True, "fletcher32": True})
    foreign(os.path.join(folder, "latest.h5sam"), libver="latest", data_kw={"chunks": (2, 2)}, many_attrs=True)
    foreign(os.path.join(folder, "compact.h5sam"), libver="latest", vlen_names=True)


if __name__ == "__main__":
    main(sys.argv[1])

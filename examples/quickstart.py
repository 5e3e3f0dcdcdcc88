"""Quickstart: headers, labels and a scan: file round trip, images, gating,
spectra and preprocessing."""

import pathlib
import tempfile

import numpy as np

import _ondavex
from _ondavex import SAMHeader, SAMLabels, SAMScan, merge_labels, preprocessing, utils

print(_ondavex.__doc__)
print()

# An acquisition of 3 lines x 4 positions, 8 samples per A-scan at 100 MHz.
header = SAMHeader(4, 3, 8, 100.0, 500, 25.0, mode="echo", cellid="cell-07",
                   extra={"operator": "A. Smith", "gains_db": [12, 18]})
print("Header")
print(f"  grid            : {header.nlines} lines x {header.scanspline} positions")
print(f"  samples/A-scan  : {header.scanlen} at {header.samplerate} MHz, first at {header.tzero} ns")
# time() spans tzero .. tzero + scanlen sample periods, both ends included.
print(f"  time axis (ns)  : {np.array2string(header.time(), precision=1)}")
print(f"  extra           : {header.extra}")
print(f"  JSON            : {header}")
print(f"  stable hash     : {header.__hash__()}")
print(f"  copy is equal   : {header.copy() == header}")
print()

# One label per A-scan: -1 unlabeled, 0 healthy, then named classes.
labels = SAMLabels([0, 0, 1, 1, 2, -1, 0, 2, 2, -1, 0, 1], ["healthy", "void", "delamination"])
labels.verify_integrity()
print("Labels of scan A")
print(f"  values          : {labels.labels.tolist()}")
print(f"  names           : {labels.label_names}")
print(f"  classes         : {labels.num_classes} ({labels.unique_labels})")
print(f"  per class       : {labels.class_distribution()}")
print(f"  'VOID' is value : {labels.name_to_value('VOID')}")
print(f"  void vs rest    : {labels.to_binary('void').tolist()}")
print()

# Merge with a second scan whose classes are numbered differently.
other = SAMLabels([0, 1, 1, 2], ["healthy", "Delamination", "crack"])
merged = merge_labels([labels, other])
print("Labels of scans A and B merged by name")
print(f"  values          : {merged.labels.tolist()}")
print(f"  names           : {merged.label_names}")
print(f"  one-hot shape   : {merged.to_one_hot().shape}")

# Fold cracks into delaminations; the label space is compacted afterwards.
merged.relabel({"crack": "delamination"})
print("After relabel {'crack': 'delamination'}")
print(f"  values          : {merged.labels.tolist()}")
print(f"  names           : {merged.label_names}")
print(f"  per class       : {merged.class_distribution()}")
print()

# A synthetic scan: 32 x 32 positions, 512 samples each, one echo per A-scan
# whose depth varies across the grid.
nlines, cols, scanlen = 32, 32, 512
rng = np.random.default_rng(7)
t = np.arange(scanlen)
depth = 150 + (np.add.outer(np.arange(nlines), np.arange(cols)) * 3).ravel()
pulse = np.exp(-0.5 * ((t[None, :] - depth[:, None]) / 4.0) ** 2) * np.sin(0.8 * t[None, :])
data = np.clip(100 * pulse + rng.normal(0, 3, (nlines * cols, scanlen)), -128, 127).astype(np.int8)
scan_header = SAMHeader(cols, nlines, scanlen, 200.0, 1000, 10.0, mode="echo")
scan = SAMScan.from_data(data, scan_header, samlabels=SAMLabels.create_unlabeled(nlines * cols))
print("Scan")
print(f"  shape           : {scan.shape} grid, {scan.scanlen} samples per A-scan, {len(scan)} A-scans")

with tempfile.TemporaryDirectory() as folder:
    path = str(pathlib.Path(folder) / "demo.h5sam")
    scan.to_h5sam(path)
    lazy = SAMScan(path, mmap=True)
    print(f"  lazily opened   : loaded={lazy.loaded}, {len(lazy)} A-scans known without reading them")
    image = lazy.image("absmax")
    print(f"  C-scan 'absmax' : {image.shape} int8, loaded={lazy.loaded}, peak {image.max()}")

gated = scan._zgate_copy(0.5, 64)
print(f"  z-gated         : {gated.scanlen} samples kept per A-scan, starts {gated.starts[:4].tolist()} ...")
freqs, psd = scan.psd(128, 64)
peak = freqs[np.argmax(psd.mean(axis=0))]
print(f"  Welch PSD       : {psd.shape}, strongest frequency {peak / 1e6:.1f} MHz")

signals = scan.normalized_data()
smooth = preprocessing.lp(signals, 30e6, 200e6)
env = preprocessing.envelope(smooth)
print(f"  low-pass + env. : {env.shape} float32, kurtosis of first A-scan {utils.kurt(signals[:1])[0]:.1f}")

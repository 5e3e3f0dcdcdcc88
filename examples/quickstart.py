"""Quickstart: build a header and a label set, and look at what they hold."""

import numpy as np

import _ondavex
from _ondavex import SAMHeader, SAMLabels, merge_labels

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

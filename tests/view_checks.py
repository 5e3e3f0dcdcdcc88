"""Shared check: views taken before an in-place scan operation stay valid."""

import gc

import numpy as np
from numpy.testing import assert_array_equal


def check_views_survive(scan, operation, row=0, labels_replaced=False):
    """Views of data, one row and labels keep their memory and values after
    `operation(scan)` replaces the buffers and the scan itself is gone."""
    data_view, row_view, label_view = scan.data, scan[row], scan.labels
    data_copy, label_copy = data_view.copy(), label_view.copy()
    operation(scan)
    assert not np.shares_memory(data_view, scan.data)
    if labels_replaced:
        assert not np.shares_memory(label_view, scan.labels)
    del scan
    gc.collect()
    np.ones(1 << 20, dtype=np.int8)  # reuse of freed memory would show here
    assert_array_equal(data_view, data_copy)
    assert_array_equal(row_view, data_copy[row])
    assert_array_equal(label_view, label_copy)

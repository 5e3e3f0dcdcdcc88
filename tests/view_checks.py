"""Shared check: views taken before an in-place operation stay valid."""

import gc

import numpy as np
from numpy.testing import assert_array_equal


def _check_survived(views, copies):
    gc.collect()
    np.ones(1 << 20, dtype=np.int8)  # reuse of freed memory would show here
    for view, copy in zip(views, copies):
        assert_array_equal(view, copy)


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
    _check_survived([data_view, row_view, label_view], [data_copy, data_copy[row], label_copy])


def check_dataset_views_survive(ds, operation, replaced):
    """Views of X, Z and V keep their memory and values after
    `operation(ds)` replaces the matrices named in `replaced` and the
    dataset itself is gone."""
    views = {name: getattr(ds, name) for name in ("X", "Z", "V") if getattr(ds, name) is not None}
    copies = {name: view.copy() for name, view in views.items()}
    operation(ds)
    for name in replaced:
        new = getattr(ds, name)
        assert new is None or not np.shares_memory(views[name], new)
    del ds
    _check_survived(list(views.values()), list(copies.values()))

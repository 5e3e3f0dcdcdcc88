"""SAMScan._downsample / _downsampled against SciPy and NumPy."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal
from numpy.testing import assert_array_equal

from view_checks import check_views_survive

from _ondavex import SAMHeader, SAMLabels, SAMScan, io

INVALID_MODE = "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."


def random_signals(rows, scanlen, seed=0):
    return np.random.default_rng(seed).integers(-128, 128, size=(rows, scanlen), dtype=np.int8)


def make_scan(data, nlines=None, starts=None, samplerate=100.0, downsample_factor=1):
    rows, scanlen = data.shape
    nlines = rows if nlines is None else nlines
    cols = rows // nlines if nlines else 0
    header = SAMHeader(cols, nlines, scanlen, samplerate, 40, 2.5)
    header.downsample_factor = downsample_factor
    return SAMScan.from_data(data, header, starts)


def scipy_decimate_int8(data, q):
    """scipy.signal.decimate on the first q * floor(L / q) samples, then the int8 conversion."""
    m = q * (data.shape[1] // q)
    y = scipy.signal.decimate(data[:, :m].astype(np.float64), q, n=8, ftype="iir", zero_phase=True, axis=-1)
    out = np.where(y > 127, 127, np.trunc(np.nan_to_num(y, nan=-128.0)))
    return np.where(~(y >= -128), -128, out).astype(np.int8), y


# ---- 'decimate' ----

@pytest.mark.parametrize("q, scanlen, rows", [(2, 28, 3), (3, 100, 9), (4, 1024, 17), (5, 203, 10), (7, 500, 2),
                                              (13, 1000, 12), (2, 4096, 1)])
def test_decimate_matches_scipy(q, scanlen, rows):
    data = random_signals(rows, scanlen, seed=q)
    expected, filtered = scipy_decimate_int8(data, q)
    scan = make_scan(data)
    scan._downsample(q, "decimate")
    ours = scan.data
    assert ours.shape == (rows, scanlen // q)
    # A filtered value that lands on an integer may round to either side of it.
    on_integer = np.abs(filtered - np.round(filtered)) < 1e-9
    differ = ours != expected
    assert not (differ & ~on_integer).any()
    assert (np.abs(ours.astype(int) - expected.astype(int))[differ] <= 1).all()


def test_decimate_saturates_and_truncates():
    # A full-scale square wave overshoots the int8 range after filtering.
    data = np.tile(np.repeat(np.array([-128, 127], np.int8), 40), (2, 4))
    expected, filtered = scipy_decimate_int8(data, 2)
    assert filtered.max() > 127 and filtered.min() < -128
    scan = make_scan(data)
    scan._downsample(2)
    assert_array_equal(scan.data, expected)


def test_decimate_default_mode_and_factor_one():
    data = random_signals(4, 60)
    scan = make_scan(data)
    scan._downsample(1)
    assert_array_equal(scan.data, data)
    scan._downsample(3)
    assert_array_equal(scan.data, scipy_decimate_int8(data, 3)[0])


@pytest.mark.parametrize("scanlen, q", [(27, 2), (28, 3), (29, 3)])
def test_decimate_input_too_short(scanlen, q):
    data = random_signals(3, scanlen)
    scan = make_scan(data, starts=[1, 2, 3])
    with pytest.raises(ValueError, match=r"^decimate: input too short$"):
        scan._downsample(q, "decimate")
    assert_array_equal(scan.data, data)
    assert (scan.scanlen, scan.samplerate, scan.downsample_factor) == (scanlen, 100.0, 1)
    assert scan.starts.tolist() == [1, 2, 3]


def test_decimate_shortest_accepted_length():
    scan = make_scan(random_signals(2, 28))
    scan._downsample(2)
    assert scan.data.shape == (2, 14)


# ---- 'mean', 'median', 'sample' ----

def segments(data, q):
    n = data.shape[1] // q
    return data[:, :n * q].reshape(data.shape[0], n, q)


def numpy_reference(data, q, mode):
    seg = segments(data, q)
    if mode == "mean":
        return np.trunc(seg.astype(np.float64).sum(axis=-1) / q).astype(np.int8)
    if mode == "median":
        return np.trunc(np.median(seg.astype(np.float64), axis=-1)).astype(np.int8)
    return seg[:, :, 0].copy()


@pytest.mark.parametrize("mode", ["mean", "median", "sample"])
@pytest.mark.parametrize("q", [1, 2, 3, 4, 7, 100])
@pytest.mark.parametrize("rows", [3, 17])
def test_segment_modes_match_numpy(mode, q, rows):
    data = random_signals(rows, 100, seed=q)
    scan = make_scan(data)
    scan._downsample(q, mode)
    assert_array_equal(scan.data, numpy_reference(data, q, mode))


@pytest.mark.parametrize("mode, segment, value", [
    ("mean", [1, 2], 1), ("mean", [-1, -2], -1), ("mean", [-128, -128], -128), ("mean", [127, 127], 127),
    ("median", [5, 1, 3], 3), ("median", [4, 1, 3, 2], 2), ("median", [-4, -1, -3, -2], -2),
    ("median", [-128, 127], 0), ("sample", [9, -9, 0], 9),
])
def test_segment_values(mode, segment, value):
    scan = make_scan(np.array([segment], np.int8))
    scan._downsample(len(segment), mode)
    assert scan.data.tolist() == [[value]]


@pytest.mark.parametrize("value", [1, -1, 3, 127, -128])
def test_mean_of_a_constant_segment_is_its_value(value):
    # sum * (1/q) falls just below the whole mean for many q (49 * (1/49) < 1)
    qs = range(1, 130)
    data = np.full((len(qs), 260), value, np.int8)
    for row, q in enumerate(qs):
        scan = make_scan(data[row:row + 1])
        scan._downsample(q, "mean")
        assert (scan.data == value).all(), q


def test_sample_keeps_every_qth():
    data = np.arange(-20, 21, dtype=np.int8)[None, :]
    scan = make_scan(data)
    scan._downsample(4, "sample")
    assert scan.data[0].tolist() == list(range(-20, 21, 4))[:10]


# ---- Header, starts, copies ----

def test_header_and_starts_follow():
    data = random_signals(4, 1000)
    labels = SAMLabels([0, 1, -1, 0])
    header = SAMHeader(2, 2, 1000, 100.0, 40, 2.5)
    scan = SAMScan.from_data(data, header, [-1, 7, 8, 0], labels)
    scan.path = "somewhere.h5sam"
    scan._downsample(3, "mean")
    assert (scan.scanlen, scan.downsample_factor, scan.header.tzero) == (333, 3, 40)
    assert scan.samplerate == 100.0 / 3
    assert scan.data.shape == (4, 333)
    assert scan.starts.tolist() == [-1, 2, 2, 0]
    assert scan.labels.tolist() == [0, 1, -1, 0] and scan.path == "somewhere.h5sam"
    scan._downsample(2, "sample")
    assert (scan.scanlen, scan.downsample_factor) == (166, 6)
    assert scan.starts.tolist() == [-1, 1, 1, 0]


def test_starts_example():
    scan = make_scan(random_signals(4, 40), starts=[-1, 7, 8, 0])
    scan._downsample(2, "median")
    assert scan.starts.tolist() == [-1, 3, 4, 0]


def test_factor_equal_to_scanlen_leaves_one_sample():
    data = random_signals(3, 50)
    scan = make_scan(data)
    scan._downsample(50, "mean")
    assert scan.data.shape == (3, 1) and scan.scanlen == 1


@pytest.mark.parametrize("mode", ["decimate", "mean", "median", "sample"])
def test_views_taken_before_downsampling_stay_valid(mode):
    check_views_survive(make_scan(random_signals(12, 64, seed=3), nlines=3), lambda s: s._downsample(4, mode), row=5)


def test_downsampled_is_a_new_scan():
    data = random_signals(6, 90)
    scan = make_scan(data, nlines=2, starts=[0, 1, 2, 3, 4, 5])
    result = scan._downsampled(3, "median")
    assert isinstance(result, SAMScan)
    assert_array_equal(result.data, numpy_reference(data, 3, "median"))
    assert (result.scanlen, result.downsample_factor, result.starts.tolist()) == (30, 3, [0, 0, 0, 1, 1, 1])
    assert_array_equal(scan.data, data)
    assert (scan.scanlen, scan.downsample_factor, scan.starts.tolist()) == (90, 1, [0, 1, 2, 3, 4, 5])
    assert_array_equal(scan._downsampled(3).data, scipy_decimate_int8(data, 3)[0])


# ---- Errors: nothing changes ----

def snapshot(scan):
    return scan.data.copy(), scan.scanlen, scan.samplerate, scan.downsample_factor, scan.starts


@pytest.mark.parametrize("method", ["_downsample", "_downsampled"])
@pytest.mark.parametrize("factor, mode, error, message", [
    (2, "Mean", ValueError, INVALID_MODE),
    (2, "", ValueError, INVALID_MODE),
    (0, "mean", ValueError, "Downsampling factor must be at least 1."),
    (0, "decimate", ValueError, "Downsampling factor must be at least 1."),
    (31, "sample", ValueError, "Downsampling factor cannot be greater than scan length."),
])
def test_errors_leave_the_scan_unchanged(method, factor, mode, error, message):
    scan = make_scan(random_signals(2, 30), starts=[4, 5])
    before = snapshot(scan)
    with pytest.raises(error) as err:
        getattr(scan, method)(factor, mode)
    assert str(err.value) == message
    after = snapshot(scan)
    assert_array_equal(after[0], before[0])
    assert after[1:4] == before[1:4] and after[4].tolist() == before[4].tolist()


def test_negative_factor_is_a_type_error():
    scan = make_scan(random_signals(2, 30))
    with pytest.raises(TypeError):
        scan._downsample(-2, "mean")


def test_inconsistent_geometry_is_rejected_before_touching_memory():
    data = random_signals(2, 30)
    scan = make_scan(data)
    scan.header.scanlen = 300
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        scan._downsample(2, "mean")
    scan.header.scanlen = 30
    scan.starts = [1, 2, 3]
    with pytest.raises(ValueError, match="starts"):
        scan._downsample(2, "mean")
    assert_array_equal(scan.data, data)


def test_downsample_factor_overflow():
    scan = make_scan(random_signals(2, 30), downsample_factor=2**62)
    with pytest.raises(OverflowError):
        scan._downsample(4, "mean")
    assert scan.downsample_factor == 2**62 and scan.scanlen == 30


# ---- Deferred scans and threads ----

def test_deferred_scan_is_loaded_first(tmp_path):
    path = str(tmp_path / "scan.h5sam")
    data = random_signals(6, 64)
    io.write_h5sam(path, data, SAMHeader(3, 2, 64, 100.0, 40, 2.5), SAMLabels.create_unlabeled(6), [0, 3, 5, 7, 9, -1])
    scan = SAMScan(path, mmap=True)
    copy = scan._downsampled(4, "mean")
    assert_array_equal(copy.data, numpy_reference(data, 4, "mean"))
    assert not scan.loaded or scan.scanlen == 64
    scan = SAMScan(path, mmap=True)
    scan._downsample(4, "decimate")
    assert scan.loaded
    assert_array_equal(scan.data, scipy_decimate_int8(data, 4)[0])
    assert scan.starts.tolist() == [0, 0, 1, 1, 2, -1]


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
from _ondavex import SAMHeader, SAMScan
data = np.random.default_rng(5).integers(-128, 128, size=(37, 331), dtype=np.int8)
out = []
for q, mode in [(3, "decimate"), (4, "decimate"), (5, "mean"), (6, "median"), (7, "median")]:
    scan = SAMScan.from_data(data, SAMHeader(37, 1, 331, 100.0, 0, 1.0))
    scan._downsample(q, mode)
    out.append(scan.data.tobytes())
sys.stdout.write(hashlib.sha256(b"".join(out)).hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    def run(threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
        return subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, check=True, capture_output=True,
                              text=True).stdout

    assert run(1) == run(2) == run(3)

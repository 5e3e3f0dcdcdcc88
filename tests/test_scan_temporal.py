from fractions import Fraction

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from view_checks import check_views_survive

from _ondavex import SAMHeader, SAMLabels, SAMScan


def make_scan(data, nlines, cols, samplerate=100.0, tzero=0, starts=None, labels=None):
    data = np.ascontiguousarray(data, dtype=np.int8)
    header = SAMHeader(cols, nlines, data.shape[1], samplerate, tzero, 1.0)
    return SAMScan.from_data(data, header, starts, labels)


def ramp_data(n, scanlen, seed):
    """Noise whose envelope grows along each A-scan at a per-scan rate, so
    threshold crossings spread over the signal; some A-scans stay weak."""
    rng = np.random.default_rng(seed)
    envelope = rng.uniform(0.0, 1.6, size=(n, 1)) * np.linspace(0.0, 1.0, scanlen) * 128.0
    noise = rng.uniform(-1.0, 1.0, size=(n, scanlen))
    return np.clip(np.rint(noise * envelope), -128, 127).astype(np.int8)


# ---- time range selection ----


def numpy_time_range(data, samplerate, tzero, start_time, end_time):
    f = samplerate * 0.001
    i0 = max(int(np.rint((start_time - float(tzero)) * f)), 0)
    i1 = min(int(np.rint((end_time - float(tzero)) * f)), data.shape[1])
    # i0 * (1000 / samplerate) + tzero rounded once (a fused multiply-add).
    origin = float(Fraction(i0) * Fraction(1000.0 / samplerate) + Fraction(tzero))
    return data[:, i0:i1], round(origin)


@pytest.mark.parametrize(
    "samplerate, tzero, start_time, end_time",
    [
        (100.0, 0, 100.0, 200.0),  # samples 10..19
        (50.0, 0, 30.0, 90.0),  # 1.5 -> 2 and 4.5 -> 4 (ties to even)
        (50.0, 0, 50.0, 110.0),  # 2.5 -> 2 and 5.5 -> 6
        (30.0, 17, 100.0, 5000.0),  # end beyond the signal, tzero rounds up
        (100.0, 500, 0.0, 700.0),  # start before tzero
        (100.0, -200, -1e9, 1e9),  # whole signal
        (250.0, 3, 3.0, 7.0),  # a single sample
        (1000.0, 0, 119.4, 119.6),  # the last sample only
    ],
)
def test_time_range_select_matches_numpy(samplerate, tzero, start_time, end_time):
    data = ramp_data(6, 120, seed=1)
    labels = SAMLabels([0, 1, 1, -1, 0, 1], ["healthy", "crack"])
    scan = make_scan(data, 2, 3, samplerate, tzero, starts=[1, 2, 3, 4, 5, 6], labels=labels)
    scan.path = "from/file.h5sam"
    expected, origin = numpy_time_range(data, samplerate, tzero, start_time, end_time)
    result = scan._time_range_select(start_time, end_time)
    assert_array_equal(result.data, expected)
    assert result.scanlen == expected.shape[1] == result.header.scanlen
    assert result.header.tzero == origin
    assert result.starts is None and result.path == ""
    assert_array_equal(result.labels, labels.labels)
    assert result.label_names == ["healthy", "crack"]
    assert result.header.samplerate == samplerate and result.shape == (2, 3)
    # The source is untouched.
    assert_array_equal(scan.data, data)
    assert scan.starts is not None and scan.path == "from/file.h5sam"


def test_time_range_select_example():
    data = np.tile(np.arange(1000) % 128, (2, 1)).astype(np.int8)
    scan = make_scan(data, 1, 2, 100.0, 0)
    result = scan._time_range_select(100.0, 200.0)
    assert_array_equal(result.data[0], np.arange(10, 20))
    assert result.scanlen == 10 and result.header.tzero == 100


def test_time_range_select_ip_replaces_the_scan():
    data = ramp_data(4, 50, seed=2)
    scan = make_scan(data, 2, 2, 100.0, 0, starts=[1, 2, 3, 4])
    scan.path = "from/file.h5sam"
    scan._time_range_select_ip(100.0, 250.0)
    assert_array_equal(scan.data, data[:, 10:25])
    assert scan.scanlen == 15 and scan.header.tzero == 100
    assert scan.starts is None and scan.path == ""


@pytest.mark.parametrize(
    "start_time, end_time, message",
    [
        (5.0, 5.0, "Invalid time range [5.000000, 5.000000] ns"),  # both round to sample 0
        (200.0, 100.0, "Invalid time range [200.000000, 100.000000] ns"),
        (1e6, 2e6, "Invalid time range [1000000.000000, 2000000.000000] ns"),
        (-300.0, -100.0, "Invalid time range [-300.000000, -100.000000] ns"),
        (float("nan"), 100.0, "Invalid time range [nan, 100.000000] ns"),
        (0.0, float("nan"), "Invalid time range [0.000000, nan] ns"),
        (float("inf"), float("inf"), "Invalid time range [inf, inf] ns"),
    ],
)
def test_time_range_select_rejects_empty_windows(start_time, end_time, message):
    scan = make_scan(ramp_data(2, 1000, seed=3), 1, 2, 100.0, 0)
    for op in (scan._time_range_select, scan._time_range_select_ip):
        with pytest.raises(ValueError) as err:
            op(start_time, end_time)
        assert str(err.value) == message
    assert scan.scanlen == 1000


# ---- threshold gating ----


def numpy_zgate(data, threshold, length, starts=None):
    """Reference gating: (data, starts) with starts None when folded, and the folded origin in samples."""
    n, scanlen = data.shape
    magnitude = np.abs(data.astype(np.int16)).astype(np.float64)
    reached = np.ones_like(magnitude, dtype=bool) if np.isnan(threshold) else threshold * 127.0 <= magnitude
    found = reached.any(axis=1)
    window = np.minimum(reached.argmax(axis=1), scanlen - length)
    rel = np.where(found, window, -1)
    out = np.zeros((n, length), dtype=np.int8)
    for r in np.flatnonzero(found):
        out[r] = data[r, window[r]:window[r] + length]
    if starts is None:
        new = rel
    else:
        starts = np.asarray(starts, dtype=np.int64)
        aligned = (rel >= 0) & (starts >= 0)
        new = np.where(aligned, starts + rel, -1)
        out[~aligned] = 0
    new = new.astype(np.int32)
    if len(new) and new[0] >= 0 and (new == new[0]).all():
        return out, None, int(new[0])
    return out, new, 0


def check_gated(result, source_data, threshold, length, samplerate, tzero, starts=None):
    out, new_starts, origin = numpy_zgate(source_data, threshold, length, starts)
    assert_array_equal(result.data, out)
    if new_starts is None:
        assert result.starts is None
    else:
        assert result.starts.dtype == np.int32
        assert_array_equal(result.starts, new_starts)
    assert result.header.tzero == tzero + round(origin / samplerate * 1000.0)
    assert result.scanlen == length == result.header.scanlen


@pytest.mark.parametrize(
    "threshold, length",
    [(0.3, 10), (0.5, 40), (0.9, 64), (1.0, 5), (0.25, 1), (0.6, 100), (float("nan"), 7)],
)
@pytest.mark.parametrize("nlines, cols", [(1, 3), (4, 5)])
def test_zgate_copy_matches_numpy(threshold, length, nlines, cols):
    data = ramp_data(nlines * cols, 100, seed=nlines + length)
    scan = make_scan(data, nlines, cols, 100.0, 30)
    scan.path = "from/file.h5sam"
    result = scan._zgate_copy(threshold, length)
    check_gated(result, data, threshold, length, 100.0, 30)
    assert result.path == "from/file.h5sam"
    assert_array_equal(result.labels, scan.labels)
    # The source is untouched.
    assert_array_equal(scan.data, data)
    assert scan.starts is None and scan.scanlen == 100


@pytest.mark.parametrize("threshold, length", [(0.4, 30), (0.7, 8)])
def test_zgate_twice_accumulates(threshold, length):
    data = ramp_data(30, 90, seed=7)
    scan = make_scan(data, 5, 6, 100.0, 0)
    scan._zgate_ip(0.2, 60)
    first_data, first_starts = scan.data.copy(), scan.starts
    assert first_starts is not None
    scan._zgate_ip(threshold, length)
    check_gated(scan, first_data, threshold, length, 100.0, 0, starts=first_starts)
    failed = (scan.starts == -1)
    assert failed.any() and not failed.all()
    assert not scan.data[failed].any()


@pytest.mark.parametrize(
    "crossing, samplerate, tzero_shift",
    [(40, 100.0, 400), (1, 80.0, 12), (3, 80.0, 38), (0, 100.0, 0), (7, 33.0, 212)],
)
def test_zgate_common_start_moves_tzero(crossing, samplerate, tzero_shift):
    data = np.zeros((6, 200), dtype=np.int8)
    data[:, crossing] = [64, -64, 100, -128, 127, 70]
    scan = make_scan(data, 2, 3, samplerate, 1000)
    scan._zgate_ip(0.5, 100)
    assert scan.starts is None
    assert scan.header.tzero == 1000 + tzero_shift  # round half to even: 12.5 -> 12, 37.5 -> 38
    assert_array_equal(scan.data[:, 0], [64, -64, 100, -128, 127, 70])


def test_zgate_common_start_with_existing_starts():
    data = np.zeros((4, 50), dtype=np.int8)
    data[:, 10] = 100
    scan = make_scan(data, 2, 2, 100.0, 0, starts=[5, 5, 5, 5])
    scan._zgate_ip(0.5, 20)
    assert scan.starts is None and scan.header.tzero == 150


def test_zgate_common_unaligned_start_is_kept():
    scan = make_scan(np.zeros((4, 50), dtype=np.int8), 2, 2, 100.0, 0)
    scan._zgate_ip(0.5, 20)
    assert_array_equal(scan.starts, [-1, -1, -1, -1])
    assert scan.header.tzero == 0


def test_zgate_edge_crossings():
    data = np.zeros((4, 100), dtype=np.int8)
    data[0, 30] = -128  # magnitude 128 reaches threshold 1.0 (t = 127)
    data[1, 30] = 127
    data[1, 95] = -127
    data[2, 20] = 126  # never reaches 127
    data[3, 97] = -128  # beyond the last window start: clamped
    scan = make_scan(data, 2, 2, 100.0, 0)
    scan._zgate_ip(1.0, 10)
    assert_array_equal(scan.starts, [30, 30, -1, 90])
    assert scan.data[0, 0] == -128 and scan.data[1, 0] == 127
    assert not scan.data[2].any()
    assert scan.data[3, 7] == -128


def test_zgate_zero_threshold_gates_at_the_first_sample():
    data = ramp_data(6, 40, seed=9)
    scan = make_scan(data, 2, 3, 100.0, 0)
    scan._zgate_ip(0.0, 10)
    assert scan.starts is None and scan.header.tzero == 0
    assert_array_equal(scan.data, data[:, :10])


def test_zgate_full_length_keeps_the_signal():
    data = ramp_data(6, 40, seed=10)
    data[0] = 0  # one A-scan without a crossing keeps the starts
    scan = make_scan(data, 2, 3, 100.0, 0)
    scan._zgate_ip(0.5, 40)
    check_gated(scan, data, 0.5, 40, 100.0, 0)
    assert scan.starts[0] == -1 and np.isin(scan.starts, [0, -1]).all()


def test_zgate_unaligned_existing_starts_stay_unaligned():
    # -1 is the only "no crossing"; starts below it are refused when set.
    data = np.full((4, 20), 100, dtype=np.int8)
    with pytest.raises(ValueError):
        make_scan(data, 2, 2, 100.0, 0, starts=[-5, -1, 0, 3])
    scan = make_scan(data, 2, 2, 100.0, 0, starts=[-1, -1, 0, 3])
    scan._zgate_ip(0.5, 10)
    assert_array_equal(scan.starts, [-1, -1, 0, 3])
    assert not scan.data[:2].any() and scan.data[2:].all()


def test_zgate_refuses_int32_overflow_of_starts():
    data = np.full((2, 20), 100, dtype=np.int8)
    data[:, :4] = 0
    scan = make_scan(data, 1, 2, 100.0, 0, starts=[2**31 - 1, 0])
    with pytest.raises(OverflowError):
        scan._zgate_ip(0.5, 10)
    assert scan.scanlen == 20 and scan.data.shape == (2, 20)
    assert_array_equal(scan.starts, [2**31 - 1, 0])


def test_zgate_common_start_zero_needs_no_samplerate():
    data = np.full((4, 20), 100, dtype=np.int8)
    scan = make_scan(data, 2, 2, 0.0, 7)
    scan._zgate_ip(0.5, 10)
    assert scan.starts is None and scan.header.tzero == 7


@pytest.mark.parametrize(
    "op",
    [lambda s: s._zgate_ip(0.5, 10), lambda s: s._zgate_copy(0.5, 10), lambda s: s._time_range_select(2.0**63, 2.0**63 + 1e5)],
)
def test_time_origin_beyond_int64_is_refused(op):
    data = np.zeros((4, 100), dtype=np.int8)
    data[:, 50] = 100
    scan = make_scan(data, 2, 2, 100.0, 2**63 - 10)
    with pytest.raises(OverflowError):
        op(scan)
    assert scan.scanlen == 100 and scan.header.tzero == 2**63 - 10 and scan.starts is None


@pytest.mark.parametrize(
    "threshold, length, message",
    [
        (0.5, 0, "Length must be a positive integer."),
        (0.5, -3, "Length must be a positive integer."),
        (1.5, 0, "Length must be a positive integer."),  # length is tested first
        (0.5, 101, "Zgate length cannot be greater than scan length."),
        (1.5, 101, "Zgate length cannot be greater than scan length."),
        (1.5, 10, "Threshold must be between 0.0 and 1.0."),
        (-0.1, 10, "Threshold must be between 0.0 and 1.0."),
        (float("inf"), 10, "Threshold must be between 0.0 and 1.0."),
    ],
)
def test_zgate_rejects_bad_arguments(threshold, length, message):
    data = ramp_data(4, 100, seed=4)
    scan = make_scan(data, 2, 2, 100.0, 0, starts=[1, 2, 3, 4])
    for op in (scan._zgate_ip, scan._zgate_copy):
        with pytest.raises(ValueError) as err:
            op(threshold, length)
        assert str(err.value) == message
    assert_array_equal(scan.data, data)
    assert_array_equal(scan.starts, [1, 2, 3, 4])


# ---- shared rules: views, consistency, deferred data ----

IN_PLACE = [
    lambda s: s._zgate_ip(0.3, 20),
    lambda s: s._zgate_ip(0.0, 20),
    lambda s: s._time_range_select_ip(50.0, 300.0),
]


@pytest.mark.parametrize("op", IN_PLACE)
def test_views_taken_before_an_in_place_operation_stay_valid(op):
    check_views_survive(make_scan(ramp_data(12, 60, seed=5), 3, 4, 100.0, 0), op, row=3)


def spoil_nlines(scan):
    scan.header.nlines = 3


def spoil_scanlen(scan):
    scan.header.scanlen = 400


def spoil_starts(scan):
    scan.starts = [0]


ALL_OPS = IN_PLACE + [lambda s: s._zgate_copy(0.3, 20), lambda s: s._time_range_select(0.0, 100.0)]


@pytest.mark.parametrize("spoil", [spoil_nlines, spoil_scanlen, spoil_starts])
@pytest.mark.parametrize("op", ALL_OPS)
def test_inconsistent_scan_is_refused(spoil, op):
    data = ramp_data(6, 60, seed=6)
    scan = make_scan(data, 2, 3, 100.0, 0)
    spoil(scan)
    with pytest.raises(ValueError):
        op(scan)
    assert_array_equal(scan.data, data)


@pytest.mark.parametrize(
    "op", [lambda s: s._zgate_copy(0.4, 25), lambda s: s._time_range_select(30.0, 420.0)]
)
def test_deferred_scan_is_loaded_first(tmp_path, op):
    scan = make_scan(ramp_data(12, 60, seed=8), 3, 4, 100.0, 0, starts=list(range(12)))
    path = str(tmp_path / "scan.h5sam")
    scan.to_h5sam(path)
    lazy = SAMScan(path, mmap=True)
    result = op(lazy)
    assert lazy.loaded
    expected = op(scan)
    assert_array_equal(result.data, expected.data)
    assert result.header.tzero == expected.header.tzero
    assert (result.starts is None) == (expected.starts is None)


def test_docstrings():
    assert SAMScan._time_range_select.__doc__.count(
        "Return a copy truncated to the given time range in nanoseconds."
    )
    assert SAMScan._time_range_select_ip.__doc__.count(
        "Truncate the signals in place to the given time range in nanoseconds."
    )
    assert "Apply threshold-based gating and return a copy." in SAMScan._zgate_copy.__doc__
    assert "Apply threshold-based gating in place" in SAMScan._zgate_ip.__doc__
    assert "_zgate_copy" in SAMScan._zgate_ip.__doc__

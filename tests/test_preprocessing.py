"""The preprocessing submodule against its SciPy / NumPy peers."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.ndimage
import scipy.signal
from numpy.testing import assert_allclose, assert_array_equal

import _ondavex
from _ondavex import preprocessing as pp

# Shapes on both sides of the one-thread thresholds (4 and 8 rows), odd and
# even lengths, and a single row.
SHAPES = [(1, 64), (3, 33), (9, 128), (17, 257)]


def signals(shape, seed=0, scale=50.0):
    rng = np.random.default_rng(seed)
    return (scale * rng.standard_normal(shape)).astype(np.float32)


def assert_float32_close(ours, reference, data):
    """Equal up to float32 rounding of values of the size of the data."""
    assert ours.dtype == np.float32
    assert ours.shape == reference.shape
    scale = max(float(np.max(np.abs(data))), 1.0)
    assert_allclose(ours, reference, rtol=2e-6, atol=2e-6 * scale)


def test_registration_order():
    names = [name for name in vars(pp) if not name.startswith("_")]  # the public ones, in order
    assert names == ["lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend", "envelope", "moving_average"]


# ---- Butterworth filters ----

# Rows longer than the filters' internal chunk of 2048 samples, too.
LONG_SHAPES = SHAPES + [(10, 5000)]


def butter_sos_reference(x, band, fs):
    """The same Butterworth filter in second-order sections, one forward pass."""
    btype = "bandpass" if np.ndim(band) else "lowpass"
    sos = scipy.signal.butter(3, band, btype=btype, fs=fs, output="sos")
    return scipy.signal.sosfilt(sos, x.astype(np.float64))


def assert_filtered_close(ours, reference):
    """Equal up to float32 rounding of values of the size of the output (a
    narrow band passes little of its input)."""
    assert ours.dtype == np.float32
    assert_allclose(ours, reference, rtol=2e-6, atol=2e-6 * max(float(np.max(np.abs(reference))), 1e-30))


# Low and narrow bands (last rows) are where one transfer function of order
# 3 or 6 rounds its poles onto or past the unit circle and blows up.
@pytest.mark.parametrize("shape", LONG_SHAPES)
@pytest.mark.parametrize("cutoff, fs", [(0.1e6, 2.5e6), (400.0, 1000.0), (1.0, 1000.0), (0.49, 1.0),
                                        (1e-5, 1.0), (3.0, 1e9)])
def test_lp_matches_sosfilt(shape, cutoff, fs):
    x = signals(shape)
    assert_filtered_close(pp.lp(x, cutoff, fs), butter_sos_reference(x, cutoff, fs))


@pytest.mark.parametrize("shape", LONG_SHAPES)
@pytest.mark.parametrize("low, high, fs", [(0.1e6, 0.4e6, 2.5e6), (10.0, 20.0, 1000.0), (100.0, 499.0, 1000.0),
                                           (1.0, 400.0, 1000.0), (1e-4, 2e-4, 1.0), (2e-3, 2.1e-3, 1.0)])
def test_bp_matches_sosfilt(shape, low, high, fs):
    x = signals(shape)
    assert_filtered_close(pp.bp(x, low, high, fs), butter_sos_reference(x, [low, high], fs))


def test_bp_of_a_low_band_stays_bounded_on_long_rows():
    # The transfer-function form of this filter passes 1e11 after 20,000
    # samples of unit noise.
    x = np.random.default_rng(2).standard_normal((2, 100_000)).astype(np.float32)
    y = pp.bp(x, 1e-4, 2e-4, 1.0)
    assert_filtered_close(y, butter_sos_reference(x, [1e-4, 2e-4], 1.0))
    assert np.abs(y).max() < 1.0


def test_lp_constant_row_settles_at_the_constant():
    y = pp.lp(np.full((2, 400), 3.0, np.float32), 100.0, 1000.0)
    b, _ = scipy.signal.butter(3, 100.0, fs=1000.0)
    assert_allclose(y[:, 0], 3.0 * b[0], rtol=1e-6)
    assert_allclose(y[:, -1], 3.0, rtol=1e-6)


def test_bp_constant_row_decays():
    y = pp.bp(np.full((1, 2000), 3.0, np.float32), 100.0, 200.0, 1000.0)
    assert abs(y[0, -1]) < 1e-4


@pytest.mark.parametrize("call, message", [
    (lambda x: pp.lp(x, 500.0, 1000.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda x: pp.lp(x, 0.0, 1000.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda x: pp.bp(x, 100.0, 100.0, 1000.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda x: pp.bp(x, 0.0, 100.0, 1000.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda x: pp.bp(x, float("nan"), 100.0, 1000.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda x: pp.bp(x, 100.0, 500.0, 1000.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
])
def test_butterworth_rejects_bad_cutoffs(call, message):
    with pytest.raises(ValueError) as err:
        call(signals((2, 16)))
    assert str(err.value) == message


def test_butterworth_empty_rows_checked_first():
    empty = np.zeros((3, 0), np.float32)
    for call in (lambda: pp.lp(empty, 0.0, 1.0), lambda: pp.bp(empty, 0.0, 0.0, 1.0)):
        with pytest.raises(ValueError, match=r"^preprocessing: empty signal rows$"):
            call()


NAN, INF = float("nan"), float("inf")
LP_FINITE = "butter_lowpass: cutoff and fs must be finite"
LP_TOO_LOW = "butter_lowpass: cutoff too small against fs for a stable filter"
BP_FINITE = "butter_bandpass: cutoffs and fs must be finite"
BP_TOO_LOW = "butter_bandpass: band too low against fs for a stable filter"


@pytest.mark.parametrize("call, message", [
    (lambda x: pp.lp(x, NAN, 1000.0), LP_FINITE),
    (lambda x: pp.lp(x, 100.0, NAN), LP_FINITE),
    (lambda x: pp.lp(x, 100.0, INF), LP_FINITE),
    (lambda x: pp.lp(x, 100.0, 1e308), LP_TOO_LOW),
    (lambda x: pp.lp(x, 1e-300, 1.0), LP_TOO_LOW),
    (lambda x: pp.bp(x, 100.0, NAN, 1000.0), BP_FINITE),
    (lambda x: pp.bp(x, 100.0, 200.0, NAN), BP_FINITE),
    (lambda x: pp.bp(x, 100.0, 200.0, INF), BP_FINITE),
    (lambda x: pp.bp(x, 100.0, 200.0, 1e308), BP_TOO_LOW),
    (lambda x: pp.bp(x, 1e-300, 1e-299, 1.0), BP_TOO_LOW),
])
def test_butterworth_rejects_non_finite_and_degenerate_parameters(call, message):
    # SciPy refuses NaN and infinite frequencies; these used to give all-NaN rows.
    with pytest.raises(ValueError) as err:
        call(signals((2, 16)))
    assert str(err.value) == message


# ---- Smoothing ----

@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("window, order", [(1, 0), (3, 1), (5, 2), (11, 3), (15, 6), (21, 2), (33, 4),
                                           (2, 0), (2, 1), (4, 1), (4, 2), (6, 3), (10, 2), (24, 5)])
def test_savgol_matches_scipy_interp(shape, window, order):
    x = signals(shape)
    if window > shape[1]:
        pytest.skip("window longer than the rows")
    reference = scipy.signal.savgol_filter(x.astype(np.float64), window, order, mode="interp")
    assert_float32_close(pp.savgol(x, window, order), reference, x)


def test_savgol_window_equal_to_length_uses_the_edge_fits():
    x = signals((5, 9))
    reference = scipy.signal.savgol_filter(x.astype(np.float64), 9, 3, mode="interp")
    assert_float32_close(pp.savgol(x, 9, 3), reference, x)


@pytest.mark.parametrize("window, order", [(5, 2), (7, 3), (9, 4)])
def test_savgol_keeps_polynomials(window, order):
    t = np.arange(40, dtype=np.float64)
    x = (0.5 + 0.25 * t - 0.01 * t**2)[None, :].astype(np.float32)
    assert_allclose(pp.savgol(x, window, order), x, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("window, order", [(4, 1), (6, 2), (8, 3)])
def test_savgol_even_window_fits_half_a_sample_ahead(window, order):
    # As in SciPy, an even window's fit is read at its midpoint, half a
    # sample after the output: a ramp comes back as k + 0.5 inside.
    x = np.arange(20, dtype=np.float32)[None, :]
    c = window // 2
    y = pp.savgol(x, window, order)
    assert_allclose(y[0, c:-c], x[0, c:-c] + 0.5, atol=1e-5)
    assert_allclose(y, scipy.signal.savgol_filter(x.astype(np.float64), window, order, mode="interp"), atol=1e-5)


def centred_vandermonde(window, order):
    half = (window - 1) / 2
    s = (np.arange(window) - half) / half
    return s[:, None] ** np.arange(order + 1)


def least_squares_savgol(x, window, order):
    """float64 reference: every rewritten edge value and every interior value
    from a least-squares fit of its own window, read at the window's
    midpoint (half a sample after the output for even windows)."""
    n, c = x.shape[1], window // 2
    v = centred_vandermonde(window, order)
    fit = lambda seg: v @ np.linalg.lstsq(v, seg, rcond=None)[0]
    y = np.full(x.shape, np.nan)
    for r, row in enumerate(x.astype(np.float64)):
        y[r, :c] = fit(row[:window])[:c]
        y[r, n - c:] = fit(row[n - window:])[window - c:]
        lead = (window - 1) // 2
        for i in range(c, n - c):
            y[r, i] = np.linalg.lstsq(v, row[i - lead:i - lead + window], rcond=None)[0][0]
    return y


# Every order up to where the reference itself stays well conditioned
# (condition number below 1e8, so the reference is good to 1e-8).
WELL_CONDITIONED = [(w, p) for w in (9, 24, 25, 51, 101) for p in range(w)
                    if np.linalg.cond(centred_vandermonde(w, p)) < 1e8]


@pytest.mark.parametrize("window, order", WELL_CONDITIONED)
def test_savgol_matches_least_squares_at_every_order(window, order):
    x = (50 * np.random.default_rng(3).standard_normal((2, 2 * window + 3))).astype(np.float32)
    y = pp.savgol(x, window, order)
    reference = least_squares_savgol(x, window, order)
    known = ~np.isnan(reference)
    assert_float32_close(y[known], reference[known], x)


def test_savgol_high_order_edges_of_the_report():
    x = (50 * np.random.default_rng(3).standard_normal((1, 100))).astype(np.float32)
    assert_float32_close(pp.savgol(x, 25, 12), least_squares_savgol(x, 25, 12), x)


@pytest.mark.parametrize("window, order", [(301, 200), (201, 120), (101, 90), (51, 50), (31, 30), (301, 300),
                                           (40, 39), (60, 35)])
def test_savgol_high_orders_keep_polynomials(window, order):
    # Where no float64 least-squares reference is reliable: a polynomial of
    # the full order is its own fit at every position, and nothing is NaN.
    t = np.linspace(-1.0, 1.0, window + 37)
    polys = [np.polynomial.legendre.Legendre.basis(order), np.polynomial.legendre.Legendre.basis(order // 2)]
    x = np.stack([poly(t) for poly in polys]).astype(np.float32)
    y = pp.savgol(x, window, order)
    assert np.isfinite(y).all()
    # An even window's interior reads its fit half a sample later.
    read_at = t.copy()
    if window % 2 == 0:
        read_at[window // 2:-(window // 2)] += (t[1] - t[0]) / 2
    assert_float32_close(y, np.stack([poly(read_at) for poly in polys]), x)


@pytest.mark.parametrize("length, window, order, message", [
    (4, 5, 2, "If mode is 'interp', window_length must be less than or equal to the size of x."),
    (10, 3, 3, "polyorder must be less than window_length."),
    (10, 0, 0, "polyorder must be less than window_length."),
    (0, 0, 0, "preprocessing: empty signal rows"),
])
def test_savgol_errors(length, window, order, message):
    with pytest.raises(ValueError) as err:
        pp.savgol(np.zeros((2, length), np.float32), window, order)
    assert str(err.value) == message


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("kernel", [1, 3, 5, 11, 31])
def test_medfilt_matches_ndimage_mirror(shape, kernel):
    x = signals(shape)
    reference = scipy.ndimage.median_filter(x, size=(1, kernel), mode="mirror")
    assert_array_equal(pp.medfilt(x, kernel), reference)


@pytest.mark.parametrize("length", [1, 2, 3, 7])
@pytest.mark.parametrize("kernel", [15, 31, 101])
def test_medfilt_kernel_longer_than_the_mirrored_row_reflects_again(length, kernel):
    x = signals((3, length), seed=length)
    reference = scipy.ndimage.median_filter(x, size=(1, kernel), mode="mirror")
    assert_array_equal(pp.medfilt(x, kernel), reference)


def test_medfilt_small_cases():
    assert_array_equal(pp.medfilt(np.array([[5, 1, 9]], np.float32), 3), [[1, 5, 1]])
    x = signals((2, 7))
    assert_array_equal(pp.medfilt(x, 1), x)


def test_medfilt_repeated_values():
    x = np.array([[1, 1, 2, 2, 1, 1, 3, 3, 3, 0, 0, 1]], np.float32)
    for kernel in (3, 5, 7):
        assert_array_equal(pp.medfilt(x, kernel), scipy.ndimage.median_filter(x, size=(1, kernel), mode="mirror"))


@pytest.mark.parametrize("kernel", [1, 3, 5, 7, 9])
def test_medfilt_orders_nan_above_every_number(kernel):
    x = signals((4, 30), seed=3)
    x[0, [3, 4, 10]] = np.nan
    x[1, ::2] = np.nan
    x[2, :] = np.nan
    half = kernel // 2
    padded = np.pad(x, ((0, 0), (half, half)), mode="reflect")
    windows = np.lib.stride_tricks.sliding_window_view(padded, kernel, axis=1)
    expected = np.sort(windows, axis=-1)[..., half]  # NumPy sorts NaN last
    assert_array_equal(pp.medfilt(x, kernel), expected)


def mirrored_median_reference(x, kernel):
    """Median of each window of the row reflected over and over (without
    repeating its end samples), NaN above every number, from the window's
    counts: whole periods of the reflected row plus the run left over."""
    rows, n = x.shape
    if n == 1:
        return x.copy()
    period = 2 * n - 2
    reflect = np.concatenate([np.arange(n), np.arange(n - 2, 0, -1)])  # one period
    whole, rest = divmod(kernel, period)
    per_period = np.bincount(reflect, minlength=n)
    out = np.empty_like(x)
    for i in range(n):
        start = (i - kernel // 2) % period
        counts = [whole * int(c) for c in per_period]
        for t in range(rest):
            counts[reflect[(start + t) % period]] += 1
        for r in range(rows):
            order = np.argsort(x[r], kind="stable")  # NaN last
            seen = 0
            for j in order:
                seen += counts[j]
                if seen > kernel // 2:
                    out[r, i] = x[r, j]
                    break
    return out


@pytest.mark.parametrize("length", [1, 2, 3, 8, 33])
@pytest.mark.parametrize("kernel", [67, 1001, 2**31 - 1, 2**62 + 1, 2**64 - 1])
def test_medfilt_kernel_far_longer_than_the_row(length, kernel):
    # Whole periods of the reflected row cost nothing: a kernel of 2**64 - 1
    # takes as long as one of 67.
    x = signals((4, length), seed=length)
    x[1, length // 2] = np.nan
    x[2] = np.round(x[2] / 50)  # repeated values
    expected = mirrored_median_reference(x, kernel)
    assert_array_equal(pp.medfilt(x, kernel), expected)
    if kernel < 2000 and length > 1:
        plain = [0, 2, 3]  # scipy.ndimage leaves the order of NaN undefined
        assert_array_equal(expected[plain], scipy.ndimage.median_filter(x[plain], size=(1, kernel), mode="mirror"))


HUGE_KERNEL_SCRIPT = """
import resource
import numpy as np
from _ondavex import preprocessing as pp
x = np.random.default_rng(0).standard_normal((2, 64)).astype(np.float32)
pp.medfilt(x, 3)
vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), vm + (64 << 20)))
for kernel in (2**31 - 1, 100_000_001, 2**64 - 1):
    pp.medfilt(x, kernel)
print("ok")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limit under ASan")
def test_medfilt_huge_kernel_needs_no_memory_of_its_size():
    done = subprocess.run([sys.executable, "-c", HUGE_KERNEL_SCRIPT], capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="1"), timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


@pytest.mark.parametrize("kernel, length, message", [
    (2, 5, "kernel_size must be odd"),
    (0, 5, "kernel_size must be odd"),
    (2, 0, "kernel_size must be odd"),
    (3, 0, "preprocessing: empty signal rows"),
])
def test_medfilt_errors(kernel, length, message):
    with pytest.raises(ValueError) as err:
        pp.medfilt(np.zeros((1, length), np.float32), kernel)
    assert str(err.value) == message


def moving_average_reference(x, window):
    half = (window - 1) // 2
    padded = np.pad(x.astype(np.float64), ((0, 0), (half, window - 1 - half)))
    return sum(padded[:, i:i + x.shape[1]] * (1.0 / window) for i in range(window))


def uniform_filter_reference(x, window):
    """scipy.ndimage's running mean with zero padding; an even window
    reaches one sample further right than left (origin -1)."""
    return scipy.ndimage.uniform_filter1d(x.astype(np.float64), window, axis=-1, mode="constant",
                                          origin=-1 if window % 2 == 0 else 0)


# Windows longer than the row (and than twice the row) too.
@pytest.mark.parametrize("shape", SHAPES + [(3, 5)])
@pytest.mark.parametrize("window", [1, 2, 3, 4, 5, 6, 10, 33, 64, 65, 129, 600])
def test_moving_average_zero_padded(shape, window):
    x = signals(shape)
    y = pp.moving_average(x, window)
    assert_float32_close(y, moving_average_reference(x, window), x)
    assert_float32_close(y, uniform_filter_reference(x, window), x)


def test_moving_average_small_cases():
    assert_array_equal(pp.moving_average(np.array([[3, 3, 3]], np.float32), 3), [[2, 3, 2]])
    # A window longer than the row still smooths: 6 (or more) on 5 samples.
    row = np.array([[1, 2, 3, 4, 5]], np.float32)
    assert_allclose(pp.moving_average(row, 6), [[10 / 6, 15 / 6, 15 / 6, 14 / 6, 12 / 6]], rtol=1e-6)
    assert_allclose(pp.moving_average(row, 2**62), np.full((1, 5), 15 / 2**62), rtol=1e-6)


@pytest.mark.parametrize("shape", [(2, 5), (0, 5), (2, 0)])
def test_moving_average_refuses_window_zero(shape):
    with pytest.raises(ValueError, match=r"^moving_average: window must be at least 1$"):
        pp.moving_average(np.zeros(shape, np.float32), 0)


# ---- Normalization, gating, detrending, envelope ----

def normalize_reference(x, mode):
    x = x.astype(np.float64)
    if mode == "max":
        m = np.max(np.abs(x), axis=1, keepdims=True)
        return x / np.where(m == 0, 1.0, m)
    if mode == "zscore":
        mu = x.mean(axis=1, keepdims=True)
        sd = np.sqrt(((x - mu) ** 2).mean(axis=1, keepdims=True))
        return (x - mu) / np.where(sd == 0, 1.0, sd)
    lo, hi = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
    return (x - lo) / np.where(hi == lo, 1.0, hi - lo)


@pytest.mark.parametrize("shape", SHAPES + [(4, 1)])
@pytest.mark.parametrize("mode", ["max", "zscore", "minmax"])
def test_normalize_matches_numpy(shape, mode):
    x = signals(shape)
    x[0] = 7.0  # a constant row
    y = pp.normalize(x, mode)
    assert_float32_close(y, normalize_reference(x, mode), normalize_reference(x, mode))


@pytest.mark.parametrize("mode, row, expected", [
    ("max", [-4, 2], [-1, 0.5]),
    ("max", [0, 0], [0, 0]),
    ("zscore", [1, 3], [-1, 1]),
    ("zscore", [5, 5, 5], [0, 0, 0]),
    ("minmax", [2, 4, 6], [0, 0.5, 1]),
    ("minmax", [3, 3], [0, 0]),
    ("minmax", [9], [0]),
])
def test_normalize_small_cases(mode, row, expected):
    assert_array_equal(pp.normalize(np.array([row], np.float32), mode), [expected])


def test_normalize_ignores_nan_in_max_and_minmax():
    x = np.array([[np.nan, -4, 2]], np.float32)
    assert_array_equal(pp.normalize(x, "max")[0, 1:], [-1, 0.5])
    assert_array_equal(pp.normalize(x, "minmax")[0, 1:], [0, 1])


@pytest.mark.parametrize("mode", ["MAX", "", "mean"])
def test_normalize_unknown_mode(mode):
    with pytest.raises(ValueError) as err:
        pp.normalize(signals((2, 4)), mode)
    assert str(err.value) == "Unknown normalization mode: " + mode


def test_normalize_default_mode_and_empty_rows():
    x = signals((3, 10))
    assert_array_equal(pp.normalize(x), pp.normalize(x, "minmax"))
    assert pp.normalize(np.zeros((3, 0), np.float32)).shape == (3, 0)


@pytest.mark.parametrize("start, end, expected", [(0, 0, slice(0, 10)), (2, 5, slice(2, 5)), (9, 10, slice(9, 10)),
                                                  (3, 0, slice(3, 10))])
def test_gate_copies_columns(start, end, expected):
    x = signals((4, 10))
    y = pp.gate(x, start, end)
    assert_array_equal(y, x[:, expected])
    assert y.flags.c_contiguous and y.flags.writeable


@pytest.mark.parametrize("start, end, length, shown", [
    (3, 3, 10, (3, 3, 10)), (5, 3, 100, (5, 3, 100)), (0, 11, 10, (0, 11, 10)),
    (10, 0, 10, (10, 10, 10)), (0, 0, 0, (0, 0, 0)),
])
def test_gate_bad_range(start, end, length, shown):
    with pytest.raises(ValueError) as err:
        pp.gate(np.zeros((2, length), np.float32), start, end)
    assert str(err.value) == "Invalid gate range [%d:%d] for signal length %d." % shown


@pytest.mark.parametrize("shape", SHAPES + [(3, 2)])
def test_detrend_matches_scipy(shape):
    x = signals(shape) + np.arange(shape[1], dtype=np.float32) * 3.0
    assert_float32_close(pp.detrend(x), scipy.signal.detrend(x.astype(np.float64), axis=-1), x)


def test_detrend_line_and_single_sample():
    line = (2.0 + 0.5 * np.arange(64, dtype=np.float32))[None, :]
    assert_allclose(pp.detrend(line), 0.0, atol=1e-5)
    x = signals((3, 1))
    assert_array_equal(pp.detrend(x), x)


@pytest.mark.parametrize("shape", LONG_SHAPES + [(2, 1), (2, 2), (3, 3), (9, 1000), (1, 300001)])
def test_envelope_matches_hilbert(shape):
    x = signals(shape)
    reference = np.abs(scipy.signal.hilbert(x.astype(np.float64), axis=-1))
    assert_float32_close(pp.envelope(x), reference, x)


@pytest.mark.parametrize("cols", [1, 2, 33, 256])
def test_envelope_of_a_row_does_not_depend_on_the_other_rows(cols):
    # Calls with few rows run narrower groups of rows than calls with many;
    # every row must come out with the same bits either way.
    x = signals((19, cols))
    whole = pp.envelope(x)
    for first, count in [(0, 1), (5, 1), (3, 2), (8, 3), (1, 5), (10, 9)]:
        assert_array_equal(pp.envelope(x[first:first + count]), whole[first:first + count])


def test_envelope_of_a_cosine_is_one():
    x = np.cos(2 * np.pi * 4 * np.arange(64) / 64)[None, :].astype(np.float32)
    assert_allclose(pp.envelope(x), 1.0, atol=1e-6)


def test_envelope_empty_rows():
    with pytest.raises(ValueError, match=r"^preprocessing: empty signal rows$"):
        pp.envelope(np.zeros((2, 0), np.float32))


# ---- Shared contract ----

ALL_CALLS = {
    "lp": lambda x: pp.lp(x, 100.0, 1000.0),
    "bp": lambda x: pp.bp(x, 100.0, 200.0, 1000.0),
    "normalize": lambda x: pp.normalize(x, "zscore"),
    "savgol": lambda x: pp.savgol(x, 5, 2),
    "medfilt": lambda x: pp.medfilt(x, 5),
    "gate": lambda x: pp.gate(x, 1, 6),
    "detrend": pp.detrend,
    "envelope": pp.envelope,
    "moving_average": lambda x: pp.moving_average(x, 4),
}


@pytest.mark.parametrize("name", ALL_CALLS)
def test_zero_rows_give_empty_results(name):
    y = ALL_CALLS[name](np.zeros((0, 16), np.float32))
    assert y.dtype == np.float32 and y.shape[0] == 0


@pytest.mark.parametrize("name", ALL_CALLS)
def test_other_dtypes_and_orders_are_converted(name):
    x = signals((9, 40))
    expected = ALL_CALLS[name](x)
    as_float64 = np.asfortranarray(x.astype(np.float64))
    before = as_float64.copy()
    assert_array_equal(ALL_CALLS[name](as_float64), expected)
    assert_array_equal(as_float64, before)


def test_argument_types():
    with pytest.raises(TypeError):
        pp.envelope(np.zeros(8, np.float32))
    with pytest.raises(TypeError):
        pp.detrend([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(TypeError):
        pp.medfilt(signals((2, 8)), -3)
    with pytest.raises(TypeError):
        pp.gate(signals((2, 8)), -1, 4)


def test_keywords_and_signatures():
    x = signals((2, 20))
    assert_array_equal(pp.savgol(x, polyorder=1, window_length=3), pp.savgol(x, 3, 1))
    assert_array_equal(pp.bp(data=x, cutoff_low=1.0, cutoff_high=2.0, fs=10.0), pp.bp(x, 1.0, 2.0, 10.0))
    assert pp.lp.__doc__.splitlines()[0] == (
        "lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
        "numpy.typing.NDArray[numpy.float32]")
    assert "Butterworth low-pass filter." in pp.lp.__doc__
    # The texts say what the functions do: a new array, each row's own maximum.
    assert "Keep samples ``start..end`` of every signal, in a new array." in pp.gate.__doc__
    assert "divide each signal by its own largest absolute value" in pp.normalize.__doc__


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
import _ondavex
from _ondavex import preprocessing as pp
rng = np.random.default_rng(7)
x = (40 * rng.standard_normal((37, 301))).astype(np.float32)
outputs = [pp.lp(x, 100.0, 1000.0), pp.bp(x, 50.0, 200.0, 1000.0), pp.savgol(x, 11, 3), pp.medfilt(x, 7),
           pp.moving_average(x, 6), pp.detrend(x), pp.envelope(x)]
outputs += [pp.normalize(x, mode) for mode in ("max", "zscore", "minmax")]
sys.stdout.write(hashlib.sha256(b"".join(y.tobytes() for y in outputs)).hexdigest())
"""


def run_with_threads(script, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
    return subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                          text=True).stdout


def test_results_do_not_depend_on_the_thread_count():
    assert run_with_threads(THREAD_SCRIPT, 1) == run_with_threads(THREAD_SCRIPT, 2) == run_with_threads(
        THREAD_SCRIPT, 3)


# ---- constant rows: centring leaves exactly zero ----

CONSTANT_LENGTHS = list(range(1, 300)) + [485, 1000, 2047, 4096]


@pytest.mark.parametrize("value", [-1.0, 1.0, 0.1, -0.75, 3.0, 127.0, 1e-3])
def test_constant_rows_centre_exactly(value):
    # sum * (1/n) misses the value for many lengths; centring must not
    for n in CONSTANT_LENGTHS:
        row = np.full((2, n), value, np.float32)
        assert np.isnan(_ondavex.utils.kurt(row)).all(), n
        assert (pp.normalize(row, "zscore") == 0.0).all(), n
        if n >= 2:
            assert (pp.detrend(row) == 0.0).all(), n


# ---- allocation failures inside the row loops ----

MEMORY_SCRIPT = """
import resource, sys
import numpy as np
import _ondavex as ox

f = {"savgol": lambda x: ox.preprocessing.savgol(x, 5, 2),
     "moving_average": lambda x: ox.preprocessing.moving_average(x, 5),
     "medfilt": lambda x: ox.preprocessing.medfilt(x, 5)}[sys.argv[1]]
f(np.zeros((64, 200_000), np.float32))  # large enough to start the worker threads while memory is free
n = 2_000_000
x = np.zeros((9, n), np.float32)

def vmsize():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

# room for the output and a little more, not for the per-thread row buffers
limit = vmsize() + x.nbytes + (8 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    f(x)
    print("returned")
except MemoryError:
    print("MemoryError")
"""


# Under AddressSanitizer an address-space limit starves the sanitizer's own
# allocator, which then aborts whatever our code does.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limit under ASan")
@pytest.mark.parametrize("function", ["savgol", "moving_average", "medfilt"])
def test_allocation_failure_in_a_row_loop_is_a_memory_error(function):
    # A failed allocation must reach Python as MemoryError, never abort.
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, function], capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="2", OMP_DYNAMIC="false"), timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr


# ---- the public layer: MHz, checked arguments ----

def test_public_filters_take_mhz():
    from ondavex import preprocessing as public
    x = signals((3, 500))
    assert_filtered_close(public.lp(x, 20.0, 250.0), butter_sos_reference(x, 20e6, 250e6))
    assert_filtered_close(public.bp(x, 10.0, 60.0, fs=250.0), butter_sos_reference(x, [10e6, 60e6], 250e6))


@pytest.mark.parametrize("call, error, message", [
    (lambda p, x: p.lp(x, 20e6, 250e6), ValueError, "fs=250000000.0 looks like Hz: ondavex takes MHz (250 MHz"),
    (lambda p, x: p.lp(x, 20e6, 250.0), ValueError, "cutoff=20000000.0 looks like Hz: ondavex takes MHz (20 MHz"),
    (lambda p, x: p.bp(x, 10.0, 60e6, 250.0), ValueError, "cutoff_high=60000000.0 looks like Hz"),
    (lambda p, x: p.lp(x, 200.0, 250.0), ValueError, "cutoff must lie between 0 and fs/2 = 125 MHz, got 200.0"),
    (lambda p, x: p.bp(x, 60.0, 10.0, 250.0), ValueError, "cutoff_low must be below cutoff_high"),
    (lambda p, x: p.lp(x, 20.0, float("nan")), ValueError, "fs must be a finite number of MHz"),
    (lambda p, x: p.bp(x, 10.0, float("inf"), 250.0), ValueError, "cutoff_high must be a finite number of MHz"),
    (lambda p, x: p.lp(x, 20.0, 0.0), ValueError, "fs must be a positive number of MHz"),
    (lambda p, x: p.lp(x, 20.0, "250"), TypeError, "fs must be a number of MHz"),
    (lambda p, x: p.moving_average(x, 0), ValueError, "window must be at least 1, got 0"),
    (lambda p, x: p.medfilt(x, 2.5), TypeError, "kernel_size must be an integer"),
    (lambda p, x: p.savgol(x, -5), ValueError, "window_length must be at least 1"),
    (lambda p, x: p.normalize(x, "l2"), ValueError, "unknown normalization mode 'l2'"),
    (lambda p, x: p.envelope(x[None]), ValueError, "data must be one signal (n_samples,) or a matrix"),
])
def test_public_functions_check_their_arguments(call, error, message):
    from ondavex import preprocessing as public
    with pytest.raises(error) as err:
        call(public, signals((2, 64)))
    assert str(err.value).startswith(message)


PUBLIC_CALLS = {
    "lp": lambda p, x: p.lp(x, 100.0, 1000.0),
    "bp": lambda p, x: p.bp(x, 100.0, 200.0, 1000.0),
    "normalize": lambda p, x: p.normalize(x, "zscore"),
    "savgol": lambda p, x: p.savgol(x, 5, 2),
    "medfilt": lambda p, x: p.medfilt(x, 5),
    "gate": lambda p, x: p.gate(x, 1, 6),
    "detrend": lambda p, x: p.detrend(x),
    "envelope": lambda p, x: p.envelope(x),
    "moving_average": lambda p, x: p.moving_average(x, 4),
}


@pytest.mark.parametrize("name", ALL_CALLS)
def test_public_functions_take_one_signal_or_nested_lists(name):
    # Same values as the native functions (MHz and Hz have the same ratios).
    from ondavex import preprocessing as public
    x = signals((2, 40))
    native = ALL_CALLS[name](x)
    assert_array_equal(PUBLIC_CALLS[name](public, x.tolist()), native)
    one = PUBLIC_CALLS[name](public, x[1])
    assert one.shape == native.shape[1:]
    assert_array_equal(one, native[1])

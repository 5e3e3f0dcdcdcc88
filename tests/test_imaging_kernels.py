"""The per-A-scan kernels behind the C-scan modes, against NumPy/SciPy on random signals."""

import numpy as np
import pytest
from scipy.signal import hilbert

from _ondavex import _imaging

WINDOWS = [(0, 256), (17, 200), (5, 6), (100, 101 + 63)]


@pytest.fixture(scope="module")
def signals():
    rng = np.random.default_rng(19)
    # Rows in full and partial lane groups of the transforms, with saturated samples.
    data = rng.integers(-128, 128, size=(301, 256)).astype(np.int8)
    data[3, :] = 0
    data[4, 40] = -128
    return data


def reference_parabola(y):
    p = y.argmax(axis=1)
    rows = np.arange(y.shape[0])
    inner = (p > 0) & (p < y.shape[1] - 1)
    a = np.where(inner, y[rows, np.clip(p - 1, 0, None)], 0.0)
    b = y[rows, p]
    c = np.where(inner, y[rows, np.clip(p + 1, None, y.shape[1] - 1)], 0.0)
    curvature = a - 2 * b + c
    with np.errstate(divide="ignore", invalid="ignore"):
        offset = np.where(inner & (curvature < 0), 0.5 * (a - c) / curvature, 0.0)
    return b, p + offset


def echoes(rows, length, window, seed):
    """An echo of random time in `window`, frequency and sign over weaker noise in every row."""
    rng = np.random.default_rng(seed)
    j = np.arange(length)
    at = rng.uniform(*window, size=(rows, 1))
    cycles = rng.uniform(0.05, 0.3, size=(rows, 1))
    width = rng.uniform(2.0, 12.0, size=(rows, 1))
    sign = rng.choice([-1.0, 1.0], size=(rows, 1))
    pulse = 110 * sign * np.exp(-0.5 * ((j - at) / width) ** 2) * np.cos(2 * np.pi * cycles * (j - at))
    return np.clip(np.rint(pulse + rng.normal(0, 6, size=(rows, length))), -128, 127).astype(np.int8)


def unique_peaks(envelope, margin):
    """Rows whose envelope maximum beats every other sample by `margin` of it:
    there, a float32 envelope has its maximum at the same sample."""
    top = envelope.max(axis=1)
    rest = envelope.copy()
    rest[np.arange(len(rest)), envelope.argmax(axis=1)] = -np.inf
    return rest.max(axis=1, initial=-np.inf) < top * (1 - margin)


# Envelope lengths: 1 and 2, a power of two, odd, even, and a prime (a
# transform of another algorithm), inside longer rows.
ENVELOPE_WINDOWS = WINDOWS + [(40, 42), (0, 1), (255, 256), (3, 254), (1, 255)]


@pytest.mark.parametrize("window", ENVELOPE_WINDOWS)
@pytest.mark.parametrize("kind", ["random", "echoes"])
def test_envelope_peak_matches_scipy_hilbert(signals, window, kind):
    data = signals if kind == "random" else echoes(*signals.shape, window, seed=window[0] * 1000 + window[1])
    begin, end = window
    envelope = np.abs(hilbert(data[:, begin:end].astype(np.float64), axis=1))
    peak, position = _imaging.envelope_peak(data, begin, end)
    assert peak.dtype == position.dtype == np.float32
    expected_peak, expected_position = reference_parabola(envelope)
    # float32 transforms: errors of a few units in the 7th digit.
    np.testing.assert_allclose(peak, expected_peak, rtol=1e-6, atol=1e-4)
    unique = unique_peaks(envelope, 1e-4)
    if end - begin >= 16:
        assert unique.mean() > 0.95  # the positions of most rows are compared
    np.testing.assert_allclose(position[unique], expected_position[unique], atol=5e-4)


@pytest.fixture(scope="module")
def quiet():
    """Small values: extremes repeat within rows, and the strongest positive
    and negative samples often tie."""
    return np.random.default_rng(20).integers(-9, 10, size=(301, 256)).astype(np.int8)


@pytest.fixture(params=["signals", "quiet"])
def data(request):
    return request.getfixturevalue(request.param)


@pytest.mark.parametrize("window", WINDOWS)
def test_extremes(data, window):
    begin, end = window
    low, high = _imaging.extremes(data, begin, end)
    np.testing.assert_array_equal(low, data[:, begin:end].min(axis=1))
    np.testing.assert_array_equal(high, data[:, begin:end].max(axis=1))


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("level", [0.0, 5.0, 64.0, 127.5])
def test_polarity_is_the_sign_of_the_strongest_sample(data, window, level):
    begin, end = window
    part = data[:, begin:end].astype(np.int16)
    strongest = np.abs(part).argmax(axis=1)
    value = part[np.arange(part.shape[0]), strongest]
    expected = np.where((np.abs(value) < level) | (value == 0), 0, np.sign(value))
    np.testing.assert_array_equal(_imaging.polarity(data, begin, end, level), expected)


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("level", [0.0, 6.5, 50.0, 120.3, 127.5, 128.0, 200.0])
def test_first_crossing_interpolates_linearly(data, window, level):
    begin, end = window
    magnitude = np.abs(data[:, begin:end].astype(np.float64))
    expected = np.full(data.shape[0], np.nan)
    for row, m in enumerate(magnitude):
        hits = np.flatnonzero(m >= level)
        if hits.size:
            j = hits[0]
            expected[row] = j if j == 0 else j - (m[j] - level) / (m[j] - m[j - 1])
    np.testing.assert_allclose(_imaging.first_crossing(data, begin, end, level), expected, atol=1e-5)


@pytest.mark.parametrize("window", WINDOWS)
def test_spectral_component_is_an_rfft_bin(signals, window):
    begin, end = window
    n = end - begin
    spectrum = np.fft.rfft(signals[:, begin:end].astype(np.float64), axis=1)
    for k in {0, n // 3, n // 2}:
        got = _imaging.spectral_component(signals, begin, end, k / n)
        np.testing.assert_allclose(got, spectrum[:, k], rtol=1e-5, atol=2e-3 * np.sqrt(n))


def test_spectral_component_between_bins(signals):
    f = 0.1234
    j = np.arange(200)
    expected = (signals[:, 30:230] * np.exp(-2j * np.pi * f * j)).sum(axis=1)
    got = _imaging.spectral_component(signals, 30, 230, f)
    assert got.dtype == np.complex64
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=0.05)


@pytest.mark.parametrize("window, bins", [
    ((10, 250), (20, 40)),
    ((0, 256), (0, 128)),  # DC to Nyquist
    ((3, 254), (100, 125)),  # an odd prime length, to its last bin
    ((7, 8), (0, 0)),
    ((40, 42), (1, 1)),
])
def test_band_magnitude_is_the_mean_rfft_magnitude(signals, window, bins):
    begin, end = window
    spectrum = np.abs(np.fft.rfft(signals[:, begin:end].astype(np.float64), axis=1))
    got = _imaging.band_magnitude(signals, begin, end, *bins)
    assert got.dtype == np.float32
    expected = spectrum[:, bins[0]:bins[1] + 1].mean(axis=1)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-3 * np.sqrt(end - begin))


@pytest.mark.parametrize("kernel, args", [
    ("envelope_peak", ()), ("extremes", ()), ("polarity", (1.0,)), ("first_crossing", (1.0,)),
    ("spectral_component", (0.1,)), ("band_magnitude", (0, 0)),
])
@pytest.mark.parametrize("window", [(5, 5), (6, 5), (0, 257)])
def test_windows_outside_the_signal_are_refused(signals, kernel, args, window):
    with pytest.raises(ValueError, match=f"{kernel}: window \\[{window[0]}:{window[1]}\\]"):
        getattr(_imaging, kernel)(signals, *window, *args)


@pytest.mark.parametrize("bins", [(3, 2), (0, 6)])
def test_bins_outside_the_spectrum_are_refused(signals, bins):
    with pytest.raises(ValueError, match="outside the 6 bins of a window of 10 samples"):
        _imaging.band_magnitude(signals, 0, 10, *bins)


def test_no_rows():
    empty = np.zeros((0, 16), np.int8)
    peak, position = _imaging.envelope_peak(empty, 2, 16)
    assert peak.shape == position.shape == (0,)
    assert _imaging.first_crossing(empty, 2, 16, 3.0).shape == (0,)
    assert _imaging.band_magnitude(empty, 2, 16, 1, 3).shape == (0,)
    assert _imaging.polarity(empty, 2, 16, 3.0).shape == (0,)

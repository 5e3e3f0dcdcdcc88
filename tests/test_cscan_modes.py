"""Scan.cscan's modes against the NumPy/SciPy code a user would write for them."""

import numpy as np
import pytest
from scipy.signal import hilbert

import ondavex

RATE = 250.0  # MHz
PERIOD = 1000.0 / RATE  # ns


def burst(t, at, gain):
    dt = t - at
    return gain * np.exp(-0.5 * (dt / 10.0) ** 2) * np.cos(2 * np.pi * 0.05 * dt)


@pytest.fixture(scope="module")
def part():
    """Two echoes per A-scan at random times, the second inverted in some, and noise."""
    rng = np.random.default_rng(7)
    t = 40 + np.arange(400) * PERIOD
    first = rng.uniform(200.0, 300.0, size=(9, 11))
    second = first + rng.uniform(500.0, 700.0, size=first.shape)
    gain = np.where(rng.random(first.shape) < 0.3, -90.0, 60.0)
    signal = burst(t, first[..., None], 100.0) + burst(t, second[..., None], gain[..., None])
    signal += rng.normal(0.0, 2.0, signal.shape)
    cube = np.clip(np.rint(signal), -128, 127).astype(np.int8)
    scan = ondavex.Scan.from_array(cube, samplerate=RATE, tzero=40, resolution=20.0)
    return scan, cube.astype(np.float64), first, second, gain


def window_samples(scan, window):
    time = scan.time
    keep = (time >= window[0]) & (time < window[1])
    return np.flatnonzero(keep)


def parabolic_peak(envelope):
    p = envelope.argmax(axis=-1)
    a = np.take_along_axis(envelope, (p - 1)[..., None], -1)[..., 0]
    b = np.take_along_axis(envelope, p[..., None], -1)[..., 0]
    c = np.take_along_axis(envelope, (p + 1)[..., None], -1)[..., 0]
    return p + 0.5 * (a - c) / (a - 2 * b + c)


FIRST, SECOND = (150.0, 450.0), (650.0, 1100.0)


def test_envelope_is_the_peak_of_the_hilbert_envelope(part):
    scan, cube, *_ = part
    keep = window_samples(scan, FIRST)
    expected = np.abs(hilbert(cube[..., keep], axis=-1)).max(axis=-1)
    got = scan.cscan("envelope", window=FIRST)
    assert got.dtype == np.float32 and got.shape == (9, 11)
    np.testing.assert_allclose(got, expected, rtol=1e-5)


@pytest.mark.parametrize("window", [None, FIRST])
def test_min_and_peak_to_peak(part, window):
    scan, cube, *_ = part
    keep = np.arange(cube.shape[2]) if window is None else window_samples(scan, window)
    np.testing.assert_array_equal(scan.cscan("min", window=window), cube[..., keep].min(axis=-1))
    np.testing.assert_array_equal(scan.cscan("peak-to-peak", window=window), np.ptp(cube[..., keep], axis=-1))


def test_tof_and_depth_follow_the_echo(part):
    scan, cube, first, *_ = part
    keep = window_samples(scan, FIRST)
    envelope = np.abs(hilbert(cube[..., keep], axis=-1))
    expected = scan.tzero + (keep[0] + parabolic_peak(envelope)) * PERIOD
    tof = scan.cscan("tof", window=FIRST)
    np.testing.assert_allclose(tof, expected, atol=1e-3)
    assert np.abs(tof - first).max() < 2.0  # the planted echo times, within half a sample
    np.testing.assert_allclose(scan.cscan("depth", window=FIRST, velocity=6000.0), tof * 6000.0 / 2 * 1e-6)


def test_tof_at_the_first_crossing(part):
    scan, cube, *_ = part
    level = 0.4 * 127
    magnitude = np.abs(cube)
    j = (magnitude >= level).argmax(axis=-1)
    m = np.take_along_axis(magnitude, j[..., None], -1)[..., 0]
    before = np.take_along_axis(magnitude, (j - 1)[..., None], -1)[..., 0]
    expected = scan.tzero + (j - (m - level) / (m - before)) * PERIOD
    got = scan.cscan("tof", timing="crossing", threshold=0.4)
    np.testing.assert_allclose(got, expected, atol=1e-3)


def test_tof_of_a_gated_scan_counts_from_each_gate_start(part):
    scan, *_ = part
    gated = scan.gate(0.5, 128, pre_samples=20)
    assert gated.starts is not None and np.unique(gated.starts).size > 1
    envelope = np.abs(hilbert(gated.cube.astype(np.float64), axis=-1))
    starts = gated.starts.reshape(envelope.shape[:2])
    expected = gated.tzero + (starts + parabolic_peak(envelope)) * PERIOD
    np.testing.assert_allclose(gated.cscan("tof"), expected, atol=1e-3)


def test_envelope_of_a_gated_scan_is_that_of_each_gated_a_scan(part):
    scan, *_ = part
    gated = scan.gate(0.5, 96, pre_samples=10)
    expected = np.abs(hilbert(gated.cube.astype(np.float64), axis=-1)).max(axis=-1)
    np.testing.assert_allclose(scan.cscan("envelope", gate=(0.5, 96, 10)), expected, rtol=1e-6)


def test_tof_is_nan_without_an_echo():
    scan = ondavex.Scan.from_array(np.zeros((2, 2, 32), np.int8), samplerate=RATE)
    assert np.isnan(scan.cscan("tof")).all()
    assert np.isnan(scan.cscan("tof", timing="crossing", threshold=0.1)).all()


def test_thickness_between_two_echoes(part):
    scan, _, first, second, _ = part
    delay = scan.cscan("thickness", window=FIRST, second=SECOND)
    np.testing.assert_allclose(delay, scan.cscan("tof", window=SECOND) - scan.cscan("tof", window=FIRST))
    assert np.abs(delay - (second - first)).max() < 3.0
    np.testing.assert_allclose(scan.cscan("thickness", window=FIRST, second=SECOND, velocity=2000.0),
                               delay * 2000.0 / 2 * 1e-6)


def test_polarity_separates_inverted_echoes(part):
    scan, cube, _, _, gain = part
    np.testing.assert_array_equal(scan.cscan("polarity", window=SECOND), np.sign(gain))
    keep = window_samples(scan, SECOND)
    strongest = np.take_along_axis(cube[..., keep], np.abs(cube[..., keep]).argmax(-1)[..., None], -1)[..., 0]
    expected = np.where(np.abs(strongest) >= 0.6 * 127, np.sign(strongest), 0)
    np.testing.assert_array_equal(scan.cscan("polarity", window=SECOND, threshold=0.6), expected)


@pytest.mark.parametrize("f", [25.0, 50.0, 37.3])
def test_frequency_amplitude_and_phase(part, f):
    scan, cube, *_ = part
    keep = window_samples(scan, FIRST)
    j = np.arange(keep.size)
    component = (cube[..., keep] * np.exp(-2j * np.pi * f / RATE * j)).sum(axis=-1)
    np.testing.assert_allclose(scan.cscan("frequency", window=FIRST, frequency=f),
                               2 * np.abs(component) / keep.size, rtol=1e-4, atol=1e-3)
    phase = scan.cscan("frequency", window=FIRST, frequency=f, spectrum="phase")
    np.testing.assert_allclose(np.angle(np.exp(1j * (phase - np.angle(component)))), 0.0, atol=1e-3)


def test_frequency_band_is_the_mean_over_rfft_bins(part):
    scan, cube, *_ = part
    keep = window_samples(scan, FIRST)
    spectrum = np.fft.rfft(cube[..., keep], axis=-1)
    freqs = np.fft.rfftfreq(keep.size, 1 / RATE)
    inside = (freqs >= 40.0) & (freqs <= 60.0)
    expected = 2 * np.abs(spectrum[..., inside]).mean(axis=-1) / keep.size
    np.testing.assert_allclose(scan.cscan("frequency", window=FIRST, frequency=(40.0, 60.0)), expected,
                               rtol=1e-4)


def test_gate_argument_is_the_same_as_gating_first(part):
    scan, *_ = part
    np.testing.assert_array_equal(scan.cscan("envelope", window=(0, 200), gate=(0.5, 128, 20)),
                                  scan.gate(0.5, 128, pre_samples=20).cscan("envelope", window=(0, 200)))


@pytest.mark.parametrize("kwargs, message", [
    ({"mode": "energy"}, "valid modes: absmax, max, min, power, envelope, peak-to-peak, polarity, tof"),
    ({"mode": "depth"}, "needs velocity="),
    ({"mode": "depth", "velocity": 1.48}, "km/s"),
    ({"mode": "depth", "velocity": 1.5e6}, "not a plausible sound velocity"),
    ({"mode": "frequency"}, "needs frequency="),
    ({"mode": "frequency", "frequency": 50e6}, "Hz\\? give MHz"),
    ({"mode": "frequency", "frequency": (60.0, 40.0)}, "low <= high"),
    ({"mode": "frequency", "frequency": (40.0, 60.0), "spectrum": "phase"}, "one frequency"),
    ({"mode": "thickness"}, "second="),
    ({"mode": "tof", "timing": "crossing"}, "needs threshold="),
    ({"mode": "tof", "timing": "middle"}, "'peak' or 'crossing'"),
    ({"mode": "polarity", "threshold": 50}, "fraction of full scale"),
])
def test_bad_arguments_say_what_is_wrong(part, kwargs, message):
    scan, *_ = part
    with pytest.raises(ValueError, match=message):
        scan.cscan(**kwargs)


@pytest.mark.parametrize("mode, options", [
    ("envelope", {}), ("tof", {}), ("peak-to-peak", {}), ("polarity", {}),
    ("frequency", {"frequency": 50.0}), ("frequency", {"frequency": (40.0, 60.0)}),
])
def test_results_do_not_depend_on_the_blocks_of_a_call(part, monkeypatch, mode, options):
    from ondavex import _cscan_modes

    scan, *_ = part
    whole = scan.cscan(mode, window=FIRST, **options)
    monkeypatch.setattr(_cscan_modes, "SAMPLES_PER_CALL", 300)  # 4 A-scans of the window per call
    np.testing.assert_array_equal(scan.cscan(mode, window=FIRST, **options), whole)

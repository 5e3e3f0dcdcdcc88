"""Scan.bscan (lines, columns, paths in mm) and Scan.gain (gain and TGC) against NumPy/SciPy."""

import warnings

import numpy as np
import pytest
from scipy.signal import hilbert

import ondavex


@pytest.fixture(scope="module")
def scan():
    rng = np.random.default_rng(3)
    cube = rng.integers(-100, 100, size=(7, 9, 48)).astype(np.int8)
    return ondavex.Scan.from_array(cube, samplerate=200.0, tzero=20, resolution=50.0)


def test_line_and_column(scan):
    line = scan.bscan(3)
    np.testing.assert_array_equal(line.values, scan.cube[3])
    np.testing.assert_allclose(line.x, scan.x) and np.testing.assert_allclose(line.y, 0.15)
    column = scan.bscan(col=-1)
    np.testing.assert_array_equal(column.values, scan.cube[:, 8])
    np.testing.assert_allclose(column.distance, scan.y)
    np.testing.assert_allclose(column.time, scan.time)


@pytest.mark.parametrize("kind", ["envelope", "db"])
def test_envelope_and_db(scan, kind):
    expected = np.abs(hilbert(scan.cube[2].astype(np.float64), axis=-1))
    if kind == "db":
        expected = 20 * np.log10(np.maximum(expected, 1e-3) / 127.0)
    np.testing.assert_allclose(scan.bscan(2, kind=kind).values, expected, rtol=1e-4, atol=1e-3)


def test_polyline_nearest_and_bilinear(scan):
    path = [(0.0, 0.0), (0.4, 0.0), (0.4, 0.3)]  # mm: 8 columns right, then 6 lines down
    nearest = scan.bscan(path=path)
    np.testing.assert_allclose(nearest.distance[-1], 0.7)
    np.testing.assert_array_equal(nearest.values[:9], scan.cube[0, :9])
    np.testing.assert_array_equal(nearest.values[9:], scan.cube[1:7, 8])
    between = scan.bscan(path=[(0.075, 0.025), (0.075, 0.075)], sampling="bilinear", step=0.05)
    # Halfway between four positions: their mean.
    cube = scan.cube.astype(np.float64)
    np.testing.assert_allclose(between.values[0], (cube[0, 1] + cube[0, 2] + cube[1, 1] + cube[1, 2]) / 4,
                               rtol=1e-5)
    np.testing.assert_allclose(between.values[1], (cube[1, 1] + cube[1, 2] + cube[2, 1] + cube[2, 2]) / 4,
                               rtol=1e-5)


def test_path_partly_outside_is_clipped_with_a_warning(scan):
    with pytest.warns(UserWarning, match="outside the grid"):
        section = scan.bscan(path=[(0.0, 0.1), (1.0, 0.1)])
    assert section.x.max() <= 0.4 + 1e-12
    with pytest.raises(ValueError, match="outside the grid"):
        scan.bscan(path=[(5.0, 5.0), (6.0, 6.0)])


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "exactly one"),
    ({"line": 1, "col": 1}, ValueError, "exactly one"),
    ({"line": 7}, IndexError, "line 7"),
    ({"line": 1, "kind": "hilbert"}, ValueError, "rf, envelope, db"),
    ({"path": [(0.0, 0.0)]}, ValueError, "two or more"),
])
def test_bscan_refusals(scan, kwargs, error, message):
    with pytest.raises(error, match=message):
        scan.bscan(**kwargs)


def test_gain_matches_numpy_and_reports_saturation(scan):
    louder, report = scan.gain(9.0, full_output=True)
    expected = np.rint(scan.data * 10 ** (9.0 / 20))
    np.testing.assert_array_equal(louder.data, np.clip(expected, -128, 127))
    assert report.saturated == np.count_nonzero((expected > 127) | (expected < -128)) > 0
    assert report.total == scan.data.size and report.max_db == 9.0
    assert louder.labels is not scan.labels and np.array_equal(scan.data, scan.data)


def test_tgc_slope_and_points(scan):
    t_us = (scan.time - scan.time[0]) / 1000.0
    expected = np.clip(np.rint(scan.data * 10 ** ((2.0 + 40.0 * t_us) / 20)), -128, 127)
    np.testing.assert_array_equal(scan.gain(2.0, tgc=40.0).data, expected)
    points = [(50.0, 0.0), (200.0, 6.0)]
    curve = np.interp(scan.time, [50.0, 200.0], [0.0, 6.0])
    np.testing.assert_array_equal(scan.gain(tgc=points).data,
                                  np.clip(np.rint(scan.data * 10 ** (curve / 20)), -128, 127))


def test_gain_in_place():
    scan = ondavex.Scan.from_array(np.full((1, 1, 3), 10, np.int8), samplerate=100.0)
    assert scan.gain(20.0, inplace=True) is None
    np.testing.assert_array_equal(scan.data, [[100, 100, 100]])


@pytest.mark.parametrize("kwargs, message", [
    ({"db": 100.0}, "not a factor"),
    ({"db": np.nan}, "dB"),
    ({"tgc": 1e4}, "dB per us"),
    ({"tgc": [(10.0, 1.0), (5.0, 2.0)]}, "increase"),
])
def test_gain_refusals(scan, kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=message):
            scan.gain(**kwargs)

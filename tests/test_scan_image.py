import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

from _ondavex import SAMHeader, SAMScan


def make_scan(data, nlines, cols, samplerate=100.0, tzero=0):
    data = np.ascontiguousarray(data, dtype=np.int8)
    header = SAMHeader(cols, nlines, data.shape[1], samplerate, tzero, 1.0)
    return SAMScan.from_data(data, header)


def random_scan(nlines, cols, scanlen, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    return make_scan(data, nlines, cols), data


def numpy_image(data, mode, nlines, cols):
    if mode == "max":
        values = data.max(axis=1)
    elif mode == "absmax":
        values = np.minimum(np.abs(data.astype(np.int16)).max(axis=1), 127).astype(np.int8)
    else:
        values = (data.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    return values.reshape(nlines, cols)


MODES = ["max", "absmax", "power"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("nlines, cols, scanlen", [(1, 1, 1), (2, 3, 5), (3, 2, 64), (16, 17, 301)])
def test_image_matches_numpy(mode, nlines, cols, scanlen):
    scan, data = random_scan(nlines, cols, scanlen, seed=nlines * 100 + scanlen)
    image = scan.image(mode)
    expected = numpy_image(data, mode, nlines, cols)
    assert image.shape == (nlines, cols)
    assert image.dtype == (np.float32 if mode == "power" else np.int8)
    if mode == "power":
        assert_allclose(image, expected, rtol=1e-7)
    else:
        assert_array_equal(image, expected)


@pytest.mark.parametrize("mode", MODES)
def test_image_is_a_fresh_array(mode):
    scan, data = random_scan(3, 4, 20)
    image = scan.image(mode)
    assert not np.shares_memory(image, scan.data)
    assert image.flags.c_contiguous and image.flags.writeable
    image[...] = 0
    assert_array_equal(scan.data, data)
    # The image outlives the scan.
    del scan
    assert_array_equal(image, 0)


def test_image_grid_layout():
    # A-scans with maxima 1..6 on a 2 x 3 grid.
    data = np.zeros((6, 4), dtype=np.int8)
    data[np.arange(6), np.arange(6) % 4] = np.arange(1, 7)
    assert_array_equal(make_scan(data, 2, 3).image("max"), [[1, 2, 3], [4, 5, 6]])


@pytest.mark.parametrize(
    "ascan, expected",
    [
        ([-128, 5], {"max": 5, "absmax": 127, "power": 16409.0}),
        ([-100, 90], {"max": 90, "absmax": 100, "power": 18100.0}),
        ([0, 0, 0], {"max": 0, "absmax": 0, "power": 0.0}),
        ([-128, -128], {"max": -128, "absmax": 127, "power": 32768.0}),
        ([127] * 1000, {"max": 127, "absmax": 127, "power": 16129000.0}),
    ],
)
def test_image_edge_values(ascan, expected):
    scan = make_scan(np.array([ascan]), 1, 1)
    for mode, value in expected.items():
        assert scan.image(mode)[0, 0] == value, mode


@pytest.mark.parametrize("mode", ["MAX", "energy", "", "max "])
def test_image_rejects_unknown_modes(mode):
    scan, _ = random_scan(2, 2, 4)
    with pytest.raises(ValueError) as err:
        scan.image(mode)
    assert str(err.value) == "Unsupported image type: " + mode


def test_image_of_empty_ascans():
    scan = make_scan(np.zeros((6, 0), dtype=np.int8), 2, 3)
    assert_array_equal(scan.image("power"), np.zeros((2, 3), dtype=np.float32))
    for mode in ("max", "absmax"):
        with pytest.raises(ValueError):
            scan.image(mode)


@pytest.mark.parametrize(
    "spoil",
    [
        lambda s: setattr(s.header, "nlines", 5),
        lambda s: setattr(s.header, "scanspline", 1),
        lambda s: setattr(s.header, "scanlen", 400),
    ],
)
@pytest.mark.parametrize("mode", MODES)
def test_image_refuses_inconsistent_header(spoil, mode):
    scan, _ = random_scan(2, 3, 8)
    spoil(scan)
    with pytest.raises(ValueError):
        scan.image(mode)


def test_image_of_deferred_scan(tmp_path):
    scan, data = random_scan(4, 5, 33)
    path = str(tmp_path / "scan.h5sam")
    scan.to_h5sam(path)
    lazy = SAMScan(path, mmap=True)
    with pytest.raises(ValueError, match="Unsupported image type: Max"):
        lazy.image("Max")
    assert not lazy.loaded
    assert_array_equal(lazy.image("absmax"), numpy_image(data, "absmax", 4, 5))
    assert lazy.loaded


def test_image_signature_and_docstring():
    assert [s[0] for s in SAMScan.image.__nb_signature__] == [
        "def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]"
    ]
    doc = SAMScan.image.__doc__
    assert (
        "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols)."
        in doc
    )
    for line in (
        "'max'    - maximum sample value of each scan",
        "'absmax' - maximum absolute sample value of each scan",
        "'power'  - sum of squared samples (signal energy)",
    ):
        assert line in doc

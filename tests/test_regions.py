"""ondavex.regions: masks in mm and region statistics, against NumPy/SciPy/matplotlib."""

import numpy as np
import pytest
from scipy import ndimage

import ondavex
from ondavex import regions


@pytest.fixture(scope="module")
def scan():
    labels = np.zeros((10, 12), np.int8)
    labels[2:5, 3:7] = 1
    labels[7:9, 8:11] = 2
    labels[0, 0] = -1
    return ondavex.Scan.from_array(np.zeros((10, 12, 4), np.int8), 100.0, resolution=250.0, labels=labels,
                                   label_names=["healthy", "void", "crack"])


def test_rectangle_in_mm(scan):
    mask = regions.rectangle(scan, x=(0.5, 1.5), y=(1.0, 0.25))
    expected = np.zeros((10, 12), bool)
    expected[1:5, 2:7] = True  # centres 0.25..1.0 mm by 0.5..1.5 mm, edges included
    np.testing.assert_array_equal(mask, expected)
    np.testing.assert_array_equal(regions.rectangle((10, 12), (0.5, 1.5), (0.25, 1.0), resolution=250.0), expected)


def test_polygon_matches_matplotlib_path_off_the_edges():
    from matplotlib.path import Path

    rng = np.random.default_rng(1)
    vertices = rng.uniform(0.0, 3.0, size=(7, 2)) + 0.0123  # a random, self-crossing polygon
    mask = regions.polygon((40, 40), vertices, resolution=75.0)
    ys, xs = np.mgrid[0:40, 0:40] * 0.075
    inside = Path(vertices).contains_points(np.column_stack([xs.ravel(), ys.ravel()])).reshape(40, 40)
    np.testing.assert_array_equal(mask, inside)


def test_labels_by_name_or_value(scan):
    void = regions.from_labels(scan, "Void")
    np.testing.assert_array_equal(void, scan.labels.reshape(10, 12) == 1)
    np.testing.assert_array_equal(regions.from_labels(scan, 2, "unlabeled"),
                                  np.isin(scan.labels.reshape(10, 12), [2, -1]))
    with pytest.raises(KeyError, match="healthy, void, crack"):
        regions.from_labels(scan, "delamination")


def test_one_mask_per_label_name(scan):
    masks = regions.by_label(scan)
    assert list(masks) == ["unlabeled", "healthy", "void", "crack"]
    assert {name: int(m.sum()) for name, m in masks.items()} == scan.class_distribution()


def test_threshold():
    image = np.array([[1.0, 5.0, np.nan], [9.0, 3.0, 7.0]])
    np.testing.assert_array_equal(regions.threshold(image, above=4.0), [[0, 1, 0], [1, 0, 1]])
    np.testing.assert_array_equal(regions.threshold(image, above=2.0, below=8.0), [[0, 1, 0], [0, 1, 1]])


def test_statistics_match_numpy_and_scipy(scan):
    rng = np.random.default_rng(2)
    image = rng.normal(20.0, 2.0, size=(10, 12))
    image[2:5, 3:7] += 30.0
    masks = {"void": regions.from_labels(scan, "void"), "crack": regions.from_labels(scan, "crack")}
    table = regions.statistics(image, masks, resolution=250.0, band=0.5)
    for name, mask in masks.items():
        ring = ndimage.binary_dilation(mask, np.ones((5, 5), bool)) & ~mask  # 0.5 mm = 2 positions
        row = table[name]
        assert row["pixels"] == mask.sum()
        assert row["area_mm2"] == pytest.approx(mask.sum() * 0.0625)
        assert row["area_percent"] == pytest.approx(100 * mask.sum() / 120)
        assert row["mean"] == pytest.approx(image[mask].mean())
        assert row["max"] == pytest.approx(image[mask].max())
        assert row["band_mean"] == pytest.approx(image[ring].mean())
        contrast = image[mask].mean() - image[ring].mean()
        assert row["contrast"] == pytest.approx(contrast)
        assert row["snr_db"] == pytest.approx(20 * np.log10(abs(contrast) / image[ring].std()))
        assert row["contrast_db"] == pytest.approx(20 * np.log10(image[mask].mean() / image[ring].mean()))
    assert table["void"]["snr_db"] > 20 > table["crack"]["snr_db"]


def test_statistics_as_a_dataframe(scan):
    pandas = pytest.importorskip("pandas")
    frame = regions.statistics(np.ones((10, 12)), regions.from_labels(scan, "void"), as_frame=True)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.index) == ["region"] and frame.loc["region", "pixels"] == 12
    assert np.isnan(frame.loc["region", "area_mm2"])  # no resolution: no mm


@pytest.mark.parametrize("call, error, message", [
    (lambda: regions.statistics(np.ones((10, 12)), np.ones((10, 11), bool)), ValueError, r"\(10, 11\).*\(10, 12\)"),
    (lambda: regions.statistics(np.ones((10, 12)), np.ones((10, 12))), TypeError, "boolean"),
    (lambda: regions.statistics(np.ones((10, 12)), np.ones((10, 12), bool), band=1.0), ValueError, "resolution"),
    (lambda: regions.rectangle((4, 4), (0, 1), (0, 1)), ValueError, "resolution="),
    (lambda: regions.polygon((4, 4), [(0, 0), (1, 1)], resolution=1.0), ValueError, "three or more"),
    (lambda: regions.threshold(np.ones(3)), ValueError, "above="),
])
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()

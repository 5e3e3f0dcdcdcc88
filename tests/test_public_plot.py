"""ondavex.plot: axes in physical units, and errors for inputs it cannot draw."""

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
from matplotlib.figure import Figure  # noqa: E402

import ondavex  # noqa: E402
from ondavex import plot  # noqa: E402


@pytest.fixture
def scan():
    cube = np.zeros((4, 6, 64), np.int8)
    cube[..., 20] = 90
    return ondavex.Scan.from_array(cube, 250.0, tzero=100, resolution=200.0)


@pytest.fixture
def ax():
    return Figure().add_subplot()


def test_cscan_extent_is_in_mm(scan, ax):
    plot.cscan(scan, ax)
    left, right, bottom, top = ax.images[0].get_extent()
    assert (left, right) == pytest.approx((-0.1, 1.1)) and (top, bottom) == pytest.approx((-0.1, 0.7))
    assert ax.get_xlabel() == "x (mm)" and len(ax.figure.axes) == 2  # with its colour bar


def test_cscan_of_an_image_without_resolution_counts_pixels(ax):
    plot.cscan(np.ones((3, 5)), ax)
    assert ax.get_xlabel() == "x (pixel)"


def test_bscan_and_ascan_use_the_time_axis(scan, ax):
    plot.bscan(scan, 1, ax)
    assert ax.images[0].get_extent()[3] == pytest.approx(100 - 2.0)
    other = Figure().add_subplot()
    plot.ascan(scan, 1, 2, other, gate=(0.5, 16))
    np.testing.assert_allclose(other.lines[0].get_xdata(), scan.time)


@pytest.mark.parametrize("call, error", [
    (lambda s, ax: plot.cscan(np.ones(4), ax), ValueError),
    (lambda s, ax: plot.bscan(s, 4, ax), IndexError),
    (lambda s, ax: plot.ascan(s, 0, 6, ax), IndexError),
    (lambda s, ax: plot.ascan(s, 0, 0, ax, gate=(2.0, 8)), ValueError),
    (lambda s, ax: plot.spectrum(np.arange(3), np.ones(4), ax), ValueError),
])
def test_refuses_what_it_cannot_draw(scan, ax, call, error):
    with pytest.raises(error):
        call(scan, ax)

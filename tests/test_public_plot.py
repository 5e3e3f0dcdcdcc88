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
    plot.bscan(scan, 1, ax, time="full")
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


# ---- what the pictures say ----

def texts(ax):
    return [t.get_text() for t in ax.texts]


def colourbar_label(ax):
    return ax.figure.axes[-1].get_ylabel()


@pytest.fixture(scope="module")
def part():
    """An echo whose time and sign vary across the part."""
    rng = np.random.default_rng(5)
    t = np.arange(256) * 4.0
    at = 300.0 + 5.0 * np.arange(10)[None, :, None] + np.zeros((8, 1, 1))
    sign = np.where(rng.random((8, 10, 1)) < 0.3, -1.0, 1.0)
    signal = 90 * sign * np.exp(-0.5 * ((t - at) / 8.0) ** 2) * np.cos(2 * np.pi * 0.05 * (t - at))
    cube = np.clip(np.rint(signal + rng.normal(0, 1, signal.shape)), -128, 127).astype(np.int8)
    return ondavex.Scan.from_array(cube, 250.0, resolution=500.0)


@pytest.mark.parametrize("options, label", [
    ({}, "peak amplitude (counts)"),
    ({"scale": "percent"}, "peak amplitude (% full scale)"),
    ({"mode": "envelope", "scale": "db"}, "envelope peak (dB re full scale)"),
    ({"mode": "power"}, "energy (counts²)"),
    ({"mode": "tof"}, "time of flight (ns)"),
    ({"mode": "depth", "velocity": 6000.0}, "depth (mm)"),
    ({"mode": "thickness", "window": (250.0, 500.0), "second": (500.0, 900.0)}, "thickness (ns)"),
    ({"mode": "frequency", "frequency": 50.0}, "spectral amplitude (counts)"),
    ({"mode": "frequency", "frequency": 50.0, "spectrum": "phase"}, "spectral phase (rad)"),
    ({"mode": "polarity"}, "polarity"),
])
def test_cscan_colourbar_names_quantity_and_unit(part, ax, options, label):
    plot.cscan(part, ax, **options)
    assert colourbar_label(ax) == label


def test_cscan_writes_window_gate_and_mode_and_has_a_scale_bar(part, ax):
    plot.cscan(part, ax, mode="depth", window=(0.0, 800.0), gate=(0.5, 128, 16), velocity=5900.0)
    note = " ".join(texts(ax))
    for piece in ("mode depth", "window 0-800 ns", "gate 0.5 FS, 128 samples, 16 before", "velocity 5900 m/s"):
        assert piece in note
    bars = [a for a in ax.artists if a.get_gid() == "scale bar"]
    assert len(bars) == 1 and bars[0].txt_label.get_text() == "1 mm"  # of a 5 mm wide part


def test_polarity_colourbar_names_the_signs(part, ax):
    plot.cscan(part, ax, mode="polarity")
    ticks = [t.get_text() for t in ax.figure.axes[-1].get_yticklabels()]
    assert ticks == ["-1 (inverted)", "0 (weak)", "+1"]


def test_db_of_a_quantity_without_amplitude_is_refused(part, ax):
    with pytest.raises(ValueError, match="applies to amplitudes"):
        plot.cscan(part, ax, mode="tof", scale="db")


def test_labels_have_named_classes_alone_and_over_a_cscan(ax):
    values = np.array([[0, 1, 1], [2, -1, 0]])
    plot.labels(values, ax, names=["healthy", "void", "crack"], resolution=100.0)
    ticks = [t.get_text() for t in ax.figure.axes[-1].get_yticklabels()]
    assert ticks == ["unlabeled", "healthy", "void", "crack"]
    over = Figure().add_subplot()
    plot.labels(values, over, names=["healthy", "void", "crack"], over=np.ones((2, 3)))
    assert [t.get_text() for t in over.figure.axes[-1].get_yticklabels()] == ["void", "crack"]
    assert len(over.images) == 2 and over.get_title() == "Labels over the C-scan"
    with pytest.raises(ValueError, match=r"\(3, 3\).*\(2, 3\)"):
        plot.labels(values, Figure().add_subplot(), over=np.ones((3, 3)))


def test_bscan_is_scaled_to_the_echoes(part, ax):
    plot.bscan(part, 2, ax)
    bottom, top = ax.get_ylim()
    assert 200 < top < 300 < 345 < bottom < 450  # the echoes lie between 300 and 345 ns of a 0-1020 ns axis
    assert colourbar_label(ax) == "amplitude (counts)"
    other = Figure().add_subplot()
    plot.bscan(part, ax=other, path=[(0.0, 0.0), (4.5, 3.5)], kind="db", time=(100.0, 600.0))
    assert other.get_ylim() == (600.0, 100.0)
    assert other.get_xlabel() == "distance along the path (mm)"
    assert colourbar_label(other) == "envelope (dB re full scale)"


def test_ascan_gate_starts_pre_samples_before_the_crossing(ax):
    cube = np.zeros((1, 1, 100), np.int8)
    cube[0, 0, 50] = 100
    scan = ondavex.Scan.from_array(cube, 100.0, tzero=1000)
    plot.ascan(scan, 0, 0, ax, gate=(0.5, 20, 8), window=(1200.0, 1300.0))
    spans = {p.get_label(): p.get_x() for p in ax.patches}
    extents = {p.get_label(): p.get_width() for p in ax.patches}
    assert spans["gate (20 samples, 8 before)"] == pytest.approx(1000 + (50 - 8) * 10)
    assert extents["gate (20 samples, 8 before)"] == pytest.approx(200)
    assert spans["window 1200-1300 ns"] == pytest.approx(1200)
    assert [line.get_label() for line in ax.lines][:2] == ["A-scan", "envelope"]


def test_spectrum_marks_peak_and_minus_6_db_band(ax):
    f = np.linspace(0.0, 125.0, 1251)
    amplitude = np.exp(-0.5 * ((f - 50.0) / 10.0) ** 2)
    plot.spectrum(f, amplitude ** 2, ax)
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "peak 50.0 MHz" in legend
    # -6 dB of a Gaussian amplitude spectrum: 50 +- 10 sqrt(2 ln 2) MHz.
    half = 10.0 * np.sqrt(2 * np.log(10 ** (6 / 20)))
    assert f"-6 dB band {50 - half:.1f}-{50 + half:.1f} MHz ({2 * half:.1f} MHz, {200 * half / 50:.0f}%)" in legend
    with pytest.raises(ValueError, match="look like Hz"):
        plot.spectrum(f * 1e6, amplitude, Figure().add_subplot())


def test_cli_cscan_draws_the_mode(part, tmp_path, monkeypatch):
    from ondavex import cli

    path = tmp_path / "part.h5sam"
    part.save(path)
    drawn = []
    monkeypatch.setattr(cli, "_save_figure", lambda figure, out: drawn.append(figure))
    status = cli.main(["cscan", str(path), "-o", str(tmp_path / "x.png"), "--mode", "frequency",
                       "--frequency", "40", "60", "--window", "200", "500"])
    assert status == 0
    ax = drawn[0].axes[0]
    assert drawn[0].axes[-1].get_ylabel() == "spectral amplitude (counts)"
    assert "frequency 40-60 MHz" in " ".join(texts(ax)) and "window 200-500 ns" in " ".join(texts(ax))


@pytest.mark.parametrize("image, options, label", [
    (np.ones((3, 4), np.int8), {}, "amplitude (counts)"),
    (np.ones((3, 4), np.float32), {}, "energy (counts²)"),
    (np.ones((3, 4)), {}, "value"),
    (np.ones((3, 4)), {"mode": "tof"}, "time of flight (ns)"),
    (np.ones((3, 4)), {"label": "kurtosis"}, "kurtosis"),
])
def test_colourbar_of_a_ready_image(ax, image, options, label):
    plot.cscan(image, ax, **options)
    assert colourbar_label(ax) == label

"""The viewer without a browser: what each view computes (against NumPy,
SciPy and matplotlib), the page's callbacks on a plain Bokeh document, the
command's errors, and the self-contained report."""

import html
import html.parser
import os
import queue
import shlex
import signal as signal_module
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

from ondavex import Scan, cli
from ondavex.viewer import ScanSource, cscan_modes
from ondavex.viewer import prepare

pytest.importorskip("bokeh")
signal = pytest.importorskip("scipy.signal")

RATE = 250.0
STEP_UM = 100.0
DEFECT = (7, 11)  # (line, col) of the planted echo


def planted_scan(nlines=16, cols=20, scanlen=256, seed=0):
    rng = np.random.default_rng(seed)
    cube = rng.integers(-8, 9, size=(nlines, cols, scanlen)).astype(np.int8)
    cube[..., scanlen // 6] = 70                     # surface echo everywhere
    cube[DEFECT[0] - 1:DEFECT[0] + 2, DEFECT[1] - 1:DEFECT[1] + 2, scanlen * 3 // 5] = -120   # the defect
    labels = np.zeros((nlines, cols), np.int8)
    labels[DEFECT[0] - 1:DEFECT[0] + 2, DEFECT[1] - 1:DEFECT[1] + 2] = 1
    labels[0, :3] = -1
    return Scan.from_array(cube, samplerate=RATE, tzero=100, resolution=STEP_UM, labels=labels,
                           label_names=["healthy", "void"])


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("viewer") / "part.h5sam"
    planted_scan().save(path)
    return path


@pytest.fixture
def source(scan_file):
    import ondavex

    return ScanSource(ondavex.open(scan_file))


# ---- data preparation ----

def test_modes_are_those_of_cscan():
    scan = planted_scan(4, 4, 64)
    for mode in cscan_modes():
        scan.cscan(mode)
    assert "absmax" in cscan_modes()


@pytest.mark.parametrize("window", [None, (200.0, 400.0), (100.0, 1124.0)])
def test_cscan_view_is_the_scan_cscan(source, window):
    for mode in cscan_modes():
        view = prepare.cscan_view(source, mode, window)
        expected = source.scan.cscan(mode, window).astype(np.float32)
        assert_array_equal(view.image, expected)
        low, high = np.nanmin(expected), np.nanmax(expected)  # tof has no value where no echo is found
        assert view.low == low
        assert view.high == (high if high > low else low + 1)  # a flat image still has a colour range
        assert view.width == pytest.approx(20 * STEP_UM / 1000) and view.x0 == pytest.approx(-STEP_UM / 2000)


def test_cscan_view_in_db(source):
    view = prepare.cscan_view(source, "absmax", None, db=True)
    amplitude = source.scan.cscan("absmax").astype(np.float64)
    assert_allclose(view.image, np.maximum(20 * np.log10(amplitude / amplitude.max()), prepare.DB_FLOOR),
                    rtol=1e-5, atol=1e-4)
    power = prepare.cscan_view(source, "power", None, db=True).image
    energy = source.scan.cscan("power").astype(np.float64)
    assert_allclose(power, np.maximum(10 * np.log10(energy / energy.max()), prepare.DB_FLOOR), atol=1e-4)
    assert view.high == 0.0 and view.unit == "dB"


def test_cscan_cache_reuses_and_treats_full_window_as_none(source):
    first = source.cscan("absmax", None)
    assert source.cscan("absmax", source.full_window) is first
    assert source.cscan("max", (200.0, 300.0)) is source.cscan("max", (200.0, 300.0))


@pytest.mark.parametrize("fc,bw,rate", [(50.0, 0.5, 250.0), (20.0, 0.8, 200.0), (80.0, 0.3, 400.0)])
def test_spectrum_peak_and_band_of_a_gaussian_pulse(fc, bw, rate):
    # gausspulse's bandwidth is the fractional -6 dB band of its amplitude spectrum.
    t = (np.arange(1024) - 512) / (rate * 1e6)
    pulse = np.rint(120 * signal.gausspulse(t, fc=fc * 1e6, bw=bw, bwr=-6))
    band = prepare.spectrum(pulse, rate)
    assert band.peak == pytest.approx(fc, rel=0.02)
    assert band.low == pytest.approx(fc * (1 - bw / 2), rel=0.02)
    assert band.high == pytest.approx(fc * (1 + bw / 2), rel=0.02)
    assert band.level.max() == 0.0 and band.freqs[-1] == pytest.approx(rate / 2)


def test_spectrum_of_silence_is_nan():
    band = prepare.spectrum(np.zeros(64), RATE)
    assert np.isnan(band.peak) and np.all(band.level == prepare.DB_FLOOR)


def test_ascan_view_rf_envelope_and_windowed_spectrum(source):
    line, col = DEFECT
    rf = source.scan.cube[line, col].astype(np.float64)
    view = prepare.ascan_view(source, line, col, window=(500.0, 800.0))
    assert_array_equal(view.rf, rf)
    assert_allclose(view.envelope, np.abs(signal.hilbert(rf)), atol=1e-3 * np.abs(rf).max())
    assert_array_equal(view.time, source.scan.time)
    inside = rf[(view.time >= 500.0) & (view.time < 800.0)]
    assert_allclose(view.spectrum.level, prepare.spectrum(inside, RATE).level)


@pytest.mark.parametrize("along", ["line", "col"])
def test_bscan_view(source, along):
    image, limit = prepare.bscan_view(source, **{along: 7})
    cube = source.scan.cube
    expected = cube[7] if along == "line" else cube[:, 7]
    assert_array_equal(image, expected.T)
    assert limit == np.abs(expected.astype(int)).max()


def test_bscan_needs_exactly_one_axis(source):
    with pytest.raises(TypeError):
        source.bscan()
    with pytest.raises(IndexError):
        source.bscan(line=16)


def test_path_along_a_line_is_that_lines_bscan(source):
    image, limit, length = prepare.path_bscan(source, [-0.3, 1.0, 2.5], [0.7, 0.7, 0.7])
    assert_array_equal(image, source.scan.cube[7].T)
    assert length == pytest.approx(2.8) and limit == np.abs(source.scan.cube[7].astype(int)).max()


def test_path_positions_step_between_neighbours(source):
    rng = np.random.default_rng(2)
    for _ in range(5):
        xs, ys = rng.uniform(0, 1.9, 4), rng.uniform(0, 1.5, 4)
        lines, cols = prepare.path_positions(source, xs, ys)
        assert (lines[0], cols[0]) == prepare.position_of(source, xs[0], ys[0])
        assert (lines[-1], cols[-1]) == prepare.position_of(source, xs[-1], ys[-1])
        moves = np.abs(np.diff(np.c_[lines, cols], axis=0))
        assert moves.max() <= 1 and moves.sum(axis=1).min() >= 1
        image, _, _ = prepare.path_bscan(source, xs, ys)
        assert_array_equal(image, source.scan.cube[lines, cols].T)


def test_a_path_outside_the_scan(source):
    with pytest.raises(ValueError, match="does not cross"):
        prepare.path_bscan(source, [5.0, 6.0], [5.0, 6.0])
    with pytest.raises(ValueError, match="two points"):
        prepare.path_positions(source, [1.0], [1.0])


@pytest.mark.parametrize("x,y,expected", [
    (0.0, 0.0, (0, 0)), (1.1, 0.7, (7, 11)), (1.149, 0.651, (7, 11)), (-0.049, 1.549, (15, 0)),
    (1.951, 0.0, None), (-0.051, 0.0, None), (0.0, 1.551, None), (float("nan"), 0.0, None),
])
def test_position_of(source, x, y, expected):
    assert prepare.position_of(source, x, y) == expected


def test_rectangle_mask(source):
    mask = prepare.region_mask(source, [1.25, 0.45], [0.3, 0.85], rectangle=True)
    expected = np.zeros((16, 20), bool)
    expected[3:9, 5:13] = True
    assert_array_equal(mask, expected)


def test_polygon_mask_matches_matplotlib(source):
    path_module = pytest.importorskip("matplotlib.path")
    rng = np.random.default_rng(5)
    for _ in range(5):
        angles = np.sort(rng.uniform(0, 2 * np.pi, 7))
        radius = rng.uniform(0.3, 0.8, 7)
        xs, ys = 1.0 + radius * np.cos(angles), 0.8 + radius * np.sin(angles)
        mask = prepare.region_mask(source, xs, ys)
        gy, gx = np.mgrid[0:16, 0:20] * (STEP_UM / 1000)
        expected = path_module.Path(np.c_[xs, ys]).contains_points(np.c_[gx.ravel(), gy.ravel()])
        assert_array_equal(mask.ravel(), expected)
        assert mask.any()


def test_region_stats(source):
    image = source.scan.cscan("absmax")
    mask = prepare.region_mask(source, [0.0, 1.2], [0.0, 0.8], rectangle=True)
    stats = prepare.region_stats(image, mask, source.labels(), source.label_names())
    picked = image[mask].astype(np.float64)
    assert stats["pixels"] == mask.sum() == 9 * 13
    assert (stats["mean"], stats["std"], stats["min"], stats["max"]) == pytest.approx(
        (picked.mean(), picked.std(), picked.min(), picked.max()))
    assert stats["labels"] == {"unlabeled": 3, "void": 9, "healthy": 9 * 13 - 12}
    assert prepare.region_stats(image, np.zeros_like(mask)) == {"pixels": 0}


@pytest.mark.parametrize("mode,window", [("absmax", None), ("power", (204.0, 612.5)),
                                         ("max", (0.1, 1e-3 + 1234567.0))])
def test_cscan_command_is_what_the_command_parses(mode, window):
    path = "/data/my part.h5sam"
    words = shlex.split(prepare.cscan_command(path, mode, window))
    assert words[:2] == ["ondavex", "cscan"]
    args = cli._parser().parse_args(words[1:])
    assert (args.file, args.mode, args.output) == (path, mode, f"my part_{mode}.png")
    assert (None if args.window is None else tuple(args.window)) == window


class Counting(Scan):
    """A scan counting its region reads."""

    __slots__ = ()
    calls: list = []

    def ascan(self, line, col):
        self.calls.append(("ascan", line, col))
        return self.cube[line, col].copy()

    def region(self, lines=None, cols=None, window=None):
        self.calls.append(("region", lines, cols))
        return super().region(lines, cols, window)


def test_source_reads_through_region_reads():
    scan = Counting(planted_scan(6, 5, 32).raw)
    Counting.calls.clear()
    source = ScanSource(scan)
    assert_array_equal(source.ascan(2, 3), scan.cube[2, 3])
    assert_array_equal(source.bscan(line=4), scan.cube[4])
    assert_array_equal(source.bscan(col=1), scan.cube[:, 1])
    assert Counting.calls == [("ascan", 2, 3), ("region", (4, 5), None), ("region", None, (1, 2))]
    Counting.calls.clear()
    assert_array_equal(source.ascans([0, 5], [4, 1]), scan.cube[[0, 5], [4, 1]])
    assert Counting.calls == [("ascan", 0, 4), ("ascan", 5, 1)]
    assert source.ascans([], []).shape == (0, 32)


def test_source_never_loads_a_lazy_scan(scan_file):
    import ondavex

    scan = ondavex.open(scan_file, lazy=True)
    source = ScanSource(scan)
    loaded = ondavex.open(scan_file)
    assert_array_equal(source.ascan(3, 4), loaded.cube[3, 4])
    assert_array_equal(source.bscan(line=2), loaded.cube[2])
    assert_array_equal(source.bscan(col=5), loaded.cube[:, 5])
    assert_array_equal(source.cscan("max", (200.0, 400.0)), loaded.cscan("max", (200.0, 400.0)))
    assert not scan.raw.loaded


# ---- the page's callbacks, on a document without a browser ----

@pytest.fixture
def page(scan_file, tmp_path):
    from bokeh.document import Document

    import ondavex
    from ondavex.viewer.app import build_document

    other = tmp_path / "other.h5sam"
    planted_scan(5, 6, 64, seed=1).save(other)
    doc = Document()
    app = build_document(doc, [ScanSource(ondavex.open(scan_file)), ScanSource(ondavex.open(other))],
                         export_dir=str(tmp_path))
    return doc, app


def model(doc, name):
    return doc.get_model_by_name(name)


def test_page_starts_with_the_cscan_and_the_centre(page, scan_file):
    doc, app = page
    scan = app.source.scan
    assert_array_equal(model(doc, "cscan_source").data["image"][0], scan.cscan("absmax"))
    assert app.point == (8, 10)
    assert_array_equal(model(doc, "ascan_source").data["rf"], scan.cube[8, 10])
    assert "error" not in app.status.text


def test_tap_window_mode_and_file_switch(page, tmp_path):
    doc, app = page
    scan = app.source.scan
    app._tap(1.1, 0.7)
    assert app.point == DEFECT
    assert_array_equal(model(doc, "ascan_source").data["rf"], scan.cube[DEFECT])
    assert_array_equal(model(doc, "bscan_col_source").data["image"][0], scan.cube[:, DEFECT[1]].T)
    app.mode.value = "max"
    app.window.value = (500.0, 800.0)
    app._window_moved()
    assert_array_equal(model(doc, "cscan_source").data["image"][0], scan.cscan("max", (500.0, 800.0)))
    assert "--window 500 800" in app.command.text and "--mode max" in app.command.text
    written = app.export_current()
    image = scan.cscan("max", (500.0, 800.0))
    assert [w.rsplit(".", 1)[1] for w in written] == ["npy", "tiff", "png"]
    assert_array_equal(np.load(written[0]), image)
    from PIL import Image

    assert_array_equal(np.asarray(Image.open(written[1])), image.astype(np.float32))
    assert written[2].endswith("part_max_500-800ns.png") and "-o part_max_500-800ns.png" in app.command.text
    app.files.value = "1"
    assert app.source is app.sources[1]
    assert model(doc, "cscan_source").data["image"][0].shape == (5, 6)
    assert app.window.value == app.sources[1].full_window


def test_the_ascan_is_sent_again_only_when_another_is_shown(page):
    doc, app = page
    sent = []
    app.ascan_source.on_change("data", lambda attr, old, new: sent.append(new["rf"]))
    app.window.value = (500.0, 800.0)
    app._window_moved()  # the window's box and spectrum change; the A-scan drawn stays
    assert sent == [] and app.window_box.left == 500.0
    app._tap(1.1, 0.7)
    app.files.value = "1"
    app.files.value = "0"
    scans = [s.scan for s in app.sources]
    expected = [scans[0].cube[DEFECT], scans[1].cube[2, 3], scans[0].cube[8, 10]]
    assert len(sent) == 3 and all(np.array_equal(a, b) for a, b in zip(sent, expected))


def test_drawn_path_on_the_page(page):
    doc, app = page
    app.path_source.data = dict(xs=[[0.0, 1.9]], ys=[[0.7, 0.7]])
    assert_array_equal(model(doc, "bscan_path_source").data["image"][0], app.source.scan.cube[7].T)


def tilted_scan():
    """A surface echo one sample deeper every column, one column without it."""
    cube = np.zeros((4, 6, 128), np.int8)
    for col in range(5):
        cube[:, col, 30 + col] = 100
        cube[:, col, 60 + col] = -50 - 10 * col
    return Scan.from_array(cube, samplerate=RATE, tzero=100, resolution=STEP_UM)


@pytest.mark.parametrize("pre", [0, 4])
def test_gate_on_the_page(tmp_path, pre):
    from bokeh.document import Document

    from ondavex.viewer.app import build_document

    scan = tilted_scan()
    app = build_document(Document(), [ScanSource(scan)], export_dir=str(tmp_path))
    app.gate_pre.value = pre
    app.gate_length.value = 48
    app.gate_threshold.value = 0.5
    gated = scan.gate(0.5, 48, pre_samples=pre)
    assert_array_equal(app.cscan_source.data["image"][0], gated.cscan("absmax"))
    assert app.window.value == (gated.time[0], gated.time[-1] + 4.0)
    # the gate drawn on the recorded A-scan, over the samples it keeps
    app.select(2, 3)
    assert (app.gate_box.left, app.gate_box.right) == (scan.time[30 + 3 - pre], scan.time[30 + 3 - pre + 48])
    assert app.gate_box.visible and "no gate crossing" not in app.ascan.title.text
    app.select(2, 5)
    assert not app.gate_box.visible and "no gate crossing" in app.ascan.title.text
    words = shlex.split(html.unescape(app.command.text.removeprefix("<code>").removesuffix("</code>")))
    args = cli._parser().parse_args(words[1:])
    assert (args.gate, args.pre) == ([0.5, 48.0], pre)
    app.gate_threshold.value = 0
    assert_array_equal(app.cscan_source.data["image"][0], scan.cscan("absmax"))


def test_gate_shift_follows_the_starts():
    scan = tilted_scan()
    gated = ScanSource(scan).gated(0.5, 48, 0)
    assert gated.scan.starts is not None
    for col in range(5):
        shift = prepare.gate_shift(gated, 1, col)
        assert gated.time[0] + shift == scan.time[30 + col]
    assert prepare.gate_shift(gated, 1, 5) is None
    flat = ScanSource(planted_scan(4, 4, 64)).gated(0.5, 16, 2)
    assert prepare.gate_shift(flat, 0, 0) == 0.0 and flat.full_window[0] == planted_scan(4, 4, 64).time[64 // 6 - 2]


def test_region_statistics_on_the_page(page):
    doc, app = page
    app._region({"type": "rect", "x0": 1.0, "x1": 1.2, "y0": 0.6, "y1": 0.8})
    assert "9 positions" in app.region.text and "void 9" in app.region.text
    app._region({"type": "poly", "x": [0.95, 1.25, 1.25], "y": [0.55, 0.55, 0.85]})
    assert "positions" in app.region.text


def test_a_failing_read_shows_on_the_page(page, monkeypatch):
    doc, app = page

    def broken(line, col):
        raise OSError("damaged chunk at (3, 4)")

    monkeypatch.setattr(app.source, "ascan", broken)
    callback = app._guard(app._tap)
    callback(0.4, 0.3)
    assert "damaged chunk at (3, 4)" in app.status.text and "error" in app.status.text


# ---- C-scans in the background ----

class Loop:
    """A page's event loop run by hand: what the worker posts waits here,
    and the worker itself waits in its post while `hold` is clear."""

    def __init__(self):
        self.queue = queue.Queue()
        self.hold = threading.Event()
        self.hold.set()

    def post(self, action):
        self.queue.put(action)
        assert self.hold.wait(60)

    def run_until(self, done):
        end = time.monotonic() + 60  # a safety net only
        while not done():
            self.queue.get(timeout=max(0.1, end - time.monotonic()))()


@pytest.fixture
def background(scan_file, monkeypatch):
    """A page over the lazy scan whose C-scans stream in blocks of two
    lines over a 400 ns window (more over a shorter one), computed in a
    worker thread posting to a hand-run loop."""
    from bokeh.document import Document

    import ondavex
    from ondavex import _blocks
    from ondavex.viewer._background import Jobs
    from ondavex.viewer.app import build_document

    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * 20 * 100)
    app = build_document(Document(), [ScanSource(ondavex.open(scan_file, lazy=True))])
    loop = Loop()
    app.jobs, app.sections, app.paths, app.gates = (Jobs(loop.post) for _ in range(4))
    yield app, loop
    loop.hold.set()
    for jobs in (app.jobs, app.sections, app.paths, app.gates):
        jobs.close(60)


def bar_shown(app):
    """Whether the page shows its progress bar (hidden by its style, in its place)."""
    return app.progress.styles["visibility"] != "hidden"


def image_on(app):
    return app.cscan_source.data["image"][0]


def test_a_newer_window_supersedes_the_running_cscan(background):
    import ondavex

    app, loop = background
    source = app.source
    scan = ondavex.open(source.path, lazy=False)  # the expected values, without loading the page's scan
    seen = []
    shown = app._show_progress
    app._show_progress = lambda what, done, total: (seen.append((what, done, total)), shown(what, done, total))
    first, second = (200.0, 600.0), (500.0, 900.0)
    loop.hold.clear()  # the worker stops in its first post
    app.window.value = first
    app._window_moved()
    assert bar_shown(app) and "computing the absmax C-scan over 200 .. 600 ns: 0%" in app.status.text
    loop.queue.get(timeout=60)()  # the first block's progress: 2 of 16 lines
    assert seen[-1] == ("absmax C-scan over 200 .. 600 ns", 2 * 20, 16 * 20) and app.progress.value == 40
    # Meanwhile the page answers clicks; the column's B-scan follows.
    app._tap(1.1, 0.7)
    assert_array_equal(app.ascan_source.data["rf"], scan.ascan(*DEFECT))
    assert_array_equal(app.bscan_sources["line"].data["image"][0], scan.cube[DEFECT[0]].T)
    assert app.bscans["col"].title.text == f"B-scan along column {DEFECT[1]} (reading ...)"
    app.window.value = second
    app._window_moved()
    loop.hold.set()
    loop.run_until(lambda: not bar_shown(app))
    assert_array_equal(image_on(app), scan.cscan("absmax", second))
    assert source.cached("absmax", first) is None  # stopped at its next block
    loop.run_until(lambda: "reading" not in app.bscans["col"].title.text)
    assert_array_equal(app.bscan_sources["col"].data["image"][0], scan.cube[:, DEFECT[1]].T)
    done = [d for what, d, _ in seen if "500 .. 900" in what]
    assert done == sorted(done) and done[-1] == 16 * 20, seen
    assert "error" not in app.status.text and "500 .. 900 ns" in app.status.text and not source.scan.loaded
    # Back to the first window: computed anew; to the second: drawn from the cache at once.
    app.window.value = second
    app._window_moved()
    assert_array_equal(image_on(app), scan.cscan("absmax", second)) and not bar_shown(app)


def test_new_options_while_computing_do_not_restart_it(background):
    app, loop = background
    submitted = []
    submit = app.jobs.submit
    app.jobs.submit = lambda *args: (submitted.append(args), submit(*args))
    app.mode.value = "power"
    app.options.active = [0, 1]  # dB
    app.palette.value = "Greys256"
    loop.run_until(lambda: not bar_shown(app))
    assert len(submitted) == 1
    assert_allclose(image_on(app), prepare.to_db(app.source.scan.cscan("power"), power=True))
    assert app.colour_bar.title == "dB"


def test_drawn_paths_in_the_background_show_the_newest(background):
    app, loop = background
    loop.hold.clear()
    app.path_source.data = dict(xs=[[0.0, 1.9]], ys=[[0.7, 0.7]])
    app.path_source.data = dict(xs=[[0.0, 0.0]], ys=[[0.0, 1.5]])
    assert app.bscans["path"].title.text == "B-scan along the drawn path (reading ...)"
    loop.hold.set()
    loop.run_until(lambda: "reading" not in app.bscans["path"].title.text)
    assert "16 positions" in app.bscans["path"].title.text
    assert_array_equal(app.bscan_sources["path"].data["image"][0], app.source.scan.cube[:, 0].T)


def preview_rows(nlines, step):
    return [min(first + step // 2, nlines - 1) for first in range(0, nlines, step)]


@pytest.mark.parametrize("mode,window", [("absmax", None), ("tof", (300.0, 700.0)), ("envelope", None)])
@pytest.mark.parametrize("step", [1, 3, 16])
def test_preview_is_every_nth_lines_cscan(source, mode, window, step):
    full = source.scan.cscan(mode, window)
    seen = []
    picture = source.preview(mode, window, step, lambda done, total: seen.append((done, total)))
    assert picture.shape == full.shape and picture.dtype == full.dtype
    rows = preview_rows(16, step)
    for line in range(16):
        assert_array_equal(picture[line], full[rows[line // step]])
    assert seen[-1] == (16, 16) and len(seen) == len(rows)
    assert not source.scan.loaded


@pytest.mark.parametrize("gate", [None, (0.5, 100, 10)])
def test_several_cscans_in_one_pass_are_those_of_cscan(scan_file, monkeypatch, gate):
    import ondavex
    from ondavex import _blocks
    from ondavex.viewer.report import REPORT_MODES

    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 3 * 20 * 256)  # blocks of 3 lines, the last of 1
    source = ScanSource(ondavex.open(scan_file, lazy=True))
    if gate is not None:
        source = source.gated(*gate)
    wanted = [(mode, window) for mode in REPORT_MODES for window in (None, (300.0, 700.0))]
    seen = []
    source.cscans(wanted + [("absmax", source.full_window)], lambda done, total: seen.append((done, total)))
    assert not source.scan.loaded
    loaded = ondavex.open(scan_file, lazy=False)
    if gate is not None:
        loaded = loaded.gate(*gate)
    for mode, window in wanted:
        assert_array_equal(source.cached(mode, window), loaded.cscan(mode, window), err_msg=mode)
    # One pass (two when the gate shares one start), a block of 3 lines at a time.
    assert seen[:6] == [(min(16, 3 * k) * 20, 16 * 20) for k in range(1, 7)]


def test_several_cscans_stop_when_their_progress_raises(source):
    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    wanted = [("absmax", None), ("power", (300.0, 700.0))]
    with pytest.raises(Stop):
        source.cscans(wanted, stop)
    assert all(source.cached(mode, window) is None for mode, window in wanted)
    source.cscans(wanted)
    for mode, window in wanted:
        assert_array_equal(source.cached(mode, window), source.scan.cscan(mode, window))


def test_preview_step_grows_with_the_scan(source, monkeypatch):
    from ondavex.viewer import _source

    assert source.preview_step() == 1  # 80 KiB: streamed at once
    monkeypatch.setattr(_source, "PREVIEW_BYTES", 16 * 20 * 256 // 5)
    assert source.preview_step() == 5
    monkeypatch.setattr(_source, "PREVIEW_BYTES", 1)
    assert source.preview_step() == 16
    assert ScanSource(planted_scan()).preview_step() == 1  # in memory


def test_first_picture_is_a_labelled_preview(background, monkeypatch):
    from ondavex.viewer import _source

    app, loop = background
    monkeypatch.setattr(_source, "PREVIEW_BYTES", 16 * 20 * 256 // 4)
    scan = app.source.scan
    app.shown = None  # as on a new page
    app.mode.value = "max"
    loop.run_until(lambda: app.shown is not None)
    assert "PREVIEW: every 4th line" in app.cscan.title.text and bar_shown(app)
    assert_array_equal(image_on(app), scan.cscan("max")[np.repeat(preview_rows(16, 4), 4)])
    app._region({"type": "rect", "x0": 1.0, "x1": 1.2, "y0": 0.6, "y1": 0.8})
    assert "9 positions" in app.region.text and "(on the preview)" in app.region.text
    loop.run_until(lambda: not bar_shown(app))
    assert "PREVIEW" not in app.cscan.title.text
    assert_array_equal(image_on(app), scan.cscan("max"))
    # A window change keeps the full picture until the new one is there: no preview.
    app.window.value = (300.0, 700.0)
    app._window_moved()
    loop.run_until(lambda: not bar_shown(app))
    assert "PREVIEW" not in app.cscan.title.text


def test_the_full_cscan_waits_for_the_page_to_be_drawn(background, monkeypatch):
    from ondavex.viewer import _source

    app, loop = background
    monkeypatch.setattr(_source, "PREVIEW_BYTES", 16 * 20 * 256 // 4)
    app.shown, app.ready = None, False  # a page the browser is still loading
    app.mode.value = "min"
    loop.run_until(lambda: "full C-scan starts once the page is drawn" in app.status.text)
    assert "PREVIEW: every 4th line" in app.cscan.title.text and not bar_shown(app)
    assert app.source.cached("min") is None and app.source.cached("min", None, 4) is not None
    app.page_ready()
    loop.run_until(lambda: not bar_shown(app))
    assert_array_equal(image_on(app), app.source.scan.cscan("min"))
    assert "PREVIEW" not in app.cscan.title.text
    # Made before the page asked (while it loaded), the preview is drawn at once.
    app.shown, app.ready = None, False
    app.mode.value = "max"
    app.source.preview("power", None, 4)
    app.mode.value = "power"
    assert "PREVIEW" in app.cscan.title.text and "starts once the page is drawn" in app.status.text
    app.jobs.join(60)
    while not loop.queue.empty():  # what the superseded request posted changes nothing
        loop.queue.get()()
    assert_array_equal(image_on(app), app.source.cached("power", None, 4).astype(np.float32))


def test_a_page_drawn_while_its_preview_is_read_gets_the_full_cscan(background, monkeypatch):
    from ondavex.viewer import _source

    app, loop = background
    monkeypatch.setattr(_source, "PREVIEW_BYTES", 16 * 20 * 256 // 4)
    app.shown, app.ready = None, False
    loop.hold.clear()  # the preview's worker waits in its first post
    app.mode.value = "power"
    app.page_ready()  # before the preview is drawn
    loop.hold.set()
    loop.run_until(lambda: app.shown is not None and not app.shown.preview and not bar_shown(app))
    assert_array_equal(image_on(app), app.source.scan.cscan("power"))
    assert "PREVIEW" not in app.cscan.title.text


def test_gating_in_the_background(background):
    app, loop = background
    app.gate_length.value = 40
    app.gate_threshold.value = 0.5
    assert app.source is app.base and "gating the scan" in app.status.text and bar_shown(app)
    loop.run_until(lambda: app.source.gate is not None and not bar_shown(app))
    gated = app.base.scan.gate(0.5, 40)
    assert_array_equal(image_on(app), gated.cscan("absmax"))
    assert app.window.value == (gated.time[0], gated.time[-1] + 4.0)


def test_a_failing_background_cscan_shows_on_the_page(background, monkeypatch):
    app, loop = background

    def broken(*args, **kwargs):
        raise OSError("damaged chunk at (3, 4)")

    monkeypatch.setattr(app.source, "cscan", broken)
    app.mode.value = "min"
    loop.run_until(lambda: not bar_shown(app))
    assert "damaged chunk at (3, 4)" in app.status.text and "error" in app.status.text
    with pytest.raises(RuntimeError, match="still being computed"):
        app.export_current()


def slow_source(release, calls, fail=False):
    """A source whose C-scans report half their progress, then wait for
    `release` (and then fail with `fail`)."""
    class Slow(Scan):
        __slots__ = ()

        def cscan(self, mode="absmax", window=None, *, progress=None, **options):
            calls.append(mode)
            progress(1, 2)
            assert release.wait(60)
            if fail:
                raise OSError("damaged chunk at (1, 2)")
            progress(2, 2)
            return super().cscan(mode, window, **options)

    return ScanSource(Slow(planted_scan(6, 5, 32).raw))


def ask(source, results, name, progress=None):
    def run():
        try:
            results[name] = source.cscan("max", None, progress)
        except Exception as err:  # noqa: BLE001
            results[name] = err
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def wait_until(condition, what="the condition", step=0.01):
    """Polls until `condition()`; a minute without it is a hang, not slowness."""
    end = time.monotonic() + 60
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"waited a minute for {what}")
        time.sleep(step)


@pytest.mark.parametrize("outcome", ["shared", "owner leaves", "fails"])
def test_pages_asking_for_one_cscan_share_its_computation(outcome):
    release, calls, results, seen = threading.Event(), [], {}, []

    def owner_progress(done, total):
        if outcome == "owner leaves":
            raise KeyError("the page moved on")

    source = slow_source(release, calls, fail=outcome == "fails")
    first = ask(source, results, "first", owner_progress)
    wait_until(lambda: calls)
    second = ask(source, results, "second", lambda done, total: seen.append((done, total)))
    if outcome != "owner leaves":
        wait_until(lambda: seen)  # the second follows the first's progress
        assert seen[0] == (1, 2)
    release.set()
    first.join(60)
    second.join(60)
    expected = planted_scan(6, 5, 32).cscan("max")
    if outcome == "shared":
        assert calls == ["max"]
        assert_array_equal(results["first"], expected)
        assert_array_equal(results["second"], expected)
    elif outcome == "owner leaves":  # the second page computes it anew
        assert calls == ["max", "max"] and isinstance(results["first"], KeyError)
        assert_array_equal(results["second"], expected)
    else:
        assert calls == ["max"] and source.cached("max") is None
        assert all(isinstance(results[n], OSError) and "damaged chunk" in str(results[n]) for n in results)


@pytest.mark.parametrize("blocks", [7, 50, 1000])
def test_progress_shows_a_bounded_number_of_steps(blocks):
    from ondavex.viewer._background import PAGE_UPDATES, Jobs, Superseded

    shown, checked = [], []
    jobs = Jobs()  # computes at once, posting at once
    total = 3 * blocks

    def compute(task):
        report = task.progress(lambda done, total: shown.append(done))
        for block in range(1, blocks + 1):
            report(3 * block, total)
            checked.append(block)
        jobs.cancel()  # a newer request: the next block stops, shown or not
        with pytest.raises(Superseded):
            report(total, total)

    jobs.submit(compute, lambda result: None, lambda err: None)
    assert checked == list(range(1, blocks + 1))
    assert shown[0] == 3 and shown[-1] == total and shown == sorted(set(shown))
    if blocks <= PAGE_UPDATES:  # every block
        assert shown == [3 * block for block in range(1, blocks + 1)]
    else:
        assert PAGE_UPDATES - 1 <= len(shown) <= PAGE_UPDATES + 2
    assert all(b - a >= total / PAGE_UPDATES for a, b in zip(shown[:-2], shown[1:-1]))


def test_closing_a_page_stops_its_computation():
    from ondavex.viewer._background import Jobs, stop_all

    started, ran = threading.Event(), []

    def forever(task):
        started.set()
        while True:
            task.check()
            time.sleep(0.01)

    jobs = Jobs(lambda action: ran.append(action))
    jobs.submit(forever, ran.append, ran.append)
    assert started.wait(60)
    stop_all(timeout=60)
    assert not jobs._thread.is_alive() and ran == []
    jobs.submit(forever, ran.append, ran.append)  # a closed page starts nothing
    assert jobs._thread.is_alive() is False


# A page of a server that lives in the interpreter (a notebook's) still
# computing when the interpreter ends: the computation reads the scan again
# and again until told to stop.
COMPUTING_AT_EXIT = """
import sys, threading
import ondavex
from ondavex.viewer._background import Jobs

scan = ondavex.open(sys.argv[1])
started = threading.Event()

def forever(task):
    started.set()
    while True:
        scan.cscan(progress=lambda done, total: task.check())

Jobs(lambda action: None).submit(forever, print, print)
started.wait()
del scan
"""


def test_a_page_still_computing_at_interpreter_exit_is_stopped_first(scan_file):
    # Left running, its thread is cut off inside a read (the process aborts)
    # or keeps the scan and its reader alive past the end.
    done = subprocess.run([sys.executable, "-c", COMPUTING_AT_EXIT, str(scan_file)], capture_output=True, text=True,
                          timeout=60)  # a safety net, not a measure
    assert done.returncode == 0 and done.stderr == "", done.stderr


# A notebook's server keeps its pages, and their scans, in its loop's thread
# until the interpreter ends; here a thread that never returns holds one.
PAGE_HELD_AT_EXIT = """
import sys, threading, time
import ondavex
from bokeh.document import Document
from ondavex.viewer.app import build_document
from ondavex.viewer._source import ScanSource

app = build_document(Document(), [ScanSource(ondavex.open(sys.argv[1], lazy=True))])
app.source.scan.ascan(0, 0)
threading.Thread(target=lambda held: time.sleep(3600), args=(app,), daemon=True).start()
"""


def test_a_page_held_at_interpreter_exit_leaves_no_backend_object_behind(scan_file):
    # The backend reports every object of its own still alive when it goes.
    done = subprocess.run([sys.executable, "-c", PAGE_HELD_AT_EXIT, str(scan_file)], capture_output=True, text=True,
                          timeout=60)  # a safety net, not a measure
    assert done.returncode == 0 and "leaked" not in done.stderr, done.stderr


# ---- the commands ----

def run(*args):
    return subprocess.run([sys.executable, "-m", "ondavex", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def assert_one_line_error(done, *fragments):
    assert done.returncode == 1, done
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    for fragment in fragments:
        assert fragment in lines[0]
    assert "http://" not in done.stdout  # no server was announced


def test_view_of_an_unreadable_file_is_one_line_and_no_server(scan_file, tmp_path):
    done = run("view", scan_file, tmp_path / "missing.h5sam")
    assert_one_line_error(done, "ondavex view: error:", "No such file or directory", "missing.h5sam")
    bad = tmp_path / "bad.h5sam"
    bad.write_bytes(b"not hdf5")
    assert_one_line_error(run("view", bad), "ondavex view: error:")


def test_view_on_a_busy_port_says_so(scan_file):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        done = run("view", scan_file, "--port", port)
    assert_one_line_error(done, f"port {port} is in use", "--port")


# A server whose C-scans never end by themselves: they say when they start
# and when their progress callback stops them.
ENDLESS = """
import pathlib, runpy, sys, time
import ondavex.viewer._source as source
marks = pathlib.Path(sys.argv.pop(1))

def endless(self, mode, window=None, progress=None):
    (marks / "started").touch()
    try:
        while True:
            progress(0, 1)
            time.sleep(0.002)
    finally:
        (marks / "stopped").touch()

source.ScanSource.cscan = endless
runpy.run_module("ondavex", run_name="__main__")
"""


def interrupt(proc):
    """Ctrl-C to a started `ondavex view`; its standard error. Killed if it
    does not end within the safety net."""
    try:
        proc.send_signal(signal_module.SIGINT)
        return proc.communicate(timeout=30)[1]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("computing", [False, True])
def test_view_serves_until_ctrl_c(scan_file, tmp_path, computing):
    start = ["-c", ENDLESS, tmp_path] if computing else ["-m", "ondavex"]
    proc = subprocess.Popen([sys.executable, *map(str, start), "view", str(scan_file)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert "1 file at http://127.0.0.1:" in line, proc.stderr.read()
        url = line.split(" at ")[1].split()[0]
        page = urllib.request.urlopen(url, timeout=60).read().decode()
        assert "Bokeh" in page and "ondavex view" in page
        if computing:  # the server answers while a page computes
            wait_until(lambda: (tmp_path / "started").exists())
            assert "ondavex view" in urllib.request.urlopen(url, timeout=60).read().decode()
    finally:
        err = interrupt(proc)
    assert proc.returncode == 130 and err.strip().splitlines()[-1] == "ondavex: interrupted", err
    assert (tmp_path / "stopped").exists() is computing


# A server whose first picture reads the scan again and again, each time a
# whole read of the backend, until its progress callback stops it.
PREVIEWING = """
import pathlib, runpy, sys
import ondavex.viewer._source as source
marks = pathlib.Path(sys.argv.pop(1))

def previewing(self, mode, window, step, progress=None):
    (marks / "started").touch()
    while True:
        self.scan.cscan()
        progress(0, 1)

source.PREVIEW_BYTES = 1
source.ScanSource.preview = previewing
runpy.run_module("ondavex", run_name="__main__")
"""


def test_ctrl_c_while_the_first_picture_is_read_ends_the_process_cleanly(scan_file, tmp_path):
    # The preview's thread is ended before the interpreter: cut off inside a
    # read it would abort the process, and it would keep its scan alive.
    proc = subprocess.Popen([sys.executable, "-c", PREVIEWING, str(tmp_path), "view", str(scan_file)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "1 file at http://127.0.0.1:" in proc.stdout.readline()
        wait_until(lambda: (tmp_path / "started").exists())
    finally:
        err = interrupt(proc)
    assert proc.returncode == 130 and err.strip().splitlines() == ["ondavex: interrupted"], err


def test_scan_view_builds_the_page_in_a_notebook(monkeypatch):
    import bokeh.io
    from bokeh.document import Document

    shown = []
    monkeypatch.setattr(bokeh.io, "output_notebook", lambda **kw: None)
    monkeypatch.setattr(bokeh.io, "show", lambda app, notebook_url: shown.append((app, notebook_url)))
    scan = planted_scan(6, 7, 64)
    scan.view(notebook_url="localhost:9999")
    (build, url), = shown
    doc = Document()
    build(doc)
    assert url == "localhost:9999"
    assert_array_equal(doc.get_model_by_name("cscan_source").data["image"][0], scan.cscan("absmax"))


@pytest.mark.parametrize("lazy", [False, True])
def test_scan_view_serves_the_page_in_a_notebook_kernel(scan_file, monkeypatch, lazy):
    # Bokeh's own notebook road with only the cell output captured: the
    # kernel's loop runs in a thread, the page's request comes over HTTP.
    import asyncio
    import re

    import bokeh.io.notebook

    import ondavex

    shown = []
    monkeypatch.setattr(bokeh.io.notebook, "publish_display_data",
                        lambda data, metadata=None, **kw: shown.append((data, metadata)))
    scan = ondavex.open(scan_file, lazy=lazy)
    started, kernel = threading.Event(), {}

    def run_kernel():
        asyncio.set_event_loop(asyncio.new_event_loop())
        from tornado.ioloop import IOLoop

        kernel["loop"] = IOLoop.current()
        try:
            scan.view(notebook_url="localhost:8888")
        finally:
            started.set()
        kernel["loop"].start()

    thread = threading.Thread(target=run_kernel, daemon=True)
    thread.start()
    assert started.wait(60) and shown
    data, metadata = shown[-1]
    server = bokeh.io.notebook.curstate().uuid_to_server[metadata["application/vnd.bokehjs_exec.v0+json"]["server_id"]]
    try:
        url = re.search(r"(http://localhost:\d+/autoload\.js\?[^\"]+)", data["text/html"]).group(1)
        request = urllib.request.Request(url, headers={"Origin": "http://localhost:8888"})
        assert "Bokeh" in urllib.request.urlopen(request, timeout=60).read().decode()
        (session,), = [server.get_sessions("/")]
        expected = ondavex.open(scan_file, lazy=False).cscan("absmax")
        status = session.document.get_model_by_name("status")
        wait_until(lambda: "computing" not in status.text and "C-scan over" in status.text, "the C-scan", 0.05)
        assert_array_equal(session.document.get_model_by_name("cscan_source").data["image"][0], expected)
        assert scan.loaded is not lazy
    finally:
        kernel["loop"].add_callback(server.stop)
        kernel["loop"].add_callback(kernel["loop"].stop)
        thread.join(60)


def serve(*args, env=None):
    """`ondavex view` started with args; returns the process and its URL line."""
    proc = subprocess.Popen([sys.executable, "-m", "ondavex", "view", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    return proc, proc.stdout.readline()


def stop(proc):
    proc.terminate()
    try:
        proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()


def test_view_open_gives_the_printed_url_to_the_browser(scan_file, tmp_path):
    # A "browser" that records its URL and stays open until released, as
    # some do until their window closes: the server answers meanwhile.
    record, release = tmp_path / "url.txt", tmp_path / "release"
    browser = tmp_path / "browser.sh"
    browser.write_text(f'#!/bin/sh\necho "$1" > "{record}.part" && mv "{record}.part" "{record}"\n'
                       f'for i in $(seq 600); do [ -e "{release}" ] && exit 0; sleep 0.1; done\n')
    browser.chmod(0o755)
    env = {**os.environ, "BROWSER": f"{browser} %s"}
    proc, line = serve(scan_file, "--open", env=env)
    try:
        url = line.split(" at ")[1].split()[0]
        def opened():
            assert proc.poll() is None, proc.stderr.read()
            return record.exists()

        wait_until(opened, "the browser command", 0.05)
        assert record.read_text().strip() == url
        assert "ondavex view" in urllib.request.urlopen(url, timeout=60).read().decode()
    finally:
        release.touch()
        stop(proc)


def test_view_host_warns_binds_there_and_still_limits_origins(scan_file):
    websocket = pytest.importorskip("websocket")
    proc, line = serve(scan_file, "--host", "127.0.0.2")
    try:
        assert " at http://127.0.0.2:" in line, proc.stderr.read()
        warning = proc.stderr.readline()
        assert "warning: listening on 127.0.0.2" in warning and "anyone" in warning
        url = line.split(" at ")[1].split()[0]
        port = int(url.rstrip("/").rsplit(":", 1)[1])
        assert "ondavex view" in urllib.request.urlopen(url, timeout=60).read().decode()
        with pytest.raises(OSError):  # nothing on the loopback address it was not asked for
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        ws_url = url.replace("http://", "ws://") + "ws"
        for origin in ("http://evil.example", f"http://127.0.0.1:{port}", f"http://localhost:{port}"):
            with pytest.raises(websocket.WebSocketBadStatusException) as refused:
                websocket.create_connection(ws_url, origin=origin, timeout=10)
            assert refused.value.status_code == 403
        try:  # its own origin passes the origin check (and then needs a session token)
            websocket.create_connection(ws_url, origin=f"http://127.0.0.2:{port}", timeout=10).close()
        except websocket.WebSocketBadStatusException as err:
            assert err.status_code != 403
    finally:
        stop(proc)


@pytest.mark.parametrize("host,names", [
    ("127.0.0.1", {"127.0.0.1", "localhost"}),
    ("10.1.2.3", {"10.1.2.3"}),
    ("0.0.0.0", {"127.0.0.1", "localhost", socket.gethostname()}),
])
def test_origins_accepted_are_the_served_names(host, names):
    from ondavex.viewer.server import _names_of

    accepted = _names_of(host)
    assert names <= accepted and "evil.example" not in accepted
    if host != "0.0.0.0":
        assert accepted == names


class Sources(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.external, self.scripts = [], 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.scripts += tag == "script"
        for key in ("src", "href"):
            if attrs.get(key) and tag in ("script", "link", "img", "iframe"):
                self.external.append(attrs[key])


def test_report_is_self_contained(scan_file, tmp_path):
    out = tmp_path / "report.html"
    done = run("report", scan_file, "-o", out, "--window", 300, 500)
    assert done.returncode == 0, done.stderr
    page = out.read_text()
    parser = Sources()
    parser.feed(page)
    assert parser.external == [] and parser.scripts >= 2
    for text in ("part.h5sam", "16 lines x 20 columns", "void", "Mean spectrum", "300 .. 500 ns"):
        assert text in page


def test_scan_report_from_python(tmp_path):
    out = tmp_path / "r.html"
    planted_scan(6, 7, 64).report(out)
    assert "ondavex report" in out.read_text()
    with pytest.raises(ValueError, match="start < stop"):
        planted_scan(6, 7, 64).report(out, windows=[(5.0, 1.0)])


def test_report_of_a_lazy_scan_never_loads_it(scan_file, tmp_path):
    import ondavex
    from ondavex.viewer.report import mean_spectrum

    scan = ondavex.open(scan_file, lazy=True)
    scan.report(tmp_path / "r.html", windows=[(300.0, 500.0)])
    freqs, level, count = mean_spectrum(scan, most=30)
    assert not scan.loaded
    # 5 evenly spaced lines, 6 evenly spaced columns of each, against SciPy
    lines, cols = np.linspace(0, 15, 5).astype(int), np.linspace(0, 19, 6).astype(int)
    picked = ondavex.open(scan_file, lazy=False).cube[np.ix_(lines, cols)].reshape(30, -1)
    f, power = signal.periodogram(picked.astype(np.float64), fs=RATE, window=signal.windows.hann(256, sym=True),
                                  detrend="constant")
    mean = power.mean(axis=0)
    expected = np.maximum(10 * np.log10(mean / mean[1:-1].max()), prepare.DB_FLOOR)
    assert count == 30
    assert_allclose(freqs, f)
    assert_allclose(level[1:-1], expected[1:-1], atol=1e-4)


def test_report_errors_are_one_line(scan_file, tmp_path):
    assert_one_line_error(run("report", tmp_path / "nope.h5sam", "-o", tmp_path / "r.html"),
                          "ondavex report: error:", "nope.h5sam")
    assert_one_line_error(run("report", scan_file, "-o", tmp_path / "no" / "r.html"), "ondavex report: error:")

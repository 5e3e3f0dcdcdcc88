"""`ondavex view` and `ondavex report` in a real browser: Debian's headless
Chromium driven by Selenium, the page's Bokeh models read back from
JavaScript."""

import base64
import contextlib
import io
import importlib
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from ondavex import Scan

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
    pytest.skip("needs Debian's chromium and chromium-driver (scripts/test.sh installs them)",
                allow_module_level=True)
pytest.importorskip("bokeh")
webdriver = pytest.importorskip("selenium.webdriver")
Image = pytest.importorskip("PIL.Image")

from selenium.webdriver.chrome.service import Service  # noqa: E402

DEFECT = (9, 14)  # (line, col)
STEP_MM = 0.1
WAIT = 60.0  # seconds; only ever reached when something is broken


def make_scan(seed=0):
    rng = np.random.default_rng(seed)
    cube = rng.integers(-8, 9, size=(24, 32, 400)).astype(np.int8)
    cube[..., 60] = 80
    line, col = DEFECT
    cube[line - 2:line + 3, col - 2:col + 3, 250] = -125
    labels = np.zeros((24, 32), np.int8)
    labels[line - 2:line + 3, col - 2:col + 3] = 1
    return Scan.from_array(cube, samplerate=250.0, tzero=50, resolution=STEP_MM * 1000, labels=labels,
                           label_names=["healthy", "void"])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("browser")
    paths = [folder / "part.h5sam", folder / "second.h5sam", folder / "not_served.h5sam"]
    for seed, path in enumerate(paths):
        make_scan(seed).save(path)
    return paths


@contextlib.contextmanager
def serving(*arguments, env=None):
    """A started `ondavex view` (python then `arguments`) and its URL; stopped by its PID."""
    proc = subprocess.Popen([sys.executable, *map(str, arguments)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=None if env is None else {**os.environ, **env})
    try:
        line = proc.stdout.readline()
        assert " at http://127.0.0.1:" in line, line + proc.stderr.read()
        yield proc, line.split(" at ")[1].split()[0]
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def server(files):
    """`ondavex view` on two files."""
    with serving("-m", "ondavex", "view", files[0], files[1]) as (_, url):
        yield url


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1900,1300"):
        options.add_argument(argument)
    # Under the sanitizer run the interpreter preloads ASan: the browser must not.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.set_script_timeout(WAIT)
    yield driver
    driver.quit()


def wait_until(condition, what="the condition", step=0.1):
    """Polls until `condition()` is truthy and returns it; a minute without it is a hang, not slowness."""
    end = time.monotonic() + WAIT
    while not (value := condition()):
        if time.monotonic() > end:
            pytest.fail(f"waited a minute for {what}")
        time.sleep(step)
    return value


def wait_for(driver, script, *args):
    """Poll a script in the page until it returns something truthy; return that."""
    return wait_until(lambda: driver.execute_script(script, *args), script)


READY = """
    if (!window.Bokeh || Bokeh.documents.length == 0) return null;
    const doc = Bokeh.documents[0];
    const names = arguments[0];
    for (const name of names) {
        const model = doc.get_model_by_name(name);
        if (model == null || Bokeh.index.find_one(model) == null) return null;
    }
    return true;
"""

MODEL = "return Bokeh.documents[0].get_model_by_name(arguments[0])[arguments[1]];"
IMAGE = """
    const image = Bokeh.documents[0].get_model_by_name(arguments[0]).data.image[0];
    return [Array.from(image.shape), Array.from(image)];
"""
PNG = """
    const fig = Bokeh.documents[0].get_model_by_name(arguments[0]);
    return Bokeh.index.find_one(fig).export("png").canvas.toDataURL("image/png");
"""


# The progress bar is hidden by its style: as drawn, not only as the model says.
CSCAN_DONE = """
    const doc = Bokeh.documents[0], bar = Bokeh.index.find_one(doc.get_model_by_name('progress'));
    return getComputedStyle(bar.el).visibility == 'hidden' && !doc.get_model_by_name('cscan').title.text.includes('PREVIEW');
"""


def open_page(driver, url):
    """Load the page and wait for its A-scan and its full C-scan, computed in the background."""
    driver.get(url)
    wait_for(driver, READY, ["cscan", "ascan", "spectrum", "bscan_line", "bscan_col"])
    wait_for(driver, "return Bokeh.documents[0].get_model_by_name('ascan_source').data.rf.length > 0")
    wait_for(driver, CSCAN_DONE)


def image_of(driver, name):
    shape, values = driver.execute_script(IMAGE, name)
    return np.asarray(values, dtype=np.float64).reshape(shape)


def pixels_at(driver, figure_name, points):
    """Colours drawn at data points (x, y) of a figure, read from its canvas."""
    data, where = driver.execute_script("""
        const view = Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name(arguments[0]));
        const canvas = view.export("png").canvas;
        const scale = canvas.width / view.el.getBoundingClientRect().width;
        const where = arguments[1].map(([x, y]) => [Math.round(view.frame.x_scale.compute(x) * scale),
                                                     Math.round(view.frame.y_scale.compute(y) * scale)]);
        return [canvas.toDataURL("image/png"), where];""", figure_name, [list(p) for p in points])
    picture = np.asarray(Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))).convert("RGB"))
    return [picture[py, px].tolist() for px, py in where]


def colour(hex_text):
    return [int(hex_text[i:i + 2], 16) for i in (1, 3, 5)]


def mouse(driver, figure_name, x, y, kinds=("mousePressed", "mouseReleased")):
    """Real mouse events (a click by default) at (x, y) in the figure's data coordinates."""
    px, py = driver.execute_script("""
        const view = Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name(arguments[0]));
        const box = view.el.getBoundingClientRect();
        return [box.left + view.frame.x_scale.compute(arguments[1]),
                box.top + view.frame.y_scale.compute(arguments[2])];""", figure_name, x, y)
    for kind in kinds:
        driver.execute_cdp_cmd("Input.dispatchMouseEvent",
                               {"type": kind, "x": px, "y": py, "button": "left", "clickCount": 1})


def test_cscan_renders_with_the_data_colour_range(server, browser, files):
    open_page(browser, server)
    expected = make_scan(0).cscan("absmax")
    assert_array_equal(image_of(browser, "cscan_source"), expected)
    assert browser.execute_script(MODEL, "cscan_mapper", "low") == expected.min()
    assert browser.execute_script(MODEL, "cscan_mapper", "high") == expected.max()
    from bokeh.palettes import Viridis256

    from ondavex.viewer.prepare import LABEL_COLOURS

    def drawn():
        points = [(col * STEP_MM, line * STEP_MM) for line, col in (DEFECT, (2, 3))]
        return pixels_at(browser, "cscan", points)

    # The palette's ends where the data has its extremes (the defect the
    # brightest, the healthy surface echo the darkest); the labels drawn over
    # them, translucent, in their class colour.
    defect, healthy = drawn()
    blend = 0.45 * np.array(colour(LABEL_COLOURS[0])) + 0.55 * np.array(colour(Viridis256[-1]))
    assert np.abs(np.array(defect) - blend).max() <= 2
    assert healthy == colour(Viridis256[0])
    browser.execute_script("Bokeh.documents[0].get_model_by_name('options').active = [];")
    wait_for(browser, "return !Bokeh.documents[0].get_model_by_name('labels_image').visible;")
    assert drawn() == [colour(Viridis256[-1]), colour(Viridis256[0])]
    assert "error" not in browser.execute_script(MODEL, "status", "text")


def test_click_shows_that_positions_ascan(server, browser):
    open_page(browser, server)
    line, col = DEFECT
    mouse(browser, "cscan", col * STEP_MM, line * STEP_MM)
    title = wait_for(browser, """
        const t = Bokeh.documents[0].get_model_by_name('ascan').title.text;
        return t.includes(arguments[0]) ? t : null;""", f"line {line}, column {col}")
    assert title
    rf = browser.execute_script("return Array.from(Bokeh.documents[0].get_model_by_name('ascan_source').data.rf);")
    assert_array_equal(rf, make_scan(0).cube[line, col])
    bscan = image_of(browser, "bscan_line_source")
    assert_array_equal(bscan, make_scan(0).cube[line].T)


def test_cursor_shows_mm_and_the_value_under_it(server, browser):
    open_page(browser, server)
    line, col = DEFECT
    mouse(browser, "cscan", col * STEP_MM + 0.02, line * STEP_MM - 0.03, kinds=("mouseMoved",))
    text = wait_for(browser, MODEL, "cursor", "text")
    x_text, y_text = text.split(" mm")[0:2]
    assert float(x_text.split()[-1]) == pytest.approx(col * STEP_MM + 0.02, abs=0.002)
    assert float(y_text.split()[-1]) == pytest.approx(line * STEP_MM - 0.03, abs=0.002)
    assert f"(line {line}, column {col}): 125" in text


def test_window_slider_changes_the_image_as_cscan_says(server, browser):
    open_page(browser, server)
    window = (600.0, 1100.0)
    browser.execute_script("""
        const slider = Bokeh.documents[0].get_model_by_name('window');
        slider.value = arguments[0];
        slider.value_throttled = arguments[0];""", list(window))
    expected = make_scan(0).cscan("absmax", window)
    wait_for(browser, """
        const image = Bokeh.documents[0].get_model_by_name('cscan_source').data.image[0];
        return Array.from(image).every((v, i) => v == arguments[0][i]);""", expected.ravel().tolist())
    assert_array_equal(image_of(browser, "cscan_source"), expected)
    assert browser.execute_script(MODEL, "cscan_mapper", "high") == expected.max() == 125


@pytest.fixture(scope="module")
def streaming_server(files):
    """`ondavex view` streaming its C-scans a line per block."""
    code = ("import runpy, ondavex._blocks as blocks; blocks.BLOCK_BYTES = 4096; "
            "runpy.run_module('ondavex', run_name='__main__')")
    with serving("-c", code, "view", files[0]) as (_, url):
        yield url


def test_window_change_shows_progress_then_the_new_cscan(streaming_server, browser):
    open_page(browser, streaming_server)
    browser.execute_script("""
        const doc = Bokeh.documents[0], progress = doc.get_model_by_name('progress');
        window.seen = [];
        progress.properties.value.change.connect(
            () => window.seen.push([progress.value, progress.max, progress.styles.visibility != 'hidden',
                                    doc.get_model_by_name('status').text]));
        const slider = doc.get_model_by_name('window');
        slider.value = arguments[0];
        slider.value_throttled = arguments[0];""", [600.0, 1100.0])
    expected = make_scan(0).cscan("absmax", (600.0, 1100.0))
    wait_for(browser, """
        const image = Bokeh.documents[0].get_model_by_name('cscan_source').data.image[0];
        return Array.from(image).every((v, i) => v == arguments[0][i]);""", expected.ravel().tolist())
    wait_for(browser, CSCAN_DONE)
    seen = browser.execute_script("return window.seen;")
    done = [value for value, total, visible, _ in seen if visible and 0 < value < total]
    assert len(done) >= 2 and done == sorted(done), seen
    assert all(total == 24 * 32 for _, total, _, _ in seen[1:]), seen
    assert any("computing the absmax C-scan over 600 .. 1100 ns" in status for *_, status in seen)
    assert_array_equal(image_of(browser, "cscan_source"), expected)


def test_file_switcher_and_no_path_from_the_browser(server, browser, files):
    open_page(browser, server)
    browser.execute_script("Bokeh.documents[0].get_model_by_name('files').value = '1';")
    expected = make_scan(1).cscan("absmax")
    wait_for(browser, """
        const image = Bokeh.documents[0].get_model_by_name('cscan_source').data.image[0];
        return Array.from(image).every((v, i) => v == arguments[0][i]);""", expected.ravel().tolist())
    open_page(browser, server + "?file=1")
    assert_array_equal(image_of(browser, "cscan_source"), expected)
    # A path in the address is never opened: the page shows a served file and says why.
    open_page(browser, server + "?file=" + str(files[2]))
    status = browser.execute_script(MODEL, "status", "text")
    assert "error" in status and "index of a served file" in status
    assert_array_equal(image_of(browser, "cscan_source"), make_scan(0).cscan("absmax"))


@pytest.fixture
def damaged_server(files, tmp_path):
    """`ondavex view` on a file whose signals are damaged, then a good one."""
    damaged = tmp_path / "damaged.h5sam"
    damaged.write_bytes(files[0].read_bytes())
    size = damaged.stat().st_size
    with open(damaged, "r+b") as out:  # the signals fill most of the file
        out.seek(size // 2)
        out.write(b"\xff" * 4096)
    with serving("-m", "ondavex", "view", damaged, files[1]) as started:
        yield started


def test_a_damaged_file_shows_on_the_page_and_the_server_goes_on(damaged_server, browser):
    proc, url = damaged_server
    for _ in range(2):  # a second visit finds the server still there
        browser.get(url)
        status = wait_for(browser, """
            if (!window.Bokeh || Bokeh.documents.length == 0) return null;
            const status = Bokeh.documents[0].get_model_by_name('status');
            return status && status.text.includes('error') ? status.text : null;""")
        assert "damaged chunk" in status
    browser.execute_script("Bokeh.documents[0].get_model_by_name('files').value = '1';")
    expected = make_scan(1).cscan("absmax")
    wait_for(browser, """
        const image = Bokeh.documents[0].get_model_by_name('cscan_source').data.image[0];
        return Array.from(image).every((v, i) => v == arguments[0][i]);""", expected.ravel().tolist())
    assert proc.poll() is None


def test_a_second_origin_is_refused(server):
    websocket = pytest.importorskip("websocket")
    ws_url = server.replace("http://", "ws://") + "ws"
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(ws_url, origin="http://evil.example:80", timeout=10)
    assert refused.value.status_code == 403
    host = server.split("/")[2]
    try:  # the served origin passes the origin check (and then needs a session token)
        websocket.create_connection(ws_url, origin=f"http://{host}", timeout=10).close()
    except websocket.WebSocketBadStatusException as err:
        assert err.status_code != 403


def frames(driver):
    """Each figure's plotting area as drawn now, by title."""
    shots = driver.execute_script("""
        const shots = {};
        for (const m of Bokeh.documents[0].all_models) {
            if (m.type != "Figure") continue;
            const view = Bokeh.index.find_one(m);
            const canvas = view.export("png").canvas;
            const scale = canvas.width / view.el.getBoundingClientRect().width;
            const b = view.frame.bbox;
            shots[m.title.text] = [canvas.toDataURL("image/png"),
                                   [b.left, b.top, b.right, b.bottom].map((v) => Math.round(v * scale))];
        }
        return shots;""")
    pictures = {}
    for title, (data, (left, top, right, bottom)) in shots.items():
        picture = np.asarray(Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))).convert("RGB"))
        pictures[title] = picture[top:bottom, left:right]
    return pictures


def changed_share(before, after):
    return np.any(before != after, axis=-1).mean()


def test_report_renders_every_figure_offline(files, tmp_path, browser):
    report = tmp_path / "report.html"
    done = subprocess.run([sys.executable, "-m", "ondavex", "report", str(files[0]), "-o", str(report),
                           "--window", "600", "1100"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.emulateNetworkConditions",
                            {"offline": True, "latency": 0, "downloadThroughput": 0, "uploadThroughput": 0})
    try:
        browser.get(pathlib.Path(report).as_uri())
        count = wait_for(browser, """
            if (!window.Bokeh || Bokeh.documents.length == 0) return null;
            const figures = Array.from(Bokeh.documents[0].all_models).filter((m) => m.type == "Figure");
            return figures.every((f) => Bokeh.index.find_one(f) != null) ? figures.length : null;""")
        drawn = frames(browser)
        # Hiding the glyphs must change what each figure shows: its data drew.
        browser.execute_script("""
            for (const m of Bokeh.documents[0].all_models) if (m.type == "GlyphRenderer") m.visible = false;""")
        end = time.monotonic() + WAIT
        while True:  # until the next paint
            bare = frames(browser)
            if all(changed_share(drawn[t], bare[t]) > 0.01 for t in drawn) or time.monotonic() > end:
                break
            time.sleep(0.1)
    finally:
        browser.execute_cdp_cmd("Network.emulateNetworkConditions",
                                {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
    modes = len(importlib.import_module("ondavex.viewer.report").REPORT_MODES)
    assert count == 2 * modes + 2 + 3 + 1  # C-scans over two windows, B-scans, A-scans and spectrum, labels
    assert len(drawn) == len(bare) == count
    for title, picture in drawn.items():
        assert changed_share(picture, bare[title]) > 0.01, title


# `ondavex view` that counts a 24-line scan as large (a preview of every 4th
# line first) and notes in a file when the page reports itself drawn, when
# the fallback fires, and when the full C-scan starts; that C-scan then waits
# for a file "go" next to the notes, so the page shows the preview meanwhile.
WATCHED = """
import os, pathlib, runpy, time
from ondavex.viewer import _source, app

notes = pathlib.Path(os.environ["VIEW_NOTES"])
_source.PREVIEW_BYTES = 24 * 32 * 400 // 4
app.READY_FALLBACK_MS = int(os.environ["VIEW_FALLBACK_MS"])
ignore_reports = os.environ["VIEW_IGNORE_REPORTS"] == "1"

def note(what):
    with open(notes, "a") as out:
        out.write(what + "\\n")

page_ready = app.ViewerApp.page_ready

def watched_ready(self, reported=True):
    note("page reported drawn" if reported else "fallback")
    if not (reported and ignore_reports):
        page_ready(self, reported)

cscan = _source.ScanSource.cscan

def watched_cscan(self, *args, **kwargs):
    note("full C-scan started")
    end = time.monotonic() + 60
    while not (notes.parent / "go").exists() and time.monotonic() < end:
        time.sleep(0.01)
    return cscan(self, *args, **kwargs)

app.ViewerApp.page_ready = watched_ready
_source.ScanSource.cscan = watched_cscan
runpy.run_module("ondavex", run_name="__main__")
"""

PREVIEW_SHOWN = """
    if (!window.Bokeh || Bokeh.documents.length == 0) return null;
    const fig = Bokeh.documents[0].get_model_by_name('cscan');
    return fig && fig.title.text.includes('PREVIEW') ? fig.title.text : null;
"""


@pytest.mark.parametrize("reports", [True, False], ids=["page-reports-drawn", "fallback"])
def test_preview_first_then_the_full_cscan_once_the_page_is_drawn(files, browser, tmp_path, reports):
    notes = tmp_path / "notes"
    env = {"VIEW_NOTES": str(notes), "VIEW_IGNORE_REPORTS": "0" if reports else "1",
           # Far off when the page reports: only its report can start the full C-scan.
           "VIEW_FALLBACK_MS": str(600_000 if reports else 300)}

    def noted():
        return notes.read_text().splitlines() if notes.exists() else []

    with serving("-c", WATCHED, "view", files[0], env=env) as (_, url):
        browser.get(url)
        title = wait_for(browser, PREVIEW_SHOWN)
        assert "PREVIEW: every 4th line" in title
        full = make_scan(0).cscan("absmax")
        assert_array_equal(image_of(browser, "cscan_source"), full[np.repeat([2, 6, 10, 14, 18, 22], 4)])
        start = "page reported drawn" if reports else "fallback"
        wait_until(lambda: "full C-scan started" in noted(), "the full C-scan to start")
        seen = noted()
        assert seen.index(start) < seen.index("full C-scan started"), seen
        if not reports:  # the page did report, and was not listened to
            wait_until(lambda: "page reported drawn" in noted(), "the page's report")
        (tmp_path / "go").touch()
        wait_for(browser, CSCAN_DONE)
        assert_array_equal(image_of(browser, "cscan_source"), full)
        assert noted().count("full C-scan started") == 1

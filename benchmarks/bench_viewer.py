"""The viewer's response times and the server's memory, against the goals.

    python benchmarks/bench_viewer.py [--size GIB | --shape L C S | --file PATH]

Measured on one scan (1 GiB by default: 512 x 512 x 4096; --size 4 is
1024 x 1024 x 4096; --file serves an existing .h5sam instead of writing one):
- first picture: from starting `ondavex view` to the first C-scan in the
  page (a preview of every n-th line on a large scan), and to the full one
  (headless Chromium, when /usr/bin/chromium and chromedriver are there);
- click: the server's work for one click on the page (A-scan, envelope,
  spectrum and the B-scan along the line; the column's B-scan follows in
  the background, timed alone);
- window change: from moving the slider in the page to the new C-scan drawn
  (timed in the page, which waits for it without polling), against
  Scan.cscan of that window alone (the goal: its time plus 200 ms); both in
  turn over --repeat windows, medians, so that other load hits both alike;
- report: `write_report` of the whole scan;
- server memory: the peak RSS of the `ondavex view` process after the page,
  its full C-scan and a window change.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from common import best_time

import ondavex
from ondavex.viewer import ScanSource
from ondavex.viewer.prepare import ascan_view, bscan_view

WINDOW = (1000.0, 3000.0)  # ns: the first window the slider moves to; the next ones start later


def windows(count: int) -> list[tuple[float, float]]:
    return [(WINDOW[0] + 20.0 * k, WINDOW[1] + 20.0 * k) for k in range(count)]


def shape_of(gib: float, samples: int = 4096) -> tuple[int, int, int]:
    side = max(1, round(math.sqrt(gib * 2**30 / samples)))
    return side, side, samples


def write_scan(path: pathlib.Path, shape: tuple[int, int, int]) -> None:
    """Written block by block of lines: memory stays at one block whatever the size."""
    nlines, cols, scanlen = shape
    rng = np.random.default_rng(0)
    per = max(1, (64 << 20) // (cols * scanlen))
    with ondavex.create(path, nlines, cols, scanlen, samplerate=250.0, resolution=50.0) as out:
        for first in range(0, nlines, per):
            lines = np.arange(first, min(first + per, nlines))
            block = rng.integers(-6, 7, size=(lines.size, cols, scanlen), dtype=np.int8)
            block[..., scanlen // 8] = 100
            inside = (lines >= nlines // 3) & (lines < nlines // 2)
            block[inside, cols // 3:cols // 2, scanlen // 2] = -90
            out.write_lines(block)


def vm_hwm_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def wait(driver, script: str, *args: object, poll: float = 0.02) -> float:
    """Poll a script until it is true; the time it became so."""
    while not driver.execute_script(script, *args):
        time.sleep(poll)
    return time.perf_counter()


PICTURE = """return window.Bokeh && Bokeh.documents.length > 0 &&
    Bokeh.documents[0].get_model_by_name('cscan_source').data.image[0].length > 1;"""
# Moves the slider and waits in the page, without polling, for the new C-scan
# drawn and its status shown: the seconds it took, after the next paint.
MOVE = """const [target, text, done] = arguments;
    const doc = Bokeh.documents[0], get = (name) => doc.get_model_by_name(name);
    const start = performance.now();
    let finished = false;
    const check = () => {
        if (finished || get('progress').styles.visibility != 'hidden' || !get('status').text.includes(text)) return;
        finished = true;
        requestAnimationFrame(() => setTimeout(() => done((performance.now() - start) / 1000)));
    };
    get('status').properties.text.change.connect(check);
    get('progress').properties.styles.change.connect(check);
    const slider = get('window');
    slider.value = target;
    slider.value_throttled = target;"""
FULL = """const doc = Bokeh.documents[0];
    return doc.get_model_by_name('progress').styles.visibility == 'hidden' && doc.get_model_by_name('status').text.includes(arguments[0])
        && !doc.get_model_by_name('cscan').title.text.includes('PREVIEW');"""


def browser_session(path: pathlib.Path, repeat: int) -> dict[str, object] | None:
    """Times (s) of the page in headless Chromium, and the server's peak RSS
    (MiB); each window change followed by Scan.cscan of that window alone."""
    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        return None
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(3600)
    found: dict[str, object] = {}
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "ondavex", "view", str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        assert proc.stdout is not None
        url = proc.stdout.readline().split(" at ")[1].split()[0]
        found["url printed"] = time.perf_counter() - start
        driver.get(url)
        found["first picture"] = wait(driver, PICTURE) - start
        found["full C-scan"] = wait(driver, FULL, "absmax C-scan over") - start
        scan = ondavex.open(path)
        scan.ascan(0, 0)  # its reader open, as the server's is
        changes, alone = [], []
        for window in windows(repeat):
            changes.append(driver.execute_async_script(MOVE, list(window), f"over {window[0]:g} .. {window[1]:g} ns,"))
            t0 = time.perf_counter()
            scan.cscan("absmax", window)
            alone.append(time.perf_counter() - t0)
        found["window change"], found["alone"] = changes, alone
        found["server peak RSS"] = vm_hwm_mib(proc.pid)
        return found
    finally:
        driver.quit()
        proc.terminate()
        proc.wait(30)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=float, default=1.0, help="GiB of signals (default 1)")
    parser.add_argument("--shape", type=int, nargs=3, help="lines, columns, samples (instead of --size)")
    parser.add_argument("--file", type=pathlib.Path, help="an existing .h5sam to serve (instead of writing one)")
    parser.add_argument("--repeat", type=int, default=5, help="window changes timed, each against Scan.cscan alone")
    args = parser.parse_args()
    # `ondavex view` keeps the full team for its C-scans; Scan.cscan alone is
    # timed by the same rule, so the comparison is not skewed by the load.
    os.environ.setdefault("OMP_DYNAMIC", "false")
    with tempfile.TemporaryDirectory() as folder:
        path = args.file
        if path is None:
            shape = tuple(args.shape) if args.shape else shape_of(args.size)
            path = pathlib.Path(folder) / "bench.h5sam"
            write_scan(path, shape)  # type: ignore[arg-type]
        scan = ondavex.open(path)
        nlines, cols, scanlen = scan.shape
        print(f"scan {nlines} x {cols} x {scanlen} ({scan.nbytes / 2**30:.2f} GiB of signals, "
              f"{os.path.getsize(path) / 2**20:.0f} MiB on disk)", flush=True)
        rows: list[tuple[str, str, str]] = []

        session = browser_session(path, args.repeat)
        if session is not None:
            rows.append(("`ondavex view` prints its URL", f"{session['url printed']:.2f} s", ""))
            rows.append(("first picture in the page", f"{session['first picture']:.2f} s", "< 5 s"))
            rows.append(("full C-scan in the page", f"{session['full C-scan']:.2f} s", ""))

        source = ScanSource(scan)
        t0 = time.perf_counter()
        source.preview("absmax", None, source.preview_step())
        rows.append((f"  preview alone (every {source.preview_step()}th line)",
                     f"{time.perf_counter() - t0:.2f} s", ""))
        t0 = time.perf_counter()
        scan.cscan("absmax")
        rows.append(("  Scan.cscan alone, streaming", f"{time.perf_counter() - t0:.2f} s", ""))

        rng = np.random.default_rng(1)
        places = iter(rng.integers(0, [nlines, cols], size=(10_000, 2)).tolist())
        click = best_time(lambda: ascan_view(source, *next(places)), repeat=5, min_time=0.0)
        rows.append(("click: A-scan, envelope, spectrum (server)", f"{click * 1e3:.1f} ms", "< 150 ms"))

        def page_click() -> None:
            line, col = next(places)
            ascan_view(source, line, col)
            bscan_view(source, line=line)

        click = best_time(page_click, repeat=5, min_time=0.0)
        rows.append(("click: the same and the line's B-scan (server)", f"{click * 1e3:.1f} ms", "< 150 ms"))
        column = best_time(lambda: bscan_view(source, col=next(places)[1]), repeat=3, min_time=0.0)
        rows.append(("  column's B-scan, in the background", f"{column * 1e3:.0f} ms", ""))

        if session is not None:
            changes, alone = np.array(session["window change"]), np.array(session["alone"])
            rows.append((f"window change to the new C-scan in the page (median of {changes.size})",
                         f"{np.median(changes):.2f} s", f"< {np.median(alone):.2f} + 0.2 s"))
            rows.append(("  Scan.cscan of that window alone, in turn with it", f"{np.median(alone):.2f} s", ""))
            rows.append(("  page minus alone, each pair: median (min .. max)",
                         f"{np.median(changes - alone) * 1e3:.0f} ms",
                         f"{(changes - alone).min() * 1e3:.0f} .. {(changes - alone).max() * 1e3:.0f} ms"))
        else:
            t0 = time.perf_counter()
            scan.cscan("absmax", WINDOW)
            rows.append((f"  Scan.cscan of {WINDOW[0]:g} .. {WINDOW[1]:g} ns alone",
                         f"{time.perf_counter() - t0:.2f} s", ""))

        from ondavex.viewer.report import write_report

        out = pathlib.Path(folder) / "report.html"
        t0 = time.perf_counter()
        write_report(ondavex.open(path), out)
        rows.append(("report", f"{time.perf_counter() - t0:.1f} s", "< 30 s for 1 GiB"))
        rows.append(("  report size", f"{os.path.getsize(out) / 2**20:.1f} MiB", ""))
        if session is not None:
            rows.append(("server peak RSS", f"{session['server peak RSS']:.0f} MiB", "< 500 MiB"))
        rows.append(("load average (1 min) at the end", f"{os.getloadavg()[0]:.2f}", f"{os.cpu_count()} cores"))
        print("\n| measure | value | goal |\n|---|---:|---|")
        for name, value, goal in rows:
            print(f"| {name} | {value} | {goal} |")


if __name__ == "__main__":
    main()

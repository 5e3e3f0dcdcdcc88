"""The viewer's response times and the server's memory, against the goals.

    python benchmarks/bench_viewer.py [--shape 256 256 4096]

Measured on one scan (256 MiB by default):
- page usable: from starting `ondavex view` to the first C-scan in the page
  (headless Chromium, when /usr/bin/chromium and chromedriver are there);
- click to A-scan: the server's work for one click (A-scan, envelope,
  spectrum and both B-scans), and the A-scan with spectrum alone;
- window change: a new C-scan on the page against Scan.cscan alone (the
  goal is that C-scan's time plus 200 ms);
- report: `write_report` of the whole scan;
- server memory: the peak RSS of the `ondavex view` process after the
  page, a click and a window change.
"""

from __future__ import annotations

import argparse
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
from ondavex.viewer.prepare import ascan_view


def write_scan(path: pathlib.Path, shape: tuple[int, int, int]) -> None:
    nlines, cols, scanlen = shape
    rng = np.random.default_rng(0)
    cube = rng.integers(-6, 7, size=shape, dtype=np.int8)
    cube[..., scanlen // 8] = 100
    cube[nlines // 3:nlines // 2, cols // 3:cols // 2, scanlen // 2] = -90
    ondavex.Scan.from_array(cube, samplerate=250.0, resolution=50.0).save(path)


def vm_hwm_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def browser_session(path: pathlib.Path, window: tuple[float, float]) -> tuple[float, float] | None:
    """(seconds to the first C-scan on the page, server peak RSS in MiB)."""
    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        return None
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "ondavex", "view", str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        url = proc.stdout.readline().split(" at ")[1].split()[0]
        driver.get(url)
        drawn = """return window.Bokeh && Bokeh.documents.length > 0 &&
            Bokeh.documents[0].get_model_by_name('cscan_source').data.image[0].length > 1 &&
            Bokeh.documents[0].get_model_by_name('ascan_source').data.rf.length > 0;"""
        while not driver.execute_script(drawn):
            time.sleep(0.02)
        usable = time.perf_counter() - start
        driver.execute_script("""const s = Bokeh.documents[0].get_model_by_name('window');
            s.value = arguments[0]; s.value_throttled = arguments[0];""", list(window))
        while "over " + f"{window[0]:g}" not in driver.execute_script(
                "return Bokeh.documents[0].get_model_by_name('status').text;"):
            time.sleep(0.05)
        return usable, vm_hwm_mib(proc.pid)
    finally:
        driver.quit()
        proc.terminate()
        proc.wait(30)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", type=int, nargs=3, default=[256, 256, 4096])
    args = parser.parse_args()
    shape = tuple(args.shape)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "bench.h5sam"
        write_scan(path, shape)  # type: ignore[arg-type]
        size = os.path.getsize(path) / 2**20
        print(f"scan {shape[0]} x {shape[1]} x {shape[2]} ({size:.0f} MiB on disk)", flush=True)
        rows: list[tuple[str, float, str]] = []

        session = browser_session(path, (1000.0, 3000.0))
        if session is not None:
            rows.append(("page usable after start (s)", session[0], "< 5 s"))

        from bokeh.document import Document

        from ondavex.viewer.app import build_document
        from ondavex.viewer.report import write_report

        t0 = time.perf_counter()
        scan = ondavex.open(path)
        ScanSource(scan).cscan("absmax")
        first = time.perf_counter() - t0
        t0 = time.perf_counter()
        app = build_document(Document(), [ScanSource(scan)])
        rows.append(("  of which: open, load, first C-scan (s)", first, "region reads: later"))
        rows.append(("  of which: the page's document (s)", time.perf_counter() - t0, ""))
        line, col = shape[0] // 3, shape[1] // 3
        rows.append(("click: A-scan, spectrum, 2 B-scans (ms)", best_time(lambda: app.select(line, col)) * 1e3,
                     "< 150 ms"))
        rows.append(("click: A-scan and spectrum alone (ms)",
                     best_time(lambda: ascan_view(app.source, line, col)) * 1e3, "< 150 ms"))
        windows = iter((t0, t0 + 400.0) for t0 in np.arange(100.0, 1e9, 7.0))

        def change_window() -> None:
            app.window.value = next(windows)
            app._window_moved()

        base = best_time(lambda: scan.cscan("absmax", next(windows)), repeat=3, min_time=0.0) * 1e3
        page = best_time(change_window, repeat=3, min_time=0.0) * 1e3
        rows.append(("window change on the page (ms)", page, f"< {base:.0f} + 200 ms"))
        rows.append(("  Scan.cscan with a window alone (ms)", base, ""))
        out = pathlib.Path(folder) / "report.html"
        t0 = time.perf_counter()
        write_report(ondavex.open(path), out)
        rows.append(("report (s)", time.perf_counter() - t0, "< 30 s for 1 GiB"))
        rows.append(("report size (MiB)", os.path.getsize(out) / 2**20, ""))
        if session is not None:
            rows.append(("server peak RSS (MiB)", session[1], "< 500 MiB"))
        print("\n| measure | value | goal |\n|---|---:|---|")
        for name, value, goal in rows:
            print(f"| {name} | {value:.2f} | {goal} |")


if __name__ == "__main__":
    main()

"""The public ondavex layer against the backend call it wraps, on a
256 x 256 x 1024 scan: the same time within noise means no extra copy."""

from __future__ import annotations

import os

import numpy as np

import ondavex

from common import Table, peak_rss_mib

NLINES, COLS, SCANLEN = 256, 256, 1024


def main() -> None:
    rng = np.random.default_rng(0)
    cube = rng.integers(-128, 128, size=(NLINES, COLS, SCANLEN), dtype=np.int8)
    scan = ondavex.Scan.from_array(cube, 250.0, resolution=50.0)
    raw = scan.raw

    np.testing.assert_array_equal(scan.cscan(), raw.image("absmax"))
    np.testing.assert_array_equal(scan.gate(0.9, 512).data, raw._zgate_copy(0.9, 512).data)

    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    table = Table(f"public ondavex.Scan against the backend on a {NLINES} x {COLS} x {SCANLEN} scan "
                  f"({threads} threads)")
    table.compare("cscan('absmax')", lambda: scan.cscan("absmax"), lambda: raw.image("absmax"),
                  "SAMScan.image")
    table.compare("cscan('power')", lambda: scan.cscan("power"), lambda: raw.image("power"), "SAMScan.image")
    table.compare("gate(0.9, 512)", lambda: scan.gate(0.9, 512), lambda: raw._zgate_copy(0.9, 512),
                  "SAMScan._zgate_copy", repeat=3)
    table.compare("psd(256, 128)", lambda: scan.psd(256, 128), lambda: raw.psd(256, 128), "SAMScan.psd",
                  repeat=3)
    table.compare("window(1000, 2000)", lambda: scan.window(1000.0, 2000.0),
                  lambda: raw._time_range_select(1000.0, 2000.0), "SAMScan._time_range_select")
    print()
    print(table.markdown())
    print("\n(speed-up near 1.00x: the public layer adds no work of its own)")
    print(f"\npeak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()

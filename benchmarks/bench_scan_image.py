"""C-scan images of a 256 x 256 x 1024 int8 scan against the NumPy expressions."""

from __future__ import annotations

import os

import numpy as np

from _ondavex import SAMHeader, SAMScan

from common import Table, peak_rss_mib

NLINES, COLS, SCANLEN = 256, 256, 1024


def main() -> None:
    rng = np.random.default_rng(0)
    data = rng.integers(-128, 128, size=(NLINES * COLS, SCANLEN), dtype=np.int8)
    scan = SAMScan.from_data(data, SAMHeader(COLS, NLINES, SCANLEN, 100.0, 0, 1.0))
    d = scan.data

    peers = {
        "max": ("numpy max", lambda: d.max(axis=1).reshape(NLINES, COLS)),
        "absmax": (
            "numpy abs(int16).max",
            lambda: np.minimum(np.abs(d.astype(np.int16)).max(axis=1), 127).astype(np.int8).reshape(NLINES, COLS),
        ),
        "power": (
            "numpy (f64**2).sum",
            lambda: (d.astype(np.float64) ** 2).sum(axis=1).astype(np.float32).reshape(NLINES, COLS),
        ),
    }
    for mode, (_, peer) in peers.items():
        np.testing.assert_array_equal(scan.image(mode), peer())

    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    table = Table(f"image() on a {NLINES} x {COLS} x {SCANLEN} int8 scan ({threads} threads)")
    for mode, (name, peer) in peers.items():
        table.compare(f"image('{mode}')", lambda mode=mode: scan.image(mode), peer, name)
    table.compare(
        "image('power') vs float32 squares",
        lambda: scan.image("power"),
        lambda: (d.astype(np.float32) ** 2).sum(axis=1).reshape(NLINES, COLS),
        "numpy (f32**2).sum",
    )
    print()
    print(table.markdown())
    print(f"\npeak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()

"""Parts of a big lazy scan: one A-scan, a 64 x 64 region with its C-scan,
the whole-scan streaming C-scan (plain, windowed and gated) and PSD, and
writing by blocks of lines, in time and in peak memory above the
interpreter, against the in-memory path (load, then compute; save from
memory) and h5py reading the same rows (with NumPy reducing them). Each
case runs in a fresh process on a warm page cache; the generated file is
removed afterwards.

Aims: an A-scan under 20 ms and 50 MiB; a 64 x 64 region with its C-scan
under 100 ms; streaming reductions in bounded memory at 0.9x or better of
the in-memory path's MB/s and 3x or better of h5py's; a streaming write
under 300 MiB and within 10% of save from memory.

Run: .venv/bin/python benchmarks/bench_blocks.py [--gib 1] [--sweep]
(--sweep: 0.25, 0.5, 1, 2 and 4 GiB, then time and peak memory of each
operation by size).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import ondavex

SAMPLES, COLS = 2048, 1024
BLOCK_LINES, POOL = 16, 4  # written lines: POOL distinct blocks of BLOCK_LINES lines, in turn
SWEEP = (0.25, 0.5, 1.0, 2.0, 4.0)

PROBE = r"""
import json, sys, time
import numpy as np, h5py, ondavex
def hwm():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")) / 1024
path, case, nlines = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = min(64, nlines)
start = hwm()
if case.startswith("write"):
    sys.path.insert(0, sys.argv[4])
    from bench_blocks import BLOCK_LINES, POOL, block_pool
    pool = block_pool()
    if case == "write memory":
        cube = np.empty((nlines, 1024, 2048), np.int8)
        for first in range(0, nlines, BLOCK_LINES):
            cube[first:first + BLOCK_LINES] = pool[(first // BLOCK_LINES) % POOL][:nlines - first]
        scan = ondavex.Scan.from_array(cube, samplerate=250.0)
        del cube
# A write's peak counts what it holds: the whole scan or its block pool.
base = start if case.startswith("write") else hwm()
t = time.perf_counter()
if case == "write stream":
    with ondavex.create(path, nlines, 1024, 2048, samplerate=250.0) as out:
        for first in range(0, nlines, BLOCK_LINES):
            out.write_lines(pool[(first // BLOCK_LINES) % POOL][:nlines - first])
elif case == "write memory":
    scan.save(path)
elif case == "ascan":
    ondavex.open(path)[10, 10]
elif case == "ascan h5py":
    with h5py.File(path, "r") as f:
        f["data"][10 * 1024 + 10]
elif case == "region cscan":
    ondavex.open(path).region(lines=(0, lines), cols=(0, 64)).cscan()
elif case == "region cscan h5py":
    with h5py.File(path, "r") as f:
        d = f["data"]
        np.abs(np.stack([d[l * 1024:l * 1024 + 64] for l in range(lines)]).astype(np.int16)).max(axis=2)
elif case.startswith("cscan") or case.startswith("psd"):
    how = case.split()[-1] if case.startswith("psd") else case.split()[1]
    window = (100.0, 200.0) if "window" in case else None
    if how == "h5py":
        with h5py.File(path, "r") as f:
            d = f["data"]
            n = d.shape[0]
            s0, s1 = (25, 50) if window else (0, d.shape[1])
            step = 16 * 1024
            out = [np.abs(d[r:r + step, s0:s1].astype(np.int16)).max(axis=1) for r in range(0, n, step)]
    else:
        scan = ondavex.open(path, lazy=how == "stream")
        if case.startswith("psd"):
            scan.psd(256, mean="mean" in case)
        else:
            scan.cscan("absmax", window=window, gate=(0.5, 256, 16) if "gate" in case else None)
print(json.dumps({"s": time.perf_counter() - t, "mib": hwm() - base}))
"""


def run(path: str, case: str, lines: int) -> dict[str, float]:
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", PROBE, path, case, str(lines), here], check=True,
                          capture_output=True, text=True)
    result: dict[str, float] = json.loads(done.stdout)
    return result


def block_pool() -> list[np.ndarray]:
    """POOL blocks of BLOCK_LINES lines: echoes at varying depths over noise,
    which compress like real A-scans."""
    rng = np.random.default_rng(0)
    t = np.arange(SAMPLES, dtype=np.float32)
    pool = []
    for _ in range(POOL):
        block = np.empty((BLOCK_LINES, COLS, SAMPLES), np.int8)
        for line in range(BLOCK_LINES):
            depth = rng.uniform(200, 1800, size=(COLS, 1)).astype(np.float32)
            burst = 100.0 * np.exp(-(((t - depth) / 12.0) ** 2)) * np.sin(t * 0.9)
            block[line] = np.clip(burst + rng.normal(0.0, 3.0, (COLS, SAMPLES)), -128, 127).astype(np.int8)
        pool.append(block)
    return pool


def write(path: str, lines: int) -> None:
    """The scan, written by blocks of lines so that any size fits in memory."""
    pool = block_pool()
    with ondavex.create(path, lines, COLS, SAMPLES, samplerate=250.0) as out:
        for first in range(0, lines, BLOCK_LINES):
            out.write_lines(pool[(first // BLOCK_LINES) % POOL][:lines - first])


def measure(gib: float) -> list[tuple[str, dict[str, float], str, dict[str, float]]]:
    """(ours case, ours, peer name, peer) of every case at one size; prints the table."""
    lines = max(1, int(gib * 2**30) // (SAMPLES * COLS))
    folder = tempfile.mkdtemp(prefix="bench_blocks_")
    rows = []
    try:
        path = os.path.join(folder, "big.h5sam")
        write(path, lines)
        file_mb = os.path.getsize(path) / 1e6
        with open(path, "rb") as f:  # warm the page cache
            while f.read(64 << 20):
                pass
        print(f"### Parts of a lazy scan: {lines} x {COLS} x {SAMPLES} int8 "
              f"({lines * COLS * SAMPLES / 2**30:.2f} GiB, file {file_mb:.0f} MB)\n")
        print("| case | ours (ms) | ours peak (MiB) | peer | peer (ms) | peer peak (MiB) | ours MB/s | peer MB/s |")
        print("|---|---:|---:|---|---:|---:|---:|---:|")
        cases = [("ascan", "ascan h5py", "h5py"), ("region cscan", "region cscan h5py", "h5py + NumPy")]
        for how in ("", " window"):
            cases += [(f"cscan stream{how}", f"cscan memory{how}", "in-memory path"),
                      (f"cscan stream{how}", f"cscan h5py{how}", "h5py slabs + NumPy")]
        cases += [("cscan stream gate", "cscan memory gate", "in-memory path"),
                  ("psd stream", "psd memory", "in-memory path"),
                  ("psd mean stream", "psd mean memory", "in-memory path"),
                  ("write stream", "write memory", "save from memory")]
        for ours_case, peer_case, peer_name in cases:
            target = os.path.join(folder, "written.h5sam") if ours_case.startswith("write") else path
            ours, peer = run(target, ours_case, lines), run(target, peer_case, lines)
            if ours_case.startswith("write"):  # the first write of a file pays for its blocks on disk
                ours, peer = (min(a, run(target, case, lines), key=lambda r: r["s"])
                              for a, case in ((ours, ours_case), (peer, peer_case)))
            rate = ("", "")
            if ours_case.startswith(("cscan", "psd", "write")):
                rate = (f"{file_mb / ours['s']:.0f}", f"{file_mb / peer['s']:.0f}")
            print(f"| {ours_case} | {ours['s'] * 1e3:.1f} | {ours['mib']:.0f} | {peer_name} | "
                  f"{peer['s'] * 1e3:.1f} | {peer['mib']:.0f} | {rate[0]} | {rate[1]} |", flush=True)
            rows.append((ours_case, ours, peer_name, peer))
    finally:
        shutil.rmtree(folder)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gib", type=float, default=1.0, help="size of the scan in GiB (default 1)")
    parser.add_argument("--sweep", action="store_true", help="every size of " + ", ".join(map(str, SWEEP)))
    args = parser.parse_args()
    sizes = SWEEP if args.sweep else (args.gib,)
    results = {gib: measure(gib) for gib in sizes}
    if len(sizes) > 1:
        print("\n### Cost as the file grows: ours ms / peak MiB (peer ms / peak MiB)\n")
        print("| case | " + " | ".join(f"{gib:g} GiB" for gib in sizes) + " |")
        print("|---|" + "---:|" * len(sizes))
        for k, (case, _, peer_name, _) in enumerate(results[sizes[0]]):
            cells = [f"{r[k][1]['s'] * 1e3:.0f} / {r[k][1]['mib']:.0f} ({r[k][3]['s'] * 1e3:.0f} / "
                     f"{r[k][3]['mib']:.0f})" for r in (results[gib] for gib in sizes)]
            print(f"| {case} vs {peer_name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

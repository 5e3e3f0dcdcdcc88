"""Ctrl-C on long calls: the time from SIGINT to the end of the process, a
second into each call on a big scan, against h5py reading the same scan in
slabs of the same size (Python checks for signals between slabs); what
progress reporting costs a conversion; and a whole conversion's peak memory.

Aim: every call stops within 1 s of the signal.

Run: .venv/bin/python benchmarks/bench_interrupt.py [GiB]   (default 4)
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np

import ondavex

GIB = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
SAMPLES, COLS = 2048, 1024
LINES = max(1, int(GIB * 2**30) // (SAMPLES * COLS))
INTO_THE_CALL = 1.0  # seconds of work before the signal

CHILD = r"""
import sys, ondavex
case, path, out = sys.argv[1:]
def started(done, total, said=[]):
    if not said:
        said.append(1)
        print("started", flush=True)
try:
    if case == "open":
        ondavex.open(path, lazy=False, progress=started)
    elif case == "cscan":
        ondavex.open(path).cscan("envelope", progress=started)
    elif case == "convert":
        ondavex.Dataset.convert([path], out, progress=started)
    elif case == "h5py slabs":
        import h5py
        with h5py.File(path, "r") as f:
            data = f["data"]
            step = (32 << 20) // data.shape[1]
            for row in range(0, data.shape[0], step):
                data[row:row + step]
                started(row, data.shape[0])
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

# A whole conversion in a fresh interpreter: its time and peak resident
# memory, which must follow the output block, not the scan.
CONVERT_PEAK = r"""
import sys, time, ondavex
t = time.perf_counter()
ondavex.Dataset.convert([sys.argv[1]], sys.argv[2])
seconds = time.perf_counter() - t
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")) / 1024
print(seconds, peak)
"""

CLI = {"ondavex convert": ["convert", "{path}", "-o", "{out}", "--progress"],
       "ondavex cscan": ["cscan", "{path}", "-o", "{png}", "--mode", "envelope", "--progress"]}


def make_scan(path: str) -> None:
    # A random block tiled to the size: compresses as real scans do,
    # without drawing gigabytes of random numbers.
    block = np.random.default_rng(1).integers(-24, 25, (min(LINES, 64), COLS, SAMPLES), dtype=np.int8)
    cube = np.concatenate([block] * -(-LINES // block.shape[0]))[:LINES]
    ondavex.Scan.from_array(cube, samplerate=100.0).save(path)


def stop_time(command: list[str], started: Callable[[subprocess.Popen[str]], object]) -> float:
    """Seconds from SIGINT, sent INTO_THE_CALL after `started` says the work began, to the exit."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started(child)
        time.sleep(INTO_THE_CALL)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=300)
        return time.perf_counter() - sent
    finally:
        child.kill()
        child.communicate()


def once(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    folder = tempfile.mkdtemp(prefix="bench_interrupt_")
    try:
        path = os.path.join(folder, "big.h5sam")
        make_scan(path)
        size = os.path.getsize(path) / 2**30
        print(f"scan {LINES} x {COLS} x {SAMPLES} ({GIB:g} GiB of signals, {size:.2f} GiB on disk)")
        print(f"{'call':<26} {'SIGINT to exit (ms)':>20}")
        times = {}
        for case in ("open", "cscan", "convert", "h5py slabs"):
            out = os.path.join(folder, "out.h5samd")
            times[case] = stop_time([sys.executable, "-c", CHILD, case, path, out],
                                    lambda child: child.stdout.readline())
            print(f"{case:<26} {times[case] * 1e3:>20.0f}", flush=True)
        for case, args in CLI.items():
            out = os.path.join(folder, "cli")
            os.makedirs(out, exist_ok=True)
            filled = [a.format(path=path, out=os.path.join(out, "o.h5samd"), png=os.path.join(out, "o.png"))
                      for a in args]
            times[case] = stop_time([sys.executable, "-m", "ondavex", *filled],
                                    lambda child: child.stderr.read(1))  # the bar's first character
            print(f"{case:<26} {times[case] * 1e3:>20.0f}", flush=True)
        print()
        print("| call | SIGINT to exit (ms) | h5py slabs (ms) | ratio |")
        print("|---|---:|---:|---:|")
        for case, seconds in times.items():
            if case != "h5py slabs":
                print(f"| {case} | {seconds * 1e3:.0f} | {times['h5py slabs'] * 1e3:.0f} | "
                      f"{times['h5py slabs'] / seconds:.2f}x |")
        out = os.path.join(folder, "timed.h5samd")
        quiet, told = [], []
        for _ in range(2):  # alternated: the machine's load drifts
            quiet.append(once(lambda: ondavex.Dataset.convert([path], out)))
            told.append(once(lambda: ondavex.Dataset.convert([path], out, progress=lambda done, total: None)))
        print(f"\nconvert, best of 2: {min(quiet):.2f} s without progress, {min(told):.2f} s with a callable "
              f"(ratio {min(told) / min(quiet):.3f})")
        done = subprocess.run([sys.executable, "-c", CONVERT_PEAK, path, out], capture_output=True, text=True,
                              check=True)
        seconds, peak = map(float, done.stdout.split())
        print(f"convert in a fresh process: {seconds:.2f} s, peak resident {peak:.0f} MiB "
              f"(X is {LINES * COLS * SAMPLES * 4 / 2**30:.1f} GiB of float32)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Kernels interleaved with the NumPy glue a user writes: each of our calls on a 4096 x 1024
float32 matrix follows about 20 ms of single-threaded NumPy work, as in a processing script.
Our workers sleep during the glue and may wake late; the time of our calls is measured in a
child process with one thread (OMP_NUM_THREADS=1) and with the default two threads, on the
machine as it is and while another process keeps one core busy (both thread counts, so that
the ratio shows what threads cost on a busy machine, not what the busy core costs).

Aims: two threads at least 1.6x one thread on a quiet machine, and never more than 10% slower
than one thread with one core busy. The machine's load average is printed with the figures.

Run: .venv/bin/python benchmarks/bench_pipeline.py [iterations]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import textwrap

ROWS, COLS = 4096, 1024
GLUE = 0.020  # s of NumPy work before each call
ITERATIONS = 25

CHILD = textwrap.dedent(f"""
    import json, sys, time
    import numpy as np
    from _ondavex import preprocessing as pp, utils

    rng = np.random.default_rng(0)
    x = (40 * rng.standard_normal(({ROWS}, {COLS}))).astype(np.float32)
    side = rng.standard_normal((1024, 1024))
    scratch = np.empty_like(side)

    def glue():
        # What a script does between calls: element-wise work and reductions on one thread.
        end = time.perf_counter() + {GLUE}
        while time.perf_counter() < end:
            np.multiply(side, 1.5, out=scratch)
            np.abs(scratch, out=scratch)
            scratch.max(axis=1)

    KERNELS = {{
        "savgol (11, 3)": lambda: pp.savgol(x, 11, 3),
        "kurt": lambda: utils.kurt(x),
        "normalize (zscore)": lambda: pp.normalize(x, "zscore"),
        "envelope": lambda: pp.envelope(x),
        "moving_average (5)": lambda: pp.moving_average(x, 5),
        "lp": lambda: pp.lp(x, 10e6, 100e6),
    }}
    for fn in KERNELS.values():  # warm-up: plans, pages, the worker threads
        fn()
    times = {{name: [] for name in KERNELS}}
    for _ in range(int(sys.argv[1])):
        for name, fn in KERNELS.items():
            glue()
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    print(json.dumps(times))
""")


def run_child(iterations: int, threads: int | None) -> dict[str, list[float]]:
    import json

    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", CHILD, str(iterations)], env=env, check=True,
                         capture_output=True, text=True, timeout=600).stdout
    result: dict[str, list[float]] = json.loads(out)
    return result


def with_busy_core(iterations: int, threads: int | None) -> dict[str, list[float]]:
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        return run_child(iterations, threads)
    finally:
        spinner.kill()
        spinner.wait()


def row(name: str, one: float, two: float, busy_one: float, busy_two: float) -> str:
    return (f"| {name} | {one * 1e3:.2f} | {two * 1e3:.2f} | {one / two:.2f}x | {busy_one * 1e3:.2f} | "
            f"{busy_two * 1e3:.2f} | {busy_two / busy_one:.2f} |")


def main() -> None:
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else ITERATIONS
    cores = len(os.sched_getaffinity(0))
    start_load = os.getloadavg()
    one = run_child(iterations, 1)
    two = run_child(iterations, None)
    busy_one = with_busy_core(iterations, 1)
    busy = with_busy_core(iterations, None)
    end_load = os.getloadavg()

    print(f"### Pipeline: each call after {GLUE * 1e3:.0f} ms of NumPy glue, {ROWS} x {COLS} float32, "
          f"{cores} usable cores (median of {iterations} calls, ms)")
    print(f"load average (1, 5, 15 min): {' '.join(f'{v:.1f}' for v in start_load)} at start, "
          f"{' '.join(f'{v:.1f}' for v in end_load)} at the end\n")
    print("| kernel | 1 thread | 2 threads | speed-up | one core busy: 1 thread | 2 threads | 2 / 1 |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    totals = [0.0, 0.0, 0.0, 0.0]
    for name in one:
        medians = [statistics.median(r[name]) for r in (one, two, busy_one, busy)]
        totals = [t + m for t, m in zip(totals, medians)]
        print(row(name, *medians))
    print(row("**all calls**", *totals))
    t1, t2, b1, b2 = totals
    print(f"\nspeed-up of two threads over one: {t1 / t2:.2f}x (aim: at least 1.6x on a quiet machine)")
    print(f"one core busy, two threads over one thread: {b2 / b1:.2f} (aim: at most 1.10)")
    missed = ([f"quiet speed-up {t1 / t2:.2f}x below 1.6x"] if t1 / t2 < 1.6 else []) + \
        ([f"busy core, two threads {b2 / b1:.2f} of one, over 1.10"] if b2 / b1 > 1.10 else [])
    print("aims missed:", "; ".join(missed) or "none")


if __name__ == "__main__":
    main()

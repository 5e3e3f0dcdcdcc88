"""Threads under load: the default thread count against one thread, each kernel timed in
worker subprocesses on a 4096 x 1024 matrix.

- quiet: nothing else running (of ours);
- one core busy: a busy-loop process runs alongside;
- two processes: two of our processes run the same kernel at once, against one after the other;
- who takes the busy core: whether a large loop wakes a worker while another process spins
  (it should not, unless that process is niced or the team size is fixed with OMP_DYNAMIC=false).

Run: .venv/bin/python benchmarks/bench_threads.py [kernel ...]
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time

ROWS, COLS = 4096, 1024
REPEAT = 7  # median of this many calls
# Pause before each measured run: the module counts cores that other
# processes kept busy in the last 50 ms or so, and the run just before
# would otherwise count as another process's load.
SETTLE = 0.2  # s

WORKER = textwrap.dedent(f"""
    import statistics, sys, time
    import numpy as np
    import _ondavex as ox
    from _ondavex import preprocessing as pp, utils

    rng = np.random.default_rng(0)
    x = (40 * rng.standard_normal(({ROWS}, {COLS}))).astype(np.float32)
    raw = rng.integers(-128, 128, size=({ROWS}, {COLS}), dtype=np.int8)
    scan = ox.SAMScan.from_data(raw, ox.SAMHeader(64, 64, {COLS}, 100.0, 0, 1.0))
    freqs, psd = scan.psd(256, 128)
    fs = 100e6
    KERNELS = {{
        "image('max')": lambda: scan.image("max"),
        "image('absmax')": lambda: scan.image("absmax"),
        "image('power')": lambda: scan.image("power"),
        "normalized_data": lambda: scan.normalized_data(),
        "normalize": lambda: pp.normalize(x, "zscore"),
        "lp": lambda: pp.lp(x, 10e6, fs),
        "bp": lambda: pp.bp(x, 5e6, 20e6, fs),
        "savgol (11, 3)": lambda: pp.savgol(x, 11, 3),
        "medfilt (5)": lambda: pp.medfilt(x, 5),
        "moving_average (5)": lambda: pp.moving_average(x, 5),
        "detrend": lambda: pp.detrend(x),
        "envelope": lambda: pp.envelope(x),
        "kurt": lambda: utils.kurt(x),
        "spectral_flatness": lambda: utils.spectral_flatness(psd),
        "spectral_entropy": lambda: utils.spectral_entropy(psd),
        "psd": lambda: scan.psd(256, 128),
        "_compute_stft": lambda: scan._compute_stft(256, 128),
        "power_spectrogram": lambda: scan.power_spectrogram(256, 128),
        "_downsampled (4, mean)": lambda: scan._downsampled(4, "mean"),
        "_downsampled (4, median)": lambda: scan._downsampled(4, "median"),
        "_downsampled (4, decimate)": lambda: scan._downsampled(4, "decimate"),
        "_zgate_copy": lambda: scan._zgate_copy(0.5, 512),
    }}
    if sys.argv[1] == "list":
        print("\\n".join(KERNELS))
        sys.exit()
    print("ready", flush=True)
    for line in sys.stdin:
        name, reps = line.rstrip("\\n").rsplit(" ", 1)
        fn = KERNELS[name]
        fn()
        times, cpu = [], []
        for _ in range(int(reps)):
            c0, t0 = time.process_time(), time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
        print(statistics.median(times), sum(times), statistics.median(cpu), flush=True)
""")


class Worker:
    """One of our processes, running kernels on request; threads=None keeps the default."""

    def __init__(self, threads: int | None):
        env = dict(os.environ)
        env.pop("OMP_NUM_THREADS", None)
        if threads is not None:
            env["OMP_NUM_THREADS"] = str(threads)
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER, "serve"], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == "ready"

    def start(self, kernel: str, reps: int) -> None:
        self.proc.stdin.write(f"{kernel} {reps}\n")
        self.proc.stdin.flush()

    def result(self) -> tuple[float, float, float]:
        """Median and total wall time, median processor time of all threads."""
        median, total, cpu = self.proc.stdout.readline().split()
        return float(median), float(total), float(cpu)

    def run(self, kernel: str, reps: int = REPEAT) -> tuple[float, float, float]:
        self.start(kernel, reps)
        return self.result()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def busy_core() -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def one_vs_default(kernels: list[str]) -> dict[str, tuple[tuple[float, float, float], ...]]:
    one, default = Worker(1), Worker(None)
    try:
        out = {}
        for k in kernels:
            time.sleep(SETTLE)
            alone = one.run(k)
            time.sleep(SETTLE)
            out[k] = (alone, default.run(k))
        return out
    finally:
        one.close()
        default.close()


def two_at_once(kernels: list[str]) -> dict[str, tuple[float, float]]:
    """Per kernel: (both at once, one after the other), wall time of the same calls."""
    a, b = Worker(None), Worker(None)
    try:
        out = {}
        for k in kernels:
            alone = a.run(k)[1]
            reps = max(REPEAT, int(0.3 / max(alone / REPEAT, 1e-6)))
            time.sleep(SETTLE)
            first = a.run(k, reps)[1]
            time.sleep(SETTLE)
            sequential = first + b.run(k, reps)[1]
            time.sleep(SETTLE)
            a.start(k, reps)
            b.start(k, reps)
            together = max(a.result()[1], b.result()[1])
            out[k] = (together, sequential)
        return out
    finally:
        a.close()
        b.close()


BUSY_CORE_PROBE = textwrap.dedent("""
    import os, subprocess, sys, time
    import numpy as np
    from _ondavex import preprocessing as pp

    def tasks():
        return set(os.listdir("/proc/self/task"))

    big = (40 * np.random.default_rng(3).standard_normal((4096, 1024))).astype(np.float32)
    spin = subprocess.Popen([sys.executable, "-c", "import os\\nos.nice(NICE)\\nwhile True: pass"])
    try:
        time.sleep(0.5)
        before = tasks()
        pp.lp(big, 0.1, 1.0)  # the load is known from the second look on
        time.sleep(0.1)
        for _ in range(3):
            pp.lp(big, 0.1, 1.0)
        print(int(bool(tasks() - before)))
    finally:
        spin.kill()
""")

# (spinner's nice value, environment, whether a worker thread should be used)
BUSY_CORE_CASES = [
    (0, {}, 0),                        # all cores but the busy one: the calling thread alone
    (0, {"OMP_DYNAMIC": "false"}, 1),  # a team of fixed size
    (19, {}, 1),                       # a niced task yields its core
]


def busy_core_checks() -> list[str]:
    """The cases whose thread use did not follow the rule; meaningful on an otherwise quiet machine."""
    missed = []
    for nice, env, expected in BUSY_CORE_CASES:
        out = subprocess.run([sys.executable, "-c", BUSY_CORE_PROBE.replace("NICE", str(nice))],
                             env=dict(os.environ, **env), check=True, capture_output=True, text=True,
                             timeout=300).stdout.split()
        if out != [str(expected)]:
            missed.append(f"nice {nice} {env or ''}: worker used {out}, expected {expected}")
    return missed


def main() -> None:
    names = subprocess.run([sys.executable, "-c", WORKER, "list"], check=True, capture_output=True,
                           text=True).stdout.split("\n")
    kernels = [k for k in names if k and (len(sys.argv) < 2 or k in sys.argv[1:])]
    cores = len(os.sched_getaffinity(0))
    print(f"### Threads under load, {ROWS} x {COLS}, {cores} usable cores, load average "
          f"{os.getloadavg()[0]:.1f} at start (median of {REPEAT} calls, ms)", flush=True)

    quiet = one_vs_default(kernels)
    spinner = busy_core()
    try:
        busy = one_vs_default(kernels)
    finally:
        spinner.kill()
        spinner.wait()
    pair = two_at_once(kernels)

    print()
    # Processor time of all threads, default over one thread: the work that threads add
    # (waking, waiting, memory contention), which load does not hide.
    print("| kernel | quiet 1 thread | quiet default | speed-up | processor time default / 1 | "
          "busy core 1 thread | busy core default | slow-down | two at once / one after the other |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for k in kernels:
        (q1, _, c1), (qd, _, cd) = quiet[k]
        (b1, *_), (bd, *_) = busy[k]
        together, sequential = pair[k]
        print(f"| {k} | {q1 * 1e3:.2f} | {qd * 1e3:.2f} | {q1 / qd:.2f}x | {cd / c1:.2f} | {b1 * 1e3:.2f} | "
              f"{bd * 1e3:.2f} | {bd / b1:.2f}x | {together / sequential:.2f} |", flush=True)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")
    slow = [k for k in kernels if busy[k][1][0] > 1.10 * busy[k][0][0]]
    flat = [k for k in kernels if quiet[k][0][0] > 5e-3 and quiet[k][0][0] / quiet[k][1][0] < 1.8]
    late = [k for k in kernels if pair[k][0] > pair[k][1]]
    print("aims missed: busy core, default over 10% slower than one thread:", ", ".join(slow) or "none")
    print("             quiet, below 1.8x where one thread takes over 5 ms:", ", ".join(flat) or "none")
    print("             two at once later than one after the other:", ", ".join(late) or "none")
    if cores >= 2:
        print("             busy core taken against the rule:", "; ".join(busy_core_checks()) or "none")


if __name__ == "__main__":
    main()

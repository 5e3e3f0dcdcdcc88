"""Side-by-side timing helpers shared by the benchmark scripts."""

from __future__ import annotations

import gc
import resource
import time
from typing import Callable


def best_time(fn: Callable[[], object], repeat: int = 5, min_time: float = 0.2,
              budget: float | None = None) -> float:
    """Best wall time of one call, over `repeat` rounds of enough calls to last `min_time`.

    With a budget (seconds), rounds stop early once it is spent, after at least three.
    """
    fn()  # warm-up
    t0 = time.perf_counter()
    fn()
    once = max(time.perf_counter() - t0, 1e-9)
    number = max(1, int(min_time / once))
    best, spent = once, once
    for done in range(repeat):
        if budget is not None and done >= 3 and spent >= budget:
            break
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        dt = time.perf_counter() - t0
        best, spent = min(best, dt / number), spent + dt
    return best


def peak_rss_mib() -> float:
    """Peak resident memory of this process so far, in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class Table:
    """Collects rows of (case, ours, peer) and prints them with the ratio."""

    def __init__(self, title: str):
        self.title = title
        self.rows: list[tuple[str, float, float, str]] = []

    def add(self, case: str, ours: float, peer: float, peer_name: str) -> None:
        self.rows.append((case, ours, peer, peer_name))
        print(f"  {case:<44} ours {ours * 1e3:10.2f} ms   {peer_name:<22} {peer * 1e3:10.2f} ms   "
              f"speed-up x{peer / ours:6.2f}", flush=True)

    def compare(self, case: str, ours: Callable[[], object], peer: Callable[[], object], peer_name: str,
                **kw) -> None:
        self.add(case, best_time(ours, **kw), best_time(peer, **kw), peer_name)

    def markdown(self) -> str:
        lines = [f"### {self.title}", "", "| case | ours (ms) | peer | peer (ms) | speed-up |", "|---|---:|---|---:|---:|"]
        for case, ours, peer, name in self.rows:
            lines.append(f"| {case} | {ours * 1e3:.2f} | {name} | {peer * 1e3:.2f} | {peer / ours:.2f}x |")
        return "\n".join(lines)

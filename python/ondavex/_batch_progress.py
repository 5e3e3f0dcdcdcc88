"""Progress of a batch on standard error, counted in files and labelled by phase."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from typing import TextIO


class Progress:
    """One line per phase: redrawn in place on a terminal, printed once when it ends otherwise."""

    def __init__(self, enabled: bool, stream: TextIO | None = None) -> None:
        self.enabled = enabled
        self.stream = stream if stream is not None else sys.stderr
        self.live = enabled and getattr(self.stream, "isatty", lambda: False)()
        self._label = ""
        self._total = 0
        self._done = 0
        self._start = 0.0
        self._drawn = 0.0

    def announce(self, text: str) -> Callable[[], None]:
        """Show ``text`` now; the returned function adds how long it took."""
        start = time.perf_counter()
        if self.enabled:
            self._write(f"{text} ...", final=not self.live)

        def done() -> None:
            if self.enabled:
                self._write(f"{text}: ready in {time.perf_counter() - start:.1f} s", final=True)

        return done

    def phase(self, label: str, total: int) -> None:
        self._label, self._total, self._done = label, total, 0
        self._start = self._drawn = time.perf_counter()
        if self.live:
            self._draw(final=False)

    def advance(self, files: int) -> None:
        self._done += files
        now = time.perf_counter()
        if self.live and (now - self._drawn > 0.2 or self._done >= self._total):
            self._drawn = now
            self._draw(final=False)

    def end(self) -> None:
        if self.enabled and self._label:
            self._draw(final=True)
        self._label = ""

    def _draw(self, final: bool) -> None:
        seconds = time.perf_counter() - self._start
        rate = self._done / seconds if seconds > 0 else 0.0
        percent = 100.0 * self._done / self._total if self._total else 100.0
        self._write(f"{self._label}: {self._done}/{self._total} files ({percent:.0f}%), {rate:.1f} files/s, "
                    f"{seconds:.1f} s", final)

    def _write(self, text: str, final: bool) -> None:
        if self.live:
            self.stream.write("\r\033[K" + text + ("\n" if final else ""))
        elif final:
            self.stream.write(text + "\n")
        self.stream.flush()

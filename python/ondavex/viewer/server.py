"""``ondavex view``: the Bokeh server over the files given on its command
line, and nothing else."""

from __future__ import annotations

import asyncio
import errno
import os
import socket
import sys
import threading
from collections.abc import Callable, Sequence
from typing import Any

from ..scan import open as open_scan
from .._paths import check_readable
from ._background import stop_all
from ._source import ScanSource, cscan_modes

__all__ = ["Viewer", "open_sources"]

LOCAL = "127.0.0.1"


def open_sources(paths: Sequence[str]) -> list[ScanSource]:
    """Open every file lazily now, so that a bad one stops before any server starts."""
    return [ScanSource(open_scan(check_readable(p), lazy=True)) for p in paths]


class Viewer:
    """A started Bokeh server over ``sources`` on ``host:port`` (0: a free port).

    The page is at :attr:`url`; websocket connections from any other origin
    are refused. Run the loop with :meth:`run`, end with :meth:`stop`.
    """

    def __init__(self, sources: Sequence[ScanSource], port: int = 0, host: str = LOCAL,
                 export_dir: str | None = None) -> None:
        from bokeh.application import Application
        from bokeh.application.handlers.function import FunctionHandler
        from bokeh.server.server import BaseServer
        from bokeh.server.tornado import BokehTornado
        from bokeh.server.util import bind_sockets
        from tornado.httpserver import HTTPServer
        from tornado.ioloop import IOLoop

        from .app import build_document

        try:
            sockets, self.port = bind_sockets(host, port)
        except OSError as err:
            if err.errno == errno.EADDRINUSE:
                raise OSError(errno.EADDRINUSE, f"port {port} is in use: choose another with --port, "
                                                f"or leave --port out for a free one") from None
            raise
        self.host = host
        shown = socket.gethostname() if host in ("0.0.0.0", "::", "") else host
        self.url = f"http://{shown}:{self.port}/"
        origins = {f"{name}:{self.port}" for name in _names_of(host)}
        served = self._sources = list(sources)
        self._stopping = threading.Event()
        self._preview: threading.Thread | None = None

        def document(doc: Any) -> None:
            build_document(doc, served, export_dir)

        handler = FunctionHandler(document)
        tornado_app = BokehTornado({"/": Application(handler)}, extra_websocket_origins=sorted(origins))
        http = HTTPServer(tornado_app, xheaders=False)
        http.add_sockets(sockets)
        self._server = BaseServer(IOLoop.current(), tornado_app, http)
        self._server.start()

    def prepare_first_picture(self) -> None:
        """Start reading the preview the first page shows, while the browser
        loads it: the page then finds it made, or joins its reading."""
        source = self._sources[0]
        step = source.preview_step()
        if step == 1:
            return

        def stopped(done: int, total: int) -> None:
            if self._stopping.is_set():
                raise KeyboardInterrupt

        def read() -> None:
            try:
                source.preview(cscan_modes()[0], None, step, stopped)
            except BaseException:  # noqa: BLE001 - the page reads it again and shows the error
                pass

        self._preview = threading.Thread(target=read, name="ondavex-view-preview", daemon=True)
        self._preview.start()

    def run(self, on_ready: Callable[[], Any] | None = None) -> None:
        """Serve until :meth:`stop` or Ctrl-C."""
        loop = self._server.io_loop
        if on_ready is not None:
            loop.add_callback(on_ready)
        try:
            loop.start()
        finally:
            self.stop()

    def stop(self) -> None:
        self._stopping.set()
        stop_all()
        # The preview stops at its next block. Left inside a read when the
        # interpreter ends, its thread would be cut off in the middle of the
        # call (the process aborts) and keep its scan and reader alive.
        if self._preview is not None:
            self._preview.join()
        self._server.stop()
        # Tornado's loops all run on asyncio; its annotations do not say so.
        loop: asyncio.AbstractEventLoop = getattr(self._server.io_loop, "asyncio_loop")
        if loop.is_running():
            self._server.io_loop.stop()
        else:  # ended by Ctrl-C
            _cancel_pending(loop)


def _cancel_pending(loop: asyncio.AbstractEventLoop) -> None:
    """Cancel what a stopped loop still had to run (page updates posted just
    before Ctrl-C), as asyncio.run does on its way out: no task is left
    pending when the interpreter ends."""
    for _ in range(3):  # a cancelled callback may have scheduled one more
        if loop.is_running() or loop.is_closed():
            return
        tasks = [task for task in asyncio.all_tasks(loop) if not task.done()]
        if not tasks:
            return
        for task in tasks:
            task.cancel()
        try:
            loop.run_until_complete(asyncio.wait(tasks, timeout=1.0))
        except RuntimeError:
            return  # stopping is what matters


def _names_of(host: str) -> set[str]:
    """The names a browser may use for this server: pages from anywhere
    else are refused their websocket."""
    names = {host}
    if host in (LOCAL, "localhost"):
        return names | {LOCAL, "localhost"}
    if host in ("0.0.0.0", "::", ""):
        names = {LOCAL, "localhost", socket.gethostname(), socket.getfqdn()}
        try:
            names.update(socket.gethostbyname_ex(socket.gethostname())[2])
        except OSError:
            pass  # no resolver: the names above still work
    return names


def main(paths: Sequence[str], port: int | None = None, host: str = LOCAL, open_browser: bool = False,
         export_dir: str | None = None) -> int:
    """Run ``ondavex view``; bad files and busy ports raise before any server starts."""
    import logging

    import warnings

    # The kernels size their team by the machine's load as each block starts;
    # here that load is mostly the page drawing what changed a moment ago,
    # and a block that starts meanwhile would run on fewer cores to its end.
    # The server's C-scans keep every core (unless the user says otherwise).
    os.environ.setdefault("OMP_DYNAMIC", "false")
    sources = open_sources(paths)
    # A page update posted just before Ctrl-C stops the loop is dropped
    # unrun, which Python reports as a coroutine never awaited.
    warnings.filterwarnings("ignore", message="coroutine .* was never awaited", category=RuntimeWarning)
    # Bokeh's per-request log lines are noise in the user's terminal.
    logging.getLogger("bokeh").setLevel(logging.WARNING)
    logging.getLogger("tornado.access").setLevel(logging.WARNING)
    viewer = Viewer(sources, port or 0, host, export_dir)
    viewer.prepare_first_picture()
    if host != LOCAL:
        print(f"ondavex view: warning: listening on {host}: anyone who can reach this machine "
              f"can see these files", file=sys.stderr)
    print(f"ondavex view: {len(sources)} file{'s' if len(sources) > 1 else ''} at {viewer.url} "
          f"(Ctrl-C stops)", flush=True)

    def ready() -> None:
        if open_browser:
            import threading
            import webbrowser

            # Some browser commands return only when the browser closes:
            # the server must not wait for them.
            threading.Thread(target=webbrowser.open, args=(viewer.url,), daemon=True).start()

    viewer.run(ready)
    return 0

"""The Dask client a batch runs on: the caller's, one at an address, or a local cluster."""

from __future__ import annotations

import logging
import multiprocessing
import os
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import dask.config
from distributed import Client

from ._batch_report import BatchRunError, one_line

GUARD_HINT = 'put the batch call under `if __name__ == "__main__":`'
GUARD_MESSAGE = f"ondavex.batch: a worker process re-imported the main script, which would start the batch again: {GUARD_HINT}"
UNGUARDED_MESSAGE = f"worker processes re-import the main script, which would run this batch call again: {GUARD_HINT}"

# How long to wait for the first worker of a scheduler given by address.
WORKER_WAIT_SECONDS = 60.0
# How long to try to reach a scheduler given by address.
CONNECT_SECONDS = 10.0


def usable_cores() -> int:
    """Cores this process may run on (its CPU affinity)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


def local_client(workers: int | None = None, *, start_method: str | None = None) -> Any:
    """Start a local Dask cluster of process workers and return its client.

    One thread per worker (the backend holds the interpreter lock for each
    call, so only processes run in parallel) and ``OMP_NUM_THREADS`` set so
    that workers x OpenMP threads match the usable cores. Listens on
    127.0.0.1 only; the dashboard, when bokeh is installed, is at
    ``client.dashboard_link``. Close the client to stop the cluster:
    ``with local_client(2) as client: ...``.

    Parameters
    ----------
    workers : int, optional
        Number of worker processes; default: one per usable core.
    start_method : {"spawn", "fork", "forkserver"}, optional
        How worker processes start; default: Dask's setting (spawn).

    Returns
    -------
    distributed.Client
        A client that owns its cluster: closing it shuts the cluster down.
    """
    cores = usable_cores()
    if workers is None:
        workers = cores
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    if start_method not in (None, "spawn", "fork", "forkserver"):
        raise ValueError(f"start_method must be 'spawn', 'fork' or 'forkserver', got {start_method!r}")
    # Files wait at the scheduler, not in a worker's queue: a worker holds one file at a time.
    settings: dict[str, Any] = {
        "distributed.scheduler.worker-saturation": 1.0,
        # The sampling profiler takes the interpreter lock every few ms from the work.
        "distributed.worker.profile.enabled": False,
        # Dask's nannies set this to hand memory back to the system quickly; any value also turns
        # off glibc's adaptive mmap threshold, so each file's arrays are mapped and zeroed afresh
        # (features ran about a third slower than in a plain process).
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
    }
    if start_method is not None:
        settings["distributed.worker.multiprocessing-method"] = start_method
    check_main_guard()
    with dask.config.set(settings), environment_kept() as saved:
        if dask.config.get("distributed.worker.multiprocessing-method") != "fork" and unguarded_main_call():
            raise RuntimeError(UNGUARDED_MESSAGE)
        from distributed import LocalCluster

        runner = _loop_without_interrupts()
        try:
            # A cluster that fails to start closes itself; a client made first would wait on it.
            with quiet_distributed():
                cluster = LocalCluster(
                    n_workers=workers,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address="127.0.0.1:0",
                    env={"OMP_NUM_THREADS": str(max(1, cores // workers))},
                    loop=runner.loop,
                    # Per-file failures come back as records; a worker losing the
                    # scheduler while the cluster shuts down is no news.
                    silence_logs=logging.CRITICAL,
                )
        except BaseException:
            runner.stop()
            raise
        try:
            return _LocalClient(saved, cluster, runner)
        except BaseException:
            with quiet_distributed():
                cluster.close(timeout=10)
            runner.stop()
            raise


def _loop_without_interrupts() -> Any:
    """Dask's event loop in a thread started with SIGINT blocked: the worker processes it
    starts inherit the blocked signal, so Ctrl-C on a terminal (sent to every process of
    the group) reaches only this process, which shuts the cluster down in order."""
    import signal
    from multiprocessing import resource_tracker

    from distributed.utils import LoopRunner

    # Started here first: starting it unblocks SIGINT in the thread that does.
    resource_tracker.ensure_running()
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        runner = LoopRunner()
        runner.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    return runner


def unguarded_main_call() -> bool:
    """True when this call comes from the top level of a main script outside
    ``if __name__ == "__main__":``: the spawned workers would run it again."""
    import ast

    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if main is None or not path or not str(path).endswith(".py"):
        return False
    # As multiprocessing decides: a package's __main__ (python -m package) is not run again.
    name = getattr(getattr(main, "__spec__", None), "name", None) or ""
    if name == "__main__" or name.endswith(".__main__"):
        return False
    frame = sys._getframe(1)
    while frame is not None and not (frame.f_globals is vars(main) and frame.f_code.co_name == "<module>"):
        frame = frame.f_back  # type: ignore[assignment]
    if frame is None:
        return False
    try:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, ValueError):
        return False
    line = frame.f_lineno
    for node in tree.body:
        if node.lineno <= line <= (node.end_lineno or node.lineno):
            return not _is_main_guard(node)
    return False


def _is_main_guard(node: Any) -> bool:
    import ast

    if not isinstance(node, ast.If) or not isinstance(node.test, ast.Compare):
        return False
    sides = [node.test.left, *node.test.comparators]
    names = {s.id for s in sides if isinstance(s, ast.Name)}
    texts = {s.value for s in sides if isinstance(s, ast.Constant)}
    return names == {"__name__"} and texts == {"__main__"}


@contextmanager
def environment_kept() -> Iterator[dict[str, str]]:
    """Undo the changes to ``os.environ`` made inside: Dask's nannies set the
    workers' variables (``OMP_NUM_THREADS`` among them) in this process too,
    when they start a worker and again when they restart one."""
    saved = dict(os.environ)
    try:
        yield saved
    finally:
        restore_environment(saved)


def restore_environment(saved: dict[str, str]) -> None:
    for name in set(os.environ) - set(saved):
        del os.environ[name]
    for name, value in saved.items():
        if os.environ.get(name) != value:
            os.environ[name] = value


class _LocalClient(Client):
    """A client owning its local cluster; closing it also restores this process's environment."""

    def __init__(self, environment: dict[str, str], cluster: Any, runner: Any) -> None:
        self._environment = environment
        self._own_cluster = cluster
        self._runner = runner
        super().__init__(cluster, set_as_default=False, loop=runner.loop)

    def close(self, *args: Any, **kwargs: Any) -> Any:
        try:
            return super().close(*args, **kwargs)
        finally:
            try:
                with quiet_distributed():
                    self._own_cluster.close(timeout=kwargs.get("timeout", 30))
                    self._runner.stop()
            finally:
                restore_environment(self._environment)


def restore_workers(client: Any) -> bool:
    """Start the workers of a local cluster of ours again once all are gone for good (a nanny
    gives up when its worker dies while it is still starting it, as a file that crashes every
    worker it reaches can make happen). False when the cluster is not ours or none gave up."""
    cluster = getattr(client, "_own_cluster", None)
    if cluster is None or getattr(cluster, "status", None) is None or cluster.status.name != "running":
        return False
    # Nannies that gave up are dropped (if the cluster kept them); it then starts workers in their place.
    gone = [name for name, nanny in cluster.workers.items()
            if getattr(getattr(nanny, "status", None), "name", "") in ("closing", "closed", "failed")]
    for name in gone:
        del cluster.workers[name]
    missing = set(cluster.worker_spec) - set(cluster.workers)
    if missing:
        cluster.scale(len(cluster.worker_spec))
    return bool(missing)


def check_client(client: Any, workers: int | None) -> None:
    """Refuse what ``client_scope`` cannot use, before any work starts."""
    if client is not None and not isinstance(client, (Client, str)):
        raise TypeError(f"client must be a distributed.Client, a scheduler address or None, not {type(client).__name__}")
    if client is not None and workers is not None:
        raise ValueError("workers sets the size of the local cluster; it cannot be combined with a client")


def check_main_guard() -> None:
    """Stop a spawned worker that is re-importing a script without a main guard: it would
    start a cluster of its own, and so on. One line instead of pages of tracebacks."""
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise SystemExit(GUARD_MESSAGE)


def default_client() -> Any:
    """The caller's default ``distributed.Client`` (as ``dask.compute`` would use), or None."""
    from distributed.client import _get_global_client

    return _get_global_client()


@contextmanager
def quiet_distributed() -> Iterator[None]:
    """Silence Dask's logs while our own cluster goes down: a worker losing its scheduler
    during shutdown is expected, not an error for the user."""
    # Dask's configuration gives some of its loggers levels of their own ("distributed.client").
    names = [n for n in list(logging.root.manager.loggerDict) if n.split(".")[0] in ("distributed", "tornado")]
    loggers = [logging.getLogger(name) for name in {"distributed", "tornado", "asyncio", *names}]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


def _close_quietly(client: Any) -> None:
    with quiet_distributed():
        try:
            client.close(timeout=10)
        except BaseException:  # noqa: BLE001 - already shutting down: interrupt or cluster gone
            pass


@contextmanager
def client_scope(
    client: Any = None, workers: int | None = None, announce: Callable[[str], Callable[[], None]] | None = None
) -> Iterator[Any]:
    """The client to run on; closes what it opened itself, never the caller's client.

    ``announce(text)`` is called as a slow start begins and returns what to call once done.
    """
    check_client(client, workers)
    if client is None and workers is None:
        client = default_client()
    if isinstance(client, Client):
        yield client
        return
    # Our client's reconnection attempts and a lost scheduler come back as one line of ours.
    with quiet_distributed():
        yield from _own_client(client, workers, announce)


def _own_client(
    client: Any, workers: int | None, announce: Callable[[str], Callable[[], None]] | None
) -> Iterator[Any]:
    done = announce("starting a local cluster" if client is None else f"connecting to {client}") if announce else None
    if client is None:
        check_main_guard()
        # Kept for the whole run: a nanny restarting a worker sets the variables again.
        with environment_kept():
            try:
                own = local_client(workers)
            except (KeyboardInterrupt, SystemExit):
                raise
            except Exception as err:
                raise BatchRunError(f"could not start the local cluster: {one_line(err)}") from None
            if done:
                done()
            try:
                yield own
            finally:
                _close_quietly(own)
        return
    try:
        own = Client(client, set_as_default=False, timeout=CONNECT_SECONDS)
    except (OSError, TimeoutError, ValueError) as err:
        raise BatchRunError(f"cannot reach the scheduler at {client}: {one_line(err)}") from None
    try:
        try:
            own.wait_for_workers(1, timeout=WORKER_WAIT_SECONDS)
        except (OSError, TimeoutError) as err:
            raise BatchRunError(f"the scheduler at {client} has no workers: {one_line(err)}") from None
        if done:
            done()
        yield own
    finally:
        _close_quietly(own)

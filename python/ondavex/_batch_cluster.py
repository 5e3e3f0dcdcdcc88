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

GUARD_MESSAGE = (
    "ondavex.batch: a worker process re-imported the main script, which starts the batch again: "
    'put the batch call under `if __name__ == "__main__":`'
)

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
    settings: dict[str, Any] = {"distributed.scheduler.worker-saturation": 1.0}
    if start_method is not None:
        settings["distributed.worker.multiprocessing-method"] = start_method
    check_main_guard()
    with dask.config.set(settings), environment_kept() as saved:
        # Without an address the client starts the cluster and shuts it down on close.
        return _LocalClient(
            saved,
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            env={"OMP_NUM_THREADS": str(max(1, cores // workers))},
            set_as_default=False,
        )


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

    def __init__(self, environment: dict[str, str], **kwargs: Any) -> None:
        self._environment = environment
        super().__init__(**kwargs)

    def close(self, *args: Any, **kwargs: Any) -> Any:
        try:
            return super().close(*args, **kwargs)
        finally:
            restore_environment(self._environment)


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
    loggers = [logging.getLogger(name) for name in ("distributed", "tornado", "asyncio")]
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

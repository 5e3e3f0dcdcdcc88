"""The Dask client a batch runs on: the caller's, one at an address, or a local cluster."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import dask.config
from distributed import Client

# How long to wait for the first worker of a scheduler given by address.
WORKER_WAIT_SECONDS = 60.0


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


@contextmanager
def client_scope(client: Any = None, workers: int | None = None) -> Iterator[Any]:
    """The client to run on; closes what it opened itself, never the caller's client."""
    check_client(client, workers)
    if client is None:
        # Kept for the whole run: a nanny restarting a worker sets the variables again.
        with environment_kept(), local_client(workers) as own:
            yield own
    elif isinstance(client, Client):
        yield client
    else:
        with Client(client, set_as_default=False) as own:
            own.wait_for_workers(1, timeout=WORKER_WAIT_SECONDS)
            yield own

"""Batch processing of many scan files on Dask, from one laptop to a cluster.

Every function runs one task per file on Dask workers (processes: the backend
holds the interpreter lock during each call, so threads would not help). A
file that fails yields a :class:`FileError` record and never stops the batch.

``client`` selects where the work runs:

- ``None``: a local cluster of process workers, one thread each, with
  ``OMP_NUM_THREADS`` set so that workers x threads match the cores; it is
  started for the call and shut down afterwards (``workers`` sets its size).
  To reuse one across calls, pass ``local_client()``.
- a ``distributed.Client``: used as it is, and left open.
- a scheduler address such as ``"tcp://host:8786"``: connected for the call.

Requires the ``batch`` extra (dask[distributed], pandas, pyarrow, h5py,
matplotlib).
"""

from __future__ import annotations

import glob
import os
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Literal, TypeVar, overload

try:
    import distributed  # noqa: F401
    import pandas  # noqa: F401
    import pyarrow  # noqa: F401
except ImportError as err:
    raise ImportError(f"ondavex.batch needs {err.name}: pip install 'ondavex[batch]'") from err

from . import _batch_tasks as tasks
from ._batch_cluster import check_client, client_scope, local_client
from ._batch_features import FEATURE_COLUMNS, FeatureParams, empty_features
from ._batch_report import BatchReport, FileError, Outcome
from ._batch_shards import check_shard_size, merged_names, plan_shards, shard_name, write_index

__all__ = [
    "FEATURE_COLUMNS",
    "BatchReport",
    "FileError",
    "convert_sharded",
    "cscans",
    "expand_paths",
    "features",
    "local_client",
    "map_scans",
]

T = TypeVar("T")
PathLike = str | os.PathLike[str]

_PART_NAME = "part.{:05d}.parquet"
_CSCAN_MODES = ("max", "absmax", "power")


def expand_paths(patterns: Sequence[str]) -> list[str]:
    """Files matching shell patterns (``**`` recurses), sorted per pattern, duplicates dropped.

    Examples
    --------
    >>> expand_paths(["/nonexistent/*.h5sam"])
    []
    """
    seen: dict[str, None] = {}
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.expanduser(pattern), recursive=True)):
            if os.path.isfile(path):
                seen.setdefault(path, None)
    return list(seen)


@overload
def map_scans(
    fn: Callable[[Any], T],
    paths: Sequence[PathLike],
    client: Any = None,
    lazy: bool = True,
    *,
    ordered: Literal[True] = True,
    workers: int | None = None,
    progress: bool = False,
) -> list[T | FileError]: ...


@overload
def map_scans(
    fn: Callable[[Any], T],
    paths: Sequence[PathLike],
    client: Any = None,
    lazy: bool = True,
    *,
    ordered: Literal[False],
    workers: int | None = None,
    progress: bool = False,
) -> Iterator[tuple[str, T | FileError]]: ...


def map_scans(
    fn: Callable[[Any], Any],
    paths: Sequence[PathLike],
    client: Any = None,
    lazy: bool = True,
    *,
    ordered: bool = True,
    workers: int | None = None,
    progress: bool = False,
) -> list[Any] | Iterator[tuple[str, Any]]:
    """Run ``fn(scan)`` on Dask workers, one task per file.

    Parameters
    ----------
    fn : callable
        Called with the opened :class:`ondavex.Scan`; must be picklable by
        cloudpickle (lambdas and closures are) and return a picklable result.
    paths : sequence of str or os.PathLike
        The ``.h5sam`` files.
    client : distributed.Client, str or None
        Where to run (see the module help).
    lazy : bool
        Open the scans lazily (signals read on first use).
    ordered : bool
        True: return a list in input order. False: return an iterator of
        ``(path, result)`` pairs as files complete.
    workers : int, optional
        Size of the local cluster when ``client`` is None.
    progress : bool
        Show Dask's progress bar (ordered results only).

    Returns
    -------
    list or iterator
        Each item is ``fn``'s result, or a :class:`FileError` for a file
        that failed.

    Examples
    --------
    >>> from ondavex import batch
    >>> batch.map_scans(len, [], workers=1)
    []
    """
    paths = _as_paths(paths)
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {type(fn).__name__}")
    check_client(client, workers)
    if ordered:
        if not paths:
            return []
        with client_scope(client, workers) as c:
            futures = c.map(tasks.apply, paths, fn=fn, lazy=lazy, pure=False)
            return _results(c, futures, paths, FileError.from_exception, progress)
    return _as_completed(fn, paths, client, lazy, workers)


def _as_completed(
    fn: Callable[[Any], Any], paths: list[str], client: Any, lazy: bool, workers: int | None
) -> Iterator[tuple[str, Any]]:
    from distributed import as_completed

    if not paths:
        return
    with client_scope(client, workers) as c:
        futures = c.map(tasks.apply, paths, fn=fn, lazy=lazy, pure=False)
        path_of = {f.key: p for f, p in zip(futures, paths)}
        for future in as_completed(futures, loop=c.loop):
            path = path_of[future.key]
            yield path, _result(future, path, FileError.from_exception)


def features(
    paths: Sequence[PathLike],
    out: PathLike,
    client: Any = None,
    *,
    threshold: float = 0.5,
    band: tuple[float, float] | None = None,
    nperseg: int = 256,
    workers: int | None = None,
    progress: bool = False,
) -> BatchReport:
    """Per-A-scan features of every file, written as a Parquet dataset.

    One row per A-scan. The rows of input file ``i`` form the Parquet part
    ``part.{i:05d}.parquet`` (empty for a file that failed), written from a
    Dask DataFrame with one partition per file. Read it back with
    ``pandas.read_parquet(out)`` or ``dask.dataframe.read_parquet(out)``.

    Columns (:data:`FEATURE_COLUMNS`):

    ===============  =======  ===================================================
    file             string   the input path, as given
    line, col        int32    grid position of the A-scan
    x_mm, y_mm       float64  position in mm (``col`` and ``line`` x resolution)
    label            int8     label value in its file (-1 unlabeled)
    label_name       string   name of that label
    peak_amplitude   float32  largest magnitude, 1.0 = full scale (127)
    tof_ns           float64  time of the surface echo: the first sample whose
                              magnitude reaches ``threshold``, in ns on the
                              scan's time axis; NaN without a crossing
    kurtosis         float64  Pearson kurtosis of the samples (NaN: constant)
    centroid_mhz     float64  spectral centroid of the Welch PSD, MHz
    energy_ratio     float64  fraction of the PSD's energy inside ``band``
    ===============  =======  ===================================================

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The ``.h5sam`` files.
    out : str or os.PathLike
        Output folder; must be new, empty or a previous features output
        (whose parts are replaced).
    client : distributed.Client, str or None
        Where to run (see the module help).
    threshold : float
        Surface-echo threshold as a fraction of full scale, in [0, 1].
    band : (float, float), optional
        Frequency band ``[low, high)`` in MHz of ``energy_ratio``; default:
        the lower half of the spectrum, ``[0, samplerate / 4)``.
    nperseg : int
        Welch segment length (at most the scan length is used; overlap half).
    workers : int, optional
        Size of the local cluster when ``client`` is None.
    progress : bool
        Show Dask's progress bar.

    Returns
    -------
    BatchReport
        Files done and failed, A-scans processed, the parts written.
    """
    import dask.dataframe as dd
    from dask.delayed import delayed

    paths = _non_empty(_as_paths(paths))
    low_high = None if band is None else (float(band[0]), float(band[1]))
    params = FeatureParams(threshold=threshold, band=low_high, nperseg=nperseg)
    out = _prepare_parquet_folder(os.fspath(out))
    start = time.perf_counter()
    with client_scope(client, workers) as c:
        parts: list[Any] = [delayed(tasks.feature_part, nout=2, pure=False)(p, params) for p in paths]
        frame = dd.from_delayed([part[0] for part in parts], meta=empty_features(), verify_meta=False)
        writer = frame.to_parquet(
            out, engine="pyarrow", write_index=False, compute=False, name_function=_PART_NAME.format
        )
        outcome_futures = c.compute([part[1] for part in parts])
        write_future = c.compute(writer)
        outcomes = _results(c, [*outcome_futures, write_future], [*paths, out], _failed_outcome, progress)
        write_future.result()  # a failed write fails the batch, not one file
    outcomes = [
        Outcome(o.path, o.signals, (os.path.join(out, _PART_NAME.format(i)),)) if o.error is None else o
        for i, o in enumerate(outcomes[: len(paths)])
    ]
    return BatchReport.from_outcomes("features", outcomes, time.perf_counter() - start)


def cscans(
    paths: Sequence[PathLike],
    out_dir: PathLike,
    mode: str = "absmax",
    window: tuple[float, float] | None = None,
    gate: tuple[float, int] | tuple[float, int, int] | None = None,
    client: Any = None,
    *,
    workers: int | None = None,
    progress: bool = False,
) -> BatchReport:
    """A C-scan per file: ``NAME.npy`` with the values and ``NAME.png`` with a grey picture.

    ``NAME`` is the file's name without ``.h5sam``; files of the same name
    from different folders get their input index appended (``NAME_3``).

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The ``.h5sam`` files.
    out_dir : str or os.PathLike
        Output folder, created if missing.
    mode : {"absmax", "max", "power"}
        Reduction of each A-scan, as :meth:`ondavex.Scan.cscan`.
    window : (float, float), optional
        Time window ``(t0, t1)`` in ns the reduction looks at.
    gate : (float, int) or (float, int, int), optional
        ``(threshold, length[, pre])``: align every A-scan on its first
        sample reaching ``threshold`` of full scale and keep ``length``
        samples, ``pre`` of them before the crossing, as
        :meth:`ondavex.Scan.gate`; the window then applies to the gated
        time axis.
    client : distributed.Client, str or None
        Where to run (see the module help).
    workers : int, optional
        Size of the local cluster when ``client`` is None.
    progress : bool
        Show Dask's progress bar.

    Returns
    -------
    BatchReport
        Files done and failed, A-scans processed, the files written.
    """
    paths = _non_empty(_as_paths(paths))
    if mode not in _CSCAN_MODES:
        raise ValueError(f"mode must be one of {', '.join(_CSCAN_MODES)}; got {mode!r}")
    window = _sized("window", window, (2,))
    gate = _sized("gate", gate, (2, 3))
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    stems = [os.path.join(out_dir, name) for name in _output_names(paths)]
    start = time.perf_counter()
    with client_scope(client, workers) as c:
        futures = c.map(tasks.cscan_file, paths, stems, mode=mode, window=window, gate=gate, pure=False)
        outcomes = _results(c, futures, paths, _failed_outcome, progress)
    return BatchReport.from_outcomes("cscan", outcomes, time.perf_counter() - start)


def convert_sharded(
    paths: Sequence[PathLike],
    out_dir: PathLike,
    shard_size: int,
    client: Any = None,
    *,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    workers: int | None = None,
    progress: bool = False,
) -> BatchReport:
    """Convert scan files into ``.h5samd`` dataset shards in parallel, with an index.

    Files go, in input order, into shards of ``shard_size`` files
    (``shard-00000.h5samd``, ...), each written by the streaming converter
    on one worker. All shards share one list of label names, merged by name
    across all files first, so a label value means the same class in every
    shard. ``index.json`` lists the shards (file names relative to it, the
    files in each, rows and width of ``X``), the label names, the
    ``unsupervised`` flag and the files that failed. ``X`` of a shard is as
    wide as the longest scan in it.

    A file whose labels cannot be read is reported and left out; a shard
    whose conversion fails reports each of its files. Shards appear only
    when complete.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The ``.h5sam`` files.
    out_dir : str or os.PathLike
        Output folder, created if missing.
    shard_size : int
        Files per shard.
    client : distributed.Client, str or None
        Where to run (see the module help).
    pad_value : float
        Value of the samples padding shorter scans.
    unsupervised : bool, optional
        Decided once for all shards; default: supervised when every file is
        labeled. ``False`` with an unlabeled file raises ``ValueError``.
    workers : int, optional
        Size of the local cluster when ``client`` is None.
    progress : bool
        Show Dask's progress bar.

    Returns
    -------
    BatchReport
        Files done and failed, A-scans converted, the shards and the index.
    """
    paths = _non_empty(_as_paths(paths))
    check_shard_size(shard_size)
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    start = time.perf_counter()
    with client_scope(client, workers) as c:
        futures = c.map(tasks.summarize, paths, pure=False)
        summaries = _results(c, futures, paths, FileError.from_exception, progress)
        errors = {p: s for p, s in zip(paths, summaries) if isinstance(s, FileError)}
        good = [(p, s) for p, s in zip(paths, summaries) if not isinstance(s, FileError)]
        names = merged_names([s for _, s in good])
        if unsupervised is None:
            unsupervised = not all(s.labeled for _, s in good)
        elif not unsupervised:
            unlabeled = [p for p, s in good if not s.labeled]
            if unlabeled:
                raise ValueError(f"supervised conversion needs labels in every file; unlabeled: {', '.join(unlabeled)}")
        shards = plan_shards([p for p, _ in good], shard_size)
        outs = [os.path.join(out_dir, shard_name(i)) for i in range(len(shards))]
        futures = c.map(
            tasks.convert_shard, shards, outs, names=names, pad_value=float(pad_value),
            unsupervised=bool(unsupervised), pure=False,
        )
        converted = _results(c, futures, outs, FileError.from_exception, progress)
    signals = {p: s.signals for p, s in good}
    entries = []
    for files, out, result in zip(shards, outs, converted):
        if isinstance(result, FileError):
            errors.update({p: FileError(p, result.type, f"{result.message} (shard {out})") for p in files})
            continue
        rows, width = result
        entries.append({"path": os.path.basename(out), "files": files, "rows": rows, "width": width})
    failed = [errors[p] for p in paths if p in errors]
    index = write_index(
        out_dir,
        {
            "label_names": names,
            "unsupervised": bool(unsupervised),
            "pad_value": float(pad_value),
            "shards": entries,
            "failed": [{"path": e.path, "type": e.type, "message": e.message} for e in failed],
        },
    )
    outcomes = [
        Outcome(p, error=errors[p]) if p in errors else Outcome(p, signals=signals[p])
        for p in paths
    ]
    shard_files = tuple(os.path.join(out_dir, e["path"]) for e in entries)
    return BatchReport.from_outcomes("convert", outcomes, time.perf_counter() - start, shard_files + (index,))


# -- helpers ---------------------------------------------------------------


def _as_paths(paths: Sequence[PathLike]) -> list[str]:
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a sequence of paths, not a single path; wrap it in a list")
    return [os.fspath(p) for p in paths]


def _non_empty(paths: list[str]) -> list[str]:
    if not paths:
        raise ValueError("no input files")
    return paths


def _sized(name: str, value: Any, sizes: tuple[int, ...]) -> Any:
    if value is None:
        return None
    value = tuple(value)
    if len(value) not in sizes:
        raise ValueError(f"{name} must have {' or '.join(map(str, sizes))} items, got {value!r}")
    return value


def _output_names(paths: list[str]) -> list[str]:
    stems = [os.path.basename(p).removesuffix(".h5sam") for p in paths]
    counts: dict[str, int] = {}
    for stem in stems:
        counts[stem] = counts.get(stem, 0) + 1
    return [stem if counts[stem] == 1 else f"{stem}_{i}" for i, stem in enumerate(stems)]


def _prepare_parquet_folder(out: str) -> str:
    """Allow a new or empty folder, or replace the parts of a previous features output."""
    if os.path.isdir(out):
        entries = os.listdir(out)
        ours = [e for e in entries if e.endswith(".parquet") or e in ("_metadata", "_common_metadata")]
        if len(ours) != len(entries):
            raise FileExistsError(f"{out} holds files other than a features output; choose a new folder")
        for entry in ours:
            os.remove(os.path.join(out, entry))
    elif os.path.exists(out):
        raise FileExistsError(f"{out} exists and is not a folder")
    return out


def _failed_outcome(path: str, exc: BaseException) -> Outcome:
    return Outcome(path, error=FileError.from_exception(path, exc))


def _result(future: Any, path: str, on_error: Callable[[str, BaseException], Any]) -> Any:
    """The task's result; a task Dask could not finish (a worker died) becomes an error record."""
    if future.status == "finished":
        return future.result()
    try:
        exc = future.exception()
    except Exception as cancelled:  # cancelled futures raise here
        exc = cancelled
    return on_error(path, exc)


def _results(
    client: Any, futures: list[Any], paths: list[str], on_error: Callable[[str, BaseException], Any], progress: bool
) -> list[Any]:
    """Wait for every task; one result per path, failures as ``on_error(path, exception)``."""
    from distributed import progress as progress_bar
    from distributed import wait

    with client.as_current():
        if progress:
            progress_bar(futures)
        wait(futures)
    return [_result(f, p, on_error) for f, p in zip(futures, paths)]

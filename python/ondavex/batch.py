"""Batch processing of many scan files on Dask, from one laptop to a cluster.

Files go to Dask workers (processes: the backend holds the interpreter lock
during each call, so threads would not help) in tasks of one file, or of a few
small files together so that each task is worth its overhead. A file that
fails yields a :class:`FileError` record and never stops the batch; when a
task of several files dies with its worker (a crash in one file, memory
exhausted), its files are tried again one per task, so that only the file
that crashes fails (``KilledWorker``). Every file is read block by block of
lines, so a worker's memory does not depend on the file size.

Inputs are paths, ``file://`` URLs or patterns (``*``, ``**``), made absolute
here, so that workers in another working folder read the same files; they are
processed in sorted order, whatever order they were given in. URLs of other
file systems (``s3://...``, with fsspec and that file system's package
installed) are listed here and copied to a temporary local file by the worker
that reads them, removed once read.

The jobs that write files (:func:`features`, :func:`cscans`,
:func:`convert_sharded`) write into a fresh hidden folder next to the output
and rename it into place only once complete: the output holds one whole run,
with its ``_report.json`` (inputs, outputs, failures, parameters, versions,
timings) and a ``_SUCCESS`` marker written last. Until then a failed or
interrupted run leaves the previous output as it was. ``partial=True``
publishes an unfinished run with a ``_PARTIAL`` marker listing the inputs it
did not get to; ``resume=True`` then takes over the complete outputs of the
previous run and processes only the rest. A lock file ``.NAME.lock`` next to
the output, holding the owner's host, pid, process start time and boot id,
refuses a second job into the same output; a lock whose process is gone, or
whose pid belongs to another process now, is stale and taken over.

``client`` selects where the work runs:

- ``None``: the default ``distributed.Client`` when one is active; otherwise
  a local cluster of process workers, one thread each, with
  ``OMP_NUM_THREADS`` set so that workers x threads match the cores; it is
  started for the call and shut down afterwards (``workers`` sets its size).
  To reuse one across calls, pass ``local_client()``.
- a ``distributed.Client``: used as it is, and left open.
- a scheduler address such as ``"tcp://host:8786"``: connected for the call.

Failures of the run itself (the cluster, the scheduler, the output folder)
raise :class:`BatchRunError`. A run stopped by Ctrl-C lets its
``KeyboardInterrupt`` through, carrying the :class:`BatchReport` of what was
done (status ``"failed"``, or ``"partial"``, and cause ``"interrupted"``) as its
``report`` attribute.

Requires the ``batch`` extra (dask[distributed], pandas, pyarrow, h5py,
matplotlib).
"""

from __future__ import annotations

import os
import shutil
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Literal, TypeVar, overload

import numpy as np

try:
    import distributed  # noqa: F401
    import pandas  # noqa: F401
    import pyarrow  # noqa: F401
except ImportError as err:
    raise ImportError(f"ondavex.batch needs {err.name}: pip install 'ondavex[batch]'") from err

from . import _batch_tasks as tasks
from ._batch_cluster import check_client, check_main_guard, client_scope, local_client, restore_workers
from ._batch_features import FEATURE_COLUMNS, FeatureParams, arrow_schema
from ._batch_inputs import Input, Inputs, group_by_bytes, input_error, is_url, path_key, resolve_inputs, stem
from ._batch_progress import Progress
from ._batch_report import (
    EXIT_INPUTS_FAILED,
    EXIT_OK,
    EXIT_RUN_FAILED,
    BatchReport,
    BatchRunError,
    FileError,
    Outcome,
    one_line,
)
from ._batch_run import OutputLockedError, RunFolder, check_target
from ._batch_shards import (
    LabelSummary,
    label_mapping,
    merged_names,
    plan_shards,
    shard_bytes,
    shard_name,
    summary_of,
    write_index,
)

__all__ = [
    "EXIT_INPUTS_FAILED",
    "EXIT_OK",
    "EXIT_RUN_FAILED",
    "FEATURE_COLUMNS",
    "BatchReport",
    "BatchRunError",
    "FileError",
    "OutputLockedError",
    "convert_sharded",
    "cscans",
    "expand_paths",
    "features",
    "local_client",
    "map_scans",
]

T = TypeVar("T")
PathLike = str | os.PathLike[str]

# Bytes of input file per task: 100 ms of work or more, so that the scheduler's
# milliseconds per task stay small against it.
TASK_BYTES = {"features": 4 << 20, "cscan": 8 << 20}
# Files per task when only labels are read (a few ms each).
LABEL_FILES_PER_TASK = 64
# At least this many tasks per worker, so that no worker waits on a slow one at the end.
TASKS_PER_WORKER = 4
# While no task completes, the cluster is checked for workers this often. A local cluster of
# ours left without any (its nannies gave up) is restarted after RESTORE_SECONDS; a cluster
# without workers for WORKERLESS_SECONDS fails the run.
WORKER_CHECK_SECONDS = 2.0
RESTORE_SECONDS = 5.0
WORKERLESS_SECONDS = 60.0


def expand_paths(patterns: Sequence[str]) -> list[str]:
    """Absolute paths of the files matching shell patterns (``**`` recurses), sorted, without
    duplicates; folders among the matches are left out (the batch jobs report them).

    Examples
    --------
    >>> expand_paths(["/nonexistent/*.h5sam"])
    Traceback (most recent call last):
    ...
    FileNotFoundError: no such file or no match: /nonexistent/*.h5sam
    """
    return resolve_inputs(patterns).paths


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
        The ``.h5sam`` files, in the order of the results (made absolute).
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
        Show the files done on standard error.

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
    check_main_guard()
    paths = _absolute(paths)
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {type(fn).__name__}")
    check_client(client, workers)
    if ordered:
        if not paths:
            return []
        show = Progress(progress)
        with client_scope(client, workers, show.announce) as c:
            futures = c.map(tasks.apply, paths, fn=fn, lazy=lazy, pure=False)
            results: list[Any] = [None] * len(paths)

            def keep(i: int, result: Any, exc: BaseException | None) -> None:
                results[i] = result if exc is None else input_error(paths[i], exc)

            show.phase("map", len(paths))
            _gather(c, futures, [1] * len(paths), keep, show)
            show.end()
            return results
    return _as_completed(fn, paths, client, lazy, workers)


def _as_completed(
    fn: Callable[[Any], Any], paths: list[str], client: Any, lazy: bool, workers: int | None
) -> Iterator[tuple[str, Any]]:
    if not paths:
        return
    with client_scope(client, workers) as c:
        futures = c.map(tasks.apply, paths, fn=fn, lazy=lazy, pure=False)
        path_of = {f.key: p for f, p in zip(futures, paths)}
        for future, result in _results(c, _completed(c, futures)):
            path = path_of[future.key]
            outcome = _result(future, path, result)
            future.release()
            yield path, outcome


def features(
    paths: Sequence[PathLike],
    out: PathLike,
    client: Any = None,
    *,
    threshold: float = 0.5,
    band: tuple[float, float] | None = None,
    nperseg: int = 256,
    split_size: int | str = "1GiB",
    workers: int | None = None,
    progress: bool = False,
    partial: bool = False,
    resume: bool = False,
) -> BatchReport:
    """Per-A-scan features of every file, written as a Parquet dataset.

    One row per A-scan. Each input file's rows form one Parquet file,
    ``NAME-KEY.parquet`` (``NAME`` the file's name without ``.h5sam``,
    ``KEY`` derived from its absolute path), written by pyarrow on a worker;
    ``_metadata`` and ``_common_metadata`` describe the whole dataset. Read
    it back with ``pandas.read_parquet(out)`` or
    ``dask.dataframe.read_parquet(out)``.

    Columns (:data:`FEATURE_COLUMNS`):

    ===============  =======  ===================================================
    file             string   the input file, absolute path
    line, col        int32    grid position of the A-scan
    x_mm, y_mm       float64  position in mm (``col`` and ``line`` x resolution)
    label            int8     label value (-1 unlabeled) into the label names
                              merged by name across all inputs, so a value
                              means the same class in every file
    label_name       string   name of that label (its first spelling)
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
        The ``.h5sam`` files, ``file://`` URLs or patterns.
    out : str or os.PathLike
        Output folder: new, or a previous features output (replaced whole
        when this run completes).
    client : distributed.Client, str or None
        Where to run (see the module help).
    threshold : float
        Surface-echo threshold as a fraction of full scale, in [0, 1].
    band : (float, float), optional
        Frequency band ``[low, high)`` in MHz of ``energy_ratio``; default:
        the lower half of the spectrum, ``[0, samplerate / 4)``.
    nperseg : int
        Welch segment length (at most the scan length is used; overlap half).
    split_size : int or str, default "1GiB"
        A local file larger than this (bytes, or text such as ``"256MB"``)
        is split into tasks of about this much of its file each, a range of
        lines; their rows are put together here and written as the file's
        one part, the same rows as from one task. A URL stays one task.
    workers : int, optional
        Size of the local cluster when ``client`` is None.
    progress : bool
        Show the files done per phase on standard error.
    partial : bool
        Publish an unfinished run (see the module help). Its parts hold
        each file's own label values until a resumed run completes it.
    resume : bool
        Keep the complete outputs of the previous run in ``out``.

    Returns
    -------
    BatchReport
        Files done and failed, A-scans processed, the parts written.
    """
    low_high = None if band is None else (float(band[0]), float(band[1]))
    params = FeatureParams(threshold=float(threshold), band=low_high, nperseg=int(nperseg))
    split = shard_bytes(split_size)
    parameters = {"threshold": params.threshold, "band": params.band, "nperseg": params.nperseg}

    def work(job: _Job) -> None:
        part = {f.path: f"{stem(f.path)}-{path_key(f.path)}.parquet" for f in job.inputs.files}
        todo = job.reusable(job.inputs.files, lambda f: (part[f.path],), True)
        metadata: dict[str, Any] = {}
        summaries: dict[str, LabelSummary] = _previous_part_labels(job)
        # A part whose labels the previous run did not record cannot be brought onto the merged names.
        unknown = [f for f in job.inputs.files if f.path in job.outcomes and f.path not in summaries]
        for f in unknown:
            del job.outcomes[f.path]
            os.remove(job.run.path(part[f.path]))
        todo = sorted([*todo, *unknown], key=lambda f: f.path)

        # The labels each part holds as written: a partial run publishes this record too.
        written = job.extra.setdefault("part_labels", {})
        written.update({p: {"values": list(s.values), "names": list(s.names)} for p, s in summaries.items()})

        def record(outcome: Outcome, meta: Any, summary: LabelSummary | None) -> None:
            job.outcomes[outcome.path] = outcome
            if summary is not None:
                metadata[outcome.outputs[0]] = meta
                summaries[outcome.path] = summary
                written[outcome.path] = {"values": list(summary.values), "names": list(summary.names)}

        def keep(group: list[Input], result: list[tuple[Outcome, Any, LabelSummary | None]]) -> None:
            for outcome, meta, summary in result:
                record(outcome, meta, summary)

        def join(path: str, summary: LabelSummary, frames: list[Any]) -> Outcome:
            frame = pandas.concat(frames, ignore_index=True)
            try:
                meta = tasks.write_part(frame, job.run.incoming, part[path])
            except OSError as err:
                raise BatchRunError(f"cannot write the features of {path}: {err}") from None
            outcome = Outcome(path, signals=len(frame), outputs=(part[path],))
            record(outcome, meta, summary)
            return outcome

        huge = [f for f in todo if f.size > split and not is_url(f.path)]
        if huge:
            _in_row_blocks(job, "features (row blocks)", huge, split, lambda scan: summary_of(scan.raw),
                           tasks.feature_lines, join, params=params)
        split_up = {f.path for f in huge}
        todo = [f for f in todo if f.path not in split_up]
        job.run_groups("features", todo, tasks.feature_parts, keep,
                       lambda group: [(f.path, part[f.path]) for f in group],
                       folder=job.run.incoming, params=params)
        # Parts carry their file's own label values; those whose values or spellings differ
        # from the names merged across all inputs (in path order) are rewritten, a small pass.
        done = sorted(p for p, o in job.outcomes.items() if o.error is None and p in summaries)
        names = merged_names([summaries[p] for p in done])
        relabel = [(part[p], m) for p in done if (m := label_mapping(summaries[p], names)) is not None]
        if relabel:
            groups = [relabel[i: i + LABEL_FILES_PER_TASK] for i in range(0, len(relabel), LABEL_FILES_PER_TASK)]
            futures = job.client.map(tasks.relabel_parts, groups, folder=job.run.folder, pure=False)

            def rewritten(i: int, result: Any, exc: BaseException | None) -> None:
                if exc is not None:
                    raise BatchRunError(f"could not relabel the features: {type(exc).__name__}: {one_line(exc)}")
                for (name, _), meta in zip(groups[i], result):
                    metadata[name] = meta

            job.progress.phase("merging labels", len(relabel))
            _gather(job.client, futures, [len(g) for g in groups], rewritten, job.progress)
            job.progress.end()
        job.extra["label_names"] = names
        written.update({p: {"values": _written_values(summaries[p], names), "names": names} for p in done})
        job.finish = lambda: _write_dataset_metadata(job, metadata)

    return _run("features", paths, out, parameters, client, workers, progress, partial, resume, work)


def cscans(
    paths: Sequence[PathLike],
    out_dir: PathLike,
    mode: str = "absmax",
    window: tuple[float, float] | None = None,
    gate: tuple[float, int] | tuple[float, int, int] | None = None,
    client: Any = None,
    *,
    threshold: float | None = None,
    timing: str = "peak",
    velocity: float | None = None,
    frequency: float | tuple[float, float] | None = None,
    spectrum: str = "amplitude",
    second: tuple[float, float] | None = None,
    scale: str = "counts",
    split_size: int | str = "1GiB",
    workers: int | None = None,
    progress: bool = False,
    partial: bool = False,
    resume: bool = False,
) -> BatchReport:
    """A C-scan per file: ``NAME.npy`` with the values and ``NAME.png`` with
    the picture ``ondavex cscan`` draws (mm axes, the colour bar of the
    mode's quantity and unit, a scale bar, the settings written on it).

    ``NAME`` is the file's name without ``.h5sam``; files of the same name
    in different folders get a key derived from their absolute path appended
    (``NAME_3f2a9c01d7``), the same in every run and input order.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The ``.h5sam`` files, ``file://`` URLs or patterns.
    out_dir : str or os.PathLike
        Output folder: new, or a previous C-scan output (replaced whole when
        this run completes).
    mode : str, default "absmax"
        Reduction of each A-scan, any mode of :meth:`ondavex.Scan.cscan`.
    window : (float, float), optional
        Time window ``(t0, t1)`` in ns the reduction looks at.
    gate : (float, int) or (float, int, int), optional
        ``(threshold, length[, pre])``: align every A-scan on its first
        sample reaching ``threshold`` of full scale and keep ``length``
        samples, ``pre`` of them before the crossing, as
        :meth:`ondavex.Scan.gate`; the window then applies to the gated
        time axis. Without a gate a file is read block by block of lines
        (a worker's memory does not grow with the file); with one it is
        loaded whole.
    client : distributed.Client, str or None
        Where to run (see the module help).
    threshold, timing, velocity, frequency, spectrum, second
        The options of the modes, as :meth:`ondavex.Scan.cscan` (ns, MHz,
        m/s); kept in the run report, so ``resume`` needs the same.
    scale : {"counts", "percent", "db"}, default "counts"
        Amplitudes in the picture as counts, % of full scale or dB re full
        scale (modes whose values are amplitudes only); ``NAME.npy`` keeps
        the values of :meth:`ondavex.Scan.cscan`.
    split_size : int or str, default "1GiB"
        A file larger than this (bytes, or text such as ``"256MB"``) is
        split into tasks of about this much of its file each, a range of
        lines, so that one huge scan spreads over the cluster; the C-scan
        pieces are put together here and written as one output. Every task
        reads its lines block by block, so a worker's memory does not
        depend on the file size, with or without ``gate``. Local files
        only: a URL is read through a local copy of the whole file, which
        each row-block task would fetch again, so it stays one task.
    workers : int, optional
        Size of the local cluster when ``client`` is None.
    progress : bool
        Show the files done on standard error.
    partial : bool
        Publish an unfinished run (see the module help).
    resume : bool
        Keep the complete outputs of the previous run in ``out_dir``.

    Returns
    -------
    BatchReport
        Files done and failed, A-scans processed, the files written.
    """
    options = _cscan_options(mode, threshold, timing, velocity, frequency, spectrum, second)
    window = _sized("window", window, (2,))
    gate = _sized("gate", gate, (2, 3))
    _check_scale(scale, mode, options)
    split = shard_bytes(split_size)
    parameters = {"mode": mode, "window": window, "gate": gate, **options, "scale": scale}
    drawing = {"mode": mode, "window": window, "gate": gate, "options": options}

    def work(job: _Job) -> None:
        names = _output_names(job.inputs.files)
        todo = job.reusable(job.inputs.files, lambda f: (names[f.path] + ".npy", names[f.path] + ".png"), True)
        huge = [f for f in todo if f.size > split and not is_url(f.path)]
        if huge:
            _cscans_in_row_blocks(job, huge, split, names, drawing, scale)

        def keep(group: list[Input], result: list[Outcome]) -> None:
            for outcome in result:
                job.outcomes[outcome.path] = outcome

        split_up = {f.path for f in huge}
        job.run_groups("cscan", [f for f in todo if f.path not in split_up], tasks.cscan_files, keep,
                       lambda group: [(f.path, names[f.path]) for f in group],
                       folder=job.run.incoming, **drawing, scale=scale)

    return _run("cscan", paths, out_dir, parameters, client, workers, progress, partial, resume, work)


def _cscan_options(mode: str, threshold: float | None, timing: str, velocity: float | None,
                   frequency: float | tuple[float, float] | None, spectrum: str,
                   second: tuple[float, float] | None) -> dict[str, Any]:
    """The mode's options, checked before any file is read where the file
    has no say (a frequency's range depends on each file's sampling rate)."""
    from . import _cscan_modes

    _cscan_modes.check_mode(mode)
    if threshold is not None:
        threshold = _cscan_modes.check_threshold(threshold, "threshold")
    _cscan_modes.check_timing(timing, threshold)
    if velocity is not None or mode == "depth":
        velocity = _cscan_modes.check_velocity(velocity, mode)
    if spectrum not in ("amplitude", "phase"):
        raise ValueError(f"spectrum must be 'amplitude' or 'phase', got {spectrum!r}")
    if mode == "frequency" and frequency is None:
        raise ValueError("mode 'frequency' needs frequency=, in MHz (one value or a (low, high) band)")
    if frequency is not None and not isinstance(frequency, (int, float)):
        values = _sized("frequency", frequency, (1, 2))
        frequency = values[0] if len(values) == 1 else values
    second = _sized("second", second, (2,))
    if mode == "thickness" and second is None:
        raise ValueError("mode 'thickness' needs second=(start, stop), the window of the second echo in ns")
    return {"threshold": threshold, "timing": timing, "velocity": velocity, "frequency": frequency,
            "spectrum": spectrum, "second": second}


def _cscans_in_row_blocks(job: _Job, files: list[Input], split: int, names: dict[str, str],
                          drawing: dict[str, Any], scale: str) -> None:
    """C-scans of files larger than ``split`` bytes: tasks of ranges of lines of about ``split``
    bytes of file each; each file's pieces are put together and written here."""
    def join(path: str, resolution: float, parts: list[Any]) -> Outcome:
        image = np.concatenate([values for values, _ in parts])
        try:
            outputs = tasks.write_cscan(image, path, names[path], job.run.incoming, resolution,
                                        drawing["mode"], drawing["window"], drawing["gate"], drawing["options"], scale)
        except OSError as err:
            raise BatchRunError(f"cannot write the C-scan of {path}: {err}") from None
        return Outcome(path, signals=sum(n for _, n in parts), outputs=outputs)

    _in_row_blocks(job, "cscan (row blocks)", files, split, lambda scan: scan.resolution, tasks.cscan_lines,
                   join, **drawing)


def _in_row_blocks(job: _Job, label: str, files: list[Input], split: int, look: Callable[[Any], Any],
                   fn: Callable[..., Any], join: Callable[[str, Any, list[Any]], Outcome], **kwargs: Any) -> None:
    """Files larger than ``split`` bytes in tasks ``fn(path, (first, stop), **kwargs)`` of ranges
    of lines of about ``split`` bytes of file each. What ``look(scan)`` says of each file (read
    here) and its pieces in line order go to ``join``, which writes the output here."""
    import ondavex

    blocks: list[tuple[str, tuple[int, int]]] = []
    seen: dict[str, Any] = {}
    for f in files:
        try:
            with ondavex.open(f.path, lazy=True) as scan:
                nlines = scan.raw.shape[0]
                seen[f.path] = look(scan)
        except Exception as exc:
            job.outcomes[f.path] = Outcome(f.path, error=input_error(f.path, exc))
            continue
        per_task = max(1, -(-nlines * split // max(f.size, 1)))
        blocks += [(f.path, (a, min(a + per_task, nlines))) for a in range(0, max(nlines, 1), per_task)]
    pieces: dict[str, dict[int, Any]] = {path: {} for path in seen}
    expected = {path: sum(1 for p, _ in blocks if p == path) for path in seen}

    def done(i: int, result: Any, exc: BaseException | None) -> None:
        path, lines = blocks[i]
        if path in job.outcomes:  # failed already through another of its blocks
            return
        if exc is not None or isinstance(result, FileError):
            error = result if exc is None else _task_error(path, exc)
            job.outcomes[path] = Outcome(path, error=error)
            job.progress.advance(1)
            return
        pieces[path][lines[0]] = result
        if len(pieces[path]) < expected[path]:
            return
        got = pieces.pop(path)
        job.outcomes[path] = join(path, seen[path], [got[first] for first in sorted(got)])
        job.accept([next(f for f in files if f.path == path)])
        job.progress.advance(1)

    futures = job.client.map(fn, [p for p, _ in blocks], [lines for _, lines in blocks], pure=False, **kwargs)
    job.progress.phase(label, len(seen))
    _gather(job.client, futures, [0] * len(blocks), done, job.progress)
    job.progress.end()


def _check_scale(scale: str, mode: str, options: dict[str, Any]) -> None:
    from . import _cscan_modes

    if scale not in ("counts", "percent", "db"):
        raise ValueError(f"scale must be 'counts', 'percent' or 'db', got {scale!r}")
    quantity = _cscan_modes.quantity(mode, options["velocity"], options["spectrum"])
    if scale != "counts" and not quantity.amplitude:
        raise ValueError(f"scale={scale!r} applies to amplitudes; {quantity.name} is in {quantity.unit or 'no unit'}")


def convert_sharded(
    paths: Sequence[PathLike],
    out_dir: PathLike,
    shard_size: int | str,
    client: Any = None,
    *,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    workers: int | None = None,
    progress: bool = False,
    partial: bool = False,
    resume: bool = False,
) -> BatchReport:
    """Convert scan files into ``.h5samd`` dataset shards in parallel, with an index.

    Files go, in sorted order, into shards of about ``shard_size`` bytes of
    ``X`` (float32: 4 x A-scans x samples; a bigger file makes a shard of its
    own), each written by the streaming converter on one worker and named
    after its files (``shard-KEY.h5samd``). All shards share one list of
    label names, merged by name across all files from the labels read in
    the same pass that sizes the files, so a label value means the same
    class in every shard. ``index.json`` lists the shards (file names
    relative to it, the files in each, rows and width of ``X``), the label
    names, the ``unsupervised`` flag and the files that failed. ``X`` of a
    shard is as wide as the longest scan in it.

    A file whose labels cannot be read is reported and left out; a shard
    whose conversion fails reports each of its files.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The ``.h5sam`` files, ``file://`` URLs or patterns.
    out_dir : str or os.PathLike
        Output folder: new, or a previous convert output (replaced whole
        when this run completes).
    shard_size : int or str
        Bytes of ``X`` per shard: a number, or text such as ``"256MB"``.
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
        Show the files done per phase on standard error.
    partial : bool
        Publish an unfinished run (see the module help).
    resume : bool
        Resume per file: the previous run's shards whose files are all
        unchanged (size and modification time) and whose label names are
        the same are kept whole; the other files go into new shards, where
        an unchanged file's rows are copied from its previous shard, not
        converted again. New and changed files thus never force the
        conversion of the files that shared a shard with them.

    Returns
    -------
    BatchReport
        Files done and failed, A-scans converted, the shards and the index.
    """
    limit = shard_bytes(shard_size)
    parameters = {"shard_size": limit, "pad_value": float(pad_value), "unsupervised": unsupervised}

    def work(job: _Job) -> None:
        summaries = job.read_labels(job.inputs.files)
        good = [f for f in job.inputs.files if f.path in summaries]
        names = merged_names([summaries[f.path] for f in good])
        flag = unsupervised
        if flag is None:
            flag = not all(summaries[f.path].labeled for f in good)
        elif not flag:
            unlabeled = [f.path for f in good if not summaries[f.path].labeled]
            if unlabeled:
                raise ValueError(f"supervised conversion needs labels in every file; unlabeled: {', '.join(unlabeled)}")
        # Resume per file: shards of the previous run whose files are all unchanged are taken
        # over whole; the other files are planned into new shards, where an unchanged file's
        # rows are copied from its previous shard instead of being converted again.
        previous = _previous_cubes(job)
        kept_shards = _kept_shards(job, previous, {f.path for f in good}, names)
        placed = {path for entry in kept_shards for path in entry["files"]}
        rest = [f for f in good if f.path not in placed]
        planned = plan_shards([f.path for f in rest], [summaries[f.path].matrix_bytes for f in rest], limit)
        for entry in kept_shards:
            for path in entry["files"]:
                job.outcomes[path] = Outcome(path, signals=summaries[path].signals, outputs=(entry["path"],),
                                             reused=True)
        rows: dict[str, tuple[int, int]] = {}
        # The shards submitted, with their names and the rows they copy from previous shards.
        shards: list[list[str]] = []
        outs: list[str] = []
        copied: list[dict[str, tuple[str, int]]] = []

        def submit(pieces: list[list[str]]) -> list[Any]:
            start = len(shards)
            shards.extend(pieces)
            outs.extend(shard_name(files) for files in pieces)
            copied.extend({p: previous[p] for p in files if p in previous} for files in pieces)
            futures: list[Any] = job.client.map(
                tasks.convert_shard, pieces, [os.path.join(job.run.incoming, out) for out in outs[start:]],
                copied[start:], names=names, pad_value=float(pad_value), unsupervised=bool(flag), pure=False,
            )
            return futures

        def keep(i: int, result: Any, exc: BaseException | None) -> list[tuple[Any, int]]:
            files, out = shards[i], outs[i]
            if exc is not None and len(files) > 1:
                # The shard's worker died (a crash in one file): each file again as a shard of
                # its own, so that only the file that crashes fails.
                return [(future, 1) for future in submit([[path] for path in files])]
            if exc is not None:
                job.outcomes[files[0]] = Outcome(files[0], error=_task_error(files[0], exc))
                return []
            if isinstance(result, FileError):
                for path in files:
                    job.outcomes[path] = Outcome(path, error=FileError(path, result.type, f"{result.message} (shard {out})"))
                return []
            rows[out] = result
            job.run.accept(out)
            for path in files:
                job.outcomes[path] = Outcome(path, signals=summaries[path].signals, outputs=(out,),
                                             reused=path in copied[i])
            return []

        futures = submit(planned)
        job.progress.phase("convert", sum(map(len, planned)))
        _gather(job.client, futures, [len(files) for files in planned], keep, job.progress)
        job.progress.end()
        job.extra["label_names"] = names

        def finish() -> None:
            entries = [{key: entry[key] for key in ("path", "files", "rows", "width")} for entry in kept_shards]
            entries += [{"path": out, "files": files, "rows": rows[out][0], "width": rows[out][1]}
                        for files, out in zip(shards, outs) if out in rows]
            entries.sort(key=lambda entry: entry["files"][0])
            failed = [o.error for o in job.outcomes.values() if o.error is not None] + list(job.inputs.errors)
            write_index(job.run.folder, {
                "label_names": names,
                "unsupervised": bool(flag),
                "pad_value": float(pad_value),
                "shards": entries,
                "failed": [{"path": e.path, "type": e.type, "message": e.message}
                           for e in sorted(failed, key=lambda e: e.path)],
            })
            job.extra["shards"] = entries
            job.extra_outputs.append("index.json")

        job.finish = finish

    return _run("convert", paths, out_dir, parameters, client, workers, progress, partial, resume, work)


# -- one run -----------------------------------------------------------------


class _Job:
    """What a job's work needs: the inputs, the run folder, the client and the outcomes so far."""

    def __init__(self, inputs: Inputs, run: RunFolder, client: Any, progress: Progress, resume: bool) -> None:
        self.inputs = inputs
        self.run = run
        self.client = client
        self.progress = progress
        self.resume = resume
        self.outcomes: dict[str, Outcome] = {}
        self.extra: dict[str, Any] = {}
        self.extra_outputs: list[str] = []
        self.finish: Callable[[], None] = lambda: None

    def workers(self) -> int:
        return max(1, len(self.client.scheduler_info(n_workers=-1).get("workers", {})))

    def read_labels(self, files: Sequence[Input]) -> dict[str, LabelSummary]:
        """The labels and sizes of ``files``, a few dozen per task; failures become outcomes."""
        groups = [list(files[i : i + LABEL_FILES_PER_TASK]) for i in range(0, len(files), LABEL_FILES_PER_TASK)]
        summaries: dict[str, LabelSummary] = {}

        def keep(group: list[Input], result: list[Any]) -> None:
            for item, summary in zip(group, result):
                if isinstance(summary, FileError):
                    self.outcomes[item.path] = Outcome(item.path, error=summary)
                else:
                    summaries[item.path] = summary

        self._map("reading labels", groups, tasks.summarize, keep, lambda group: [f.path for f in group])
        return summaries

    def reusable(self, files: Sequence[Input], outputs: Callable[[Input], tuple[str, ...]], allowed: bool) -> list[Input]:
        """The files still to process; the others' outputs are taken over from the previous run."""
        if not (self.resume and allowed and self.run.previous):
            return list(files)
        todo = []
        for item in files:
            reused = self.run.reuse(item, outputs(item))
            if reused is None:
                todo.append(item)
            else:
                self.outcomes[item.path] = reused
        return todo

    def accept(self, files: Sequence[Input]) -> None:
        """Take the recorded outputs of ``files`` from the incoming folder into the run."""
        for item in files:
            outcome = self.outcomes.get(item.path)
            if outcome is not None and outcome.error is None and not outcome.reused:
                for name in outcome.outputs:
                    self.run.accept(name)

    def run_groups(self, label: str, files: Sequence[Input], fn: Callable[..., Any],
                   keep: Callable[[list[Input], Any], None], items: Callable[[list[Input]], Any], **kwargs: Any) -> None:
        """``fn(items(group), **kwargs)`` for groups of about ``TASK_BYTES[label]`` of input each."""
        groups = group_by_bytes(files, TASK_BYTES[label], TASKS_PER_WORKER * self.workers())

        def keep_and_accept(group: list[Input], result: Any) -> None:
            keep(group, result)
            self.accept(group)

        self._map(label, groups, fn, keep_and_accept, items, **kwargs)

    def _map(self, label: str, groups: list[list[Input]], fn: Callable[..., Any],
             keep: Callable[[list[Input], Any], None], items: Callable[[list[Input]], Any], **kwargs: Any) -> None:
        groups = list(groups)
        futures = self.client.map(fn, [items(g) for g in groups], pure=False, **kwargs)
        resent: dict[int, int] = {}  # group index -> times its result was lost

        def done(i: int, result: Any, exc: BaseException | None) -> list[tuple[Any, int]]:
            if exc is None and result is None and resent.get(i, 0) < 2:
                # Every task returns its outcomes: nothing means the worker holding them died
                # before they were fetched. The same group again, as a new task.
                groups.append(groups[i])
                resent[len(groups) - 1] = resent.get(i, 0) + 1
                again = self.client.map(fn, [items(groups[i])], pure=False, **kwargs)
                return [(again[0], len(groups[i]))]
            if exc is None and result is None:
                exc = RuntimeError("the task's result was lost with its worker, three times")
            if exc is None:
                keep(groups[i], result)
                return []
            if len(groups[i]) > 1:
                # The task died with its worker (a crash in one file): each file again on its own,
                # so that only the file that really crashes fails.
                singles = [[item] for item in groups[i]]
                groups.extend(singles)
                retried = self.client.map(fn, [items(g) for g in singles], pure=False, **kwargs)
                return [(future, 1) for future in retried]
            item = groups[i][0]
            self.outcomes[item.path] = Outcome(item.path, error=_task_error(item.path, exc))
            return []

        self.progress.phase(label, sum(len(g) for g in groups))
        _gather(self.client, futures, [len(g) for g in groups], done, self.progress)
        self.progress.end()


def _run(job_name: str, paths: Sequence[PathLike], out: PathLike, parameters: dict[str, Any], client: Any,
         workers: int | None, progress: bool, partial: bool, resume: bool, work: Callable[[_Job], None]) -> BatchReport:
    """Check everything, run ``work`` in a fresh run folder, publish it (or leave the old output)."""
    start = time.perf_counter()
    check_main_guard()
    check_client(client, workers)
    inputs = resolve_inputs(paths)
    if not inputs.files and not inputs.errors:
        raise ValueError("no input files")
    target = check_target(out, job_name)
    show = Progress(progress)
    timings: dict[str, float] = {}
    job: _Job | None = None
    with RunFolder(target, job_name, parameters, partial=partial, resume=resume) as run:
        timings["prepare_s"] = time.perf_counter() - start
        try:
            cluster_start = time.perf_counter()
            with client_scope(client, workers, show.announce) as c:
                timings["cluster_start_s"] = time.perf_counter() - cluster_start
                work_start = time.perf_counter()
                job = _Job(inputs, run, c, show, resume)
                work(job)
                timings["work_s"] = time.perf_counter() - work_start
            job.finish()
        except BaseException as exc:
            show.end()
            cause = "interrupted" if isinstance(exc, KeyboardInterrupt) else one_line(exc)
            if isinstance(exc, ValueError) and job is not None and not job.outcomes:
                raise  # an argument refused once the inputs were read
            timings.setdefault("work_s", time.perf_counter() - (timings.get("prepare_s", 0) + start))
            timings["total_s"] = time.perf_counter() - start
            report = _report(job_name, inputs, job, timings, target, "failed", cause)
            if partial and job is not None:
                try:
                    _prune(run, job)
                    job.finish()
                    report = _report(job_name, inputs, job, timings, target, "partial", cause)
                    run.publish(report, inputs, list(job.outcomes.values()), job.extra)
                except Exception:  # noqa: BLE001 - the run failed already; say why, not this
                    report = _report(job_name, inputs, job, timings, target, "failed", cause)
            if isinstance(exc, KeyboardInterrupt):
                exc.report = report  # type: ignore[attr-defined]  # the caller may still want it written
                raise
            if isinstance(exc, SystemExit):
                raise
            message = str(exc) if isinstance(exc, BatchRunError) else f"{job_name} run failed: {type(exc).__name__}: {cause}"
            raise BatchRunError(message, report) from None
        timings["total_s"] = time.perf_counter() - start
        report = _report(job_name, inputs, job, timings, target, "complete", "")
        run.publish(report, inputs, list(job.outcomes.values()), job.extra)
    return report


def _prune(run: RunFolder, job: _Job) -> None:
    """Leave in an unfinished run only the outputs of the files it recorded as done: tasks
    still running when the run stopped may have written more."""
    keep = {name for o in job.outcomes.values() if o.error is None for name in o.outputs}
    for entry in os.listdir(run.folder):
        if entry not in keep:
            path = run.path(entry)
            if os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.remove(path)


def _report(job_name: str, inputs: Inputs, job: _Job | None, timings: dict[str, float], target: str,
            status: str, cause: str) -> BatchReport:
    outcomes = job.outcomes if job is not None else {}
    errors = sorted([o.error for o in outcomes.values() if o.error is not None] + list(inputs.errors),
                    key=lambda e: e.path)
    missing = tuple(f.path for f in inputs.files if f.path not in outcomes)
    outputs = sorted({name for o in outcomes.values() if o.error is None for name in o.outputs})
    outputs += job.extra_outputs if job is not None else []
    return BatchReport(
        task=job_name,
        paths=tuple(sorted([f.path for f in inputs.files] + [e.path for e in inputs.errors])),
        errors=tuple(errors),
        signals=sum(o.signals for o in outcomes.values() if o.error is None),
        seconds=timings.get("work_s", 0.0),
        outputs=tuple(os.path.join(target, name) for name in outputs),
        status=status,
        missing=missing if status != "complete" else (),
        folder=target,
        reused=sum(1 for o in outcomes.values() if o.reused),
        timings=dict(timings),
        cause=cause,
    )


def _write_dataset_metadata(job: _Job, metadata: dict[str, Any]) -> None:
    """``_common_metadata`` (the schema) and ``_metadata`` (every part's row groups)."""
    import pyarrow.parquet as pq

    schema = arrow_schema()
    pq.write_metadata(schema, job.run.path("_common_metadata"))
    parts = sorted(o.outputs[0] for o in job.outcomes.values() if o.error is None and o.outputs)
    collected = []
    for name in parts:
        meta = metadata.get(name)
        if meta is None:  # taken over from the previous run
            meta = pq.read_metadata(job.run.path(name))
            meta.set_file_path(name)
        collected.append(meta)
    pq.write_metadata(schema, job.run.path("_metadata"), metadata_collector=collected)


def _written_values(summary: LabelSummary, names: list[str]) -> list[int]:
    """The label values a part holds once its labels are on the merged ``names``."""
    mapping = label_mapping(summary, names)
    if mapping is None:
        return sorted(summary.values)
    return sorted({mapping[v][0] if v >= 0 else -1 for v in summary.values})


def _previous_part_labels(job: _Job) -> dict[str, LabelSummary]:
    """The labels of the parts taken over from the previous run, as written there."""
    written = (job.run.previous or {}).get("part_labels", {})
    return {
        path: LabelSummary(values=tuple(written[path]["values"]), names=tuple(written[path]["names"]),
                           labeled=any(v >= 0 for v in written[path]["values"]), signals=outcome.signals)
        for path, outcome in job.outcomes.items() if outcome.reused and path in written
    }


def _previous_cubes(job: _Job) -> dict[str, tuple[str, int]]:
    """The unchanged inputs whose rows a shard of the previous run holds: ``{path: (shard, cube)}``."""
    previous = job.run.previous
    if not (job.resume and previous):
        return {}
    now = {f.path: (f.size, f.mtime_ns) for f in job.inputs.files}
    done = {f["path"] for f in previous.get("files", [])
            if f.get("status") == "done" and now.get(f["path"]) == (f.get("size"), f.get("mtime_ns"))}
    cubes = {}
    for entry in previous.get("shards", []):
        shard = os.path.join(job.run.target, entry["path"])
        if os.path.isfile(shard):
            cubes.update({path: (shard, i) for i, path in enumerate(entry["files"]) if path in done})
    return cubes


def _kept_shards(job: _Job, cubes: dict[str, tuple[str, int]], wanted: set[str],
                 names: list[str]) -> list[dict[str, Any]]:
    """The previous run's shards that stay as they are: every file unchanged and still an input,
    the same label names; linked into this run."""
    previous = job.run.previous
    if not cubes or previous is None or previous.get("label_names") != names:
        return []
    return [entry for entry in previous.get("shards", [])
            if all(p in cubes and p in wanted for p in entry["files"]) and job.run.take_over(entry["path"])]


# -- helpers ---------------------------------------------------------------


def _absolute(paths: Sequence[PathLike]) -> list[str]:
    """Absolute paths in the given order; patterns expanded in place (sorted)."""
    import glob

    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a sequence of paths, not a single path; wrap it in a list")
    found = []
    for entry in paths:
        text = os.path.abspath(os.path.expanduser(os.fspath(entry)))
        found.extend(sorted(glob.glob(text, recursive=True)) if glob.has_magic(text) else [text])
    return found


def _sized(name: str, value: Any, sizes: tuple[int, ...]) -> Any:
    if value is None:
        return None
    value = tuple(value)
    if len(value) not in sizes:
        raise ValueError(f"{name} must have {' or '.join(map(str, sizes))} items, got {value!r}")
    return value


def _output_names(files: Sequence[Input]) -> dict[str, str]:
    """The file's name without ``.h5sam``; a key of its path appended when names clash."""
    counts: dict[str, int] = {}
    for f in files:
        counts[stem(f.path)] = counts.get(stem(f.path), 0) + 1
    return {f.path: stem(f.path) if counts[stem(f.path)] == 1 else f"{stem(f.path)}_{path_key(f.path)}" for f in files}


def _result(future: Any, path: str, result: Any) -> Any:
    """The task's result; a task Dask could not finish (a worker died) becomes an error record."""
    exc = _failure(future, result)
    return result if exc is None else input_error(path, exc)


def _failure(future: Any, result: Any) -> BaseException | None:
    """The exception of a task as ``as_completed(with_results=True, raise_errors=False)`` gave
    it: (type, exception, traceback) for a task that failed, the exception of one that was
    cancelled; None for a result."""
    if future.status == "error" and isinstance(result, tuple) and len(result) == 3 \
            and isinstance(result[1], BaseException):
        return result[1]
    if isinstance(result, BaseException) and future.status == "cancelled":
        return result
    return None


def _completed(client: Any, futures: list[Any]) -> Any:
    """``futures`` as they complete, each with its result, fetched by the client as soon as
    the task is done: held here, it cannot be lost with a worker that dies later."""
    from distributed import as_completed

    with client.as_current():
        return as_completed(futures, loop=client.loop, with_results=True, raise_errors=False)


def _results(client: Any, completed: Any) -> Iterator[tuple[Any, Any]]:
    """The (future, result) pairs of ``completed`` as they come. While none comes, the cluster
    is checked for workers: one of ours left without any is started again, and a cluster
    without workers for ``WORKERLESS_SECONDS`` fails the run, rather than a wait without end."""
    checked = time.monotonic()
    gone_since: float | None = None
    restores = 0
    condition = getattr(completed, "thread_condition", None)
    while not completed.is_empty():
        if completed.has_ready():
            gone_since, restores = None, 0
            yield next(completed)
            continue
        if condition is not None:
            with condition:
                condition.wait(timeout=0.1)
        else:
            time.sleep(0.05)
        now = time.monotonic()
        if now - checked < WORKER_CHECK_SECONDS:
            continue
        checked = now
        try:
            if client.scheduler_info(n_workers=-1).get("workers"):
                gone_since = None
                continue
        except Exception:  # noqa: BLE001 - a lost scheduler ends the tasks as cancelled; said there
            continue
        gone_since = now if gone_since is None else gone_since
        if now - gone_since >= RESTORE_SECONDS and restores < 3 and restore_workers(client):
            restores += 1
            gone_since = now
        elif now - gone_since >= WORKERLESS_SECONDS:
            raise BatchRunError(f"lost every worker: none for {WORKERLESS_SECONDS:.0f} s, "
                                f"with {completed.count()} tasks not done")


def _gather(client: Any, futures: list[Any], sizes: list[int],
            done: Callable[[int, Any, BaseException | None], list[tuple[Any, int]] | None],
            progress: Progress) -> None:
    """Hand each task's result (or the exception of a task whose worker died) to ``done`` as it
    completes; a lost scheduler or cluster fails the run. ``done`` may return tasks submitted
    in place of the one it got, as (future, files) pairs: they are waited for too, with the
    next indices, and the replaced task's files count as done only through them.

    Every task ends here exactly once, with its result or its exception. Its result is on the
    client by then, and the task is released on the cluster at once: a worker dying later
    neither takes the result with it nor has the scheduler compute it again."""
    futures, sizes = list(futures), list(sizes)
    index = {f.key: i for i, f in enumerate(futures)}
    try:
        completed = _completed(client, futures)
        for future, result in _results(client, completed):
            i = index[future.key]
            exc = _failure(future, result)
            cancelled = exc is not None and future.status == "cancelled"
            future.release()  # asynchronous: the status is read before
            if cancelled and exc is not None:
                raise BatchRunError(_cancel_cause(client, exc))
            more = done(i, None, exc) if exc is not None else done(i, result, None)
            for extra, files in more or ():
                index[extra.key] = len(futures)
                futures.append(extra)
                sizes.append(files)
                completed.add(extra)
            if not more:
                progress.advance(sizes[i])
    except (BatchRunError, KeyboardInterrupt):
        raise
    except Exception as exc:
        raise BatchRunError(f"lost the cluster: {type(exc).__name__}: {one_line(exc)}") from None


def _task_error(path: str, exc: BaseException) -> FileError:
    """A file whose task Dask could not finish: its worker died while on it (a crash in the
    reader, memory exhausted) or the task failed outside the per-file handling."""
    name = type(exc).__name__
    if name == "KilledWorker":
        return FileError(path, name, "the worker processing this file died (crashed or was killed) "
                                     f"on every attempt: {one_line(exc, 160)}")
    return FileError.from_exception(path, exc)


def _cancel_cause(client: Any, exc: BaseException) -> str:
    """Why a task was cancelled, in one line: mostly the scheduler went away."""
    address = getattr(getattr(client, "scheduler", None), "address", None) or "?"
    if client.status != "running":
        return f"lost the scheduler at {address} (the client is {client.status})"
    text = one_line(exc, 120)
    return f"lost the cluster: a task was cancelled ({type(exc).__name__}: {text})" if text \
        else "lost the cluster: a task was cancelled"

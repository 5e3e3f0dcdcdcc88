"""The work one Dask task does for a group of files (or one shard). Never raises for a bad
file: a file's failure is its outcome, worded by ``input_error``."""

from __future__ import annotations

import contextlib
import os
import threading
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd

import _ondavex

from ._batch_features import FeatureParams, arrow_schema, features_of
from ._batch_inputs import damage, input_error, is_url
from ._batch_report import FileError, Outcome
from ._batch_shards import LabelSummary, assemble_shard, label_summary, relabel_shard, summary_of

if TYPE_CHECKING:
    from .plot import Scale
    from .scan import CScanMode


@contextlib.contextmanager
def local_files(paths: Sequence[str]) -> Iterator[list[str]]:
    """Local paths of ``paths``: files of another file system (fsspec URLs) are copied into a
    temporary folder, removed on leaving; local files are used where they are."""
    if not any(is_url(path) for path in paths):
        yield list(paths)
        return
    import tempfile

    import fsspec

    with tempfile.TemporaryDirectory(prefix="ondavex-") as folder:
        local = []
        for i, path in enumerate(paths):
            if not is_url(path):
                local.append(path)
                continue
            # Numbered: two URLs may end in the same name.
            copy = os.path.join(folder, f"{i}-{os.path.basename(path.rstrip('/')) or 'scan.h5sam'}")
            fs, remote = fsspec.core.url_to_fs(path)
            fs.get_file(remote, copy)
            local.append(copy)
        try:
            yield local
        except Exception as exc:  # name the inputs, not their local copies
            # A damaged download is worded as a damaged local file would be (the copy is the
            # file's bytes); its FileError names the URL.
            problem = damage(local[0]) if len(paths) == 1 and local[0] != paths[0] else None
            if problem and isinstance(exc, (OSError, RuntimeError)):
                raise OSError(problem) from None
            message = str(exc)
            for copy, path in zip(local, paths):
                message = message.replace(copy, path)
            if message == str(exc):
                raise
            try:
                renamed = type(exc)(message)
            except Exception:  # an exception type that takes other arguments
                raise exc from None
            raise renamed from None


def _open(path: str, lazy: bool) -> Any:
    from . import open as open_scan

    if not is_url(path):
        return open_scan(path, lazy=lazy)
    # Read whole before the local copy goes; the scan keeps the URL as its path.
    with local_files([path]) as (local,):
        scan = open_scan(local, lazy=False)
    scan.raw.path = path
    return scan


@contextlib.contextmanager
def _streamed(path: str) -> Iterator[Any]:
    """A lazily opened scan, read block by block by the batch jobs; a URL's local copy is kept
    while it is in use."""
    from . import open as open_scan

    with local_files([path]) as (local,), open_scan(local, lazy=True) as scan:
        yield scan


def _written(path: str, write: Callable[[str], Any]) -> Any:
    """Replace ``path`` through a temporary name, so that it is never seen half-written."""
    folder, name = os.path.split(path)
    root, ext = os.path.splitext(name)
    partial = os.path.join(folder, f".{root}.{os.getpid()}.tmp{ext}")
    try:
        result = write(partial)
        os.replace(partial, path)
        return result
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def apply(path: str, fn: Callable[[Any], Any], lazy: bool) -> Any:
    """``fn(scan)`` for one file, or the FileError that stopped it."""
    try:
        with _open(path, lazy) as scan:
            return fn(scan)
    except Exception as exc:
        return input_error(path, exc)


def summarize(paths: Sequence[str]) -> list[LabelSummary | FileError]:
    """The labels and size of each file, or why it cannot be read."""
    found: list[LabelSummary | FileError] = []
    for path in paths:
        try:
            with local_files([path]) as (local,):
                found.append(label_summary(local))
        except Exception as exc:
            found.append(input_error(path, exc))
    return found


def feature_parts(
    items: Sequence[tuple[str, str]], folder: str, params: FeatureParams
) -> list[tuple[Outcome, Any, LabelSummary | None]]:
    """For each ``(input, part name)``: write the file's feature rows, with its own label
    values, as one Parquet file in ``folder`` (the run's incoming folder: nothing there is
    taken before the task has returned, so no temporary name is needed); returns each outcome with the part's Parquet
    metadata and the file's labels (None for both when it failed)."""
    done: list[tuple[Outcome, Any, LabelSummary | None]] = []
    for path, name in items:
        try:
            with _streamed(path) as scan:
                frame = features_of(scan, path, params)
                summary = summary_of(scan.raw)
            metadata = _write_part(frame, os.path.join(folder, name), name)
        except Exception as exc:
            done.append((Outcome(path, error=input_error(path, exc)), None, None))
            continue
        done.append((Outcome(path, signals=len(frame), outputs=(name,)), metadata, summary))
    return done


def feature_lines(path: str, lines: tuple[int, int], params: FeatureParams) -> pd.DataFrame | FileError:
    """One row-block task of a scan too large for one task: the feature rows of ``lines``, or
    why they could not be computed."""
    try:
        with _streamed(path) as scan:
            return features_of(scan, path, params, lines)
    except Exception as exc:
        return input_error(path, exc)


def write_part(frame: pd.DataFrame, folder: str, name: str) -> Any:
    """The Parquet part ``name`` of ``frame`` in ``folder``; returns its metadata."""
    return _write_part(frame, os.path.join(folder, name), name)


def relabel_parts(items: Sequence[tuple[str, dict[int, tuple[int, str]]]], folder: str) -> list[Any]:
    """Rewrite the label columns of Parquet parts: ``{value: (merged value, name)}`` per part.
    Returns each part's new Parquet metadata."""
    import pyarrow.parquet as pq

    done = []
    for name, mapping in items:
        frame = pq.read_table(os.path.join(folder, name)).to_pandas()
        labels = frame["label"].to_numpy()
        table = np.arange(-128, 128, dtype=np.int8)
        for value, (merged, _) in mapping.items():
            table[value + 128] = merged
        spelled = frame["label_name"].to_numpy(dtype=object)
        for value, (_, label_name) in mapping.items():
            spelled[labels == value] = label_name
        frame["label"] = table[labels.astype(np.int16) + 128]
        frame["label_name"] = pd.array(spelled, dtype="string")
        # The part is in the run already: replace it whole or not at all.
        done.append(_written(os.path.join(folder, name), lambda partial: _write_part(frame, partial, name)))
    return done


def _write_part(frame: pd.DataFrame, path: str, name: str) -> Any:
    """One Parquet file written by pyarrow; returns its metadata, naming it ``name`` in the dataset."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.Table.from_pandas(frame, schema=arrow_schema(), preserve_index=False)
    collected: list[Any] = []
    pq.write_table(table, path, metadata_collector=collected)
    metadata = collected[0]
    metadata.set_file_path(name)
    return metadata


def cscan_files(
    items: Sequence[tuple[str, str]],
    folder: str,
    mode: str,
    window: tuple[float, float] | None,
    gate: tuple[float, int] | tuple[float, int, int] | None,
    options: dict[str, Any],
    scale: str = "counts",
) -> list[Outcome]:
    """For each ``(input, name)``: ``name.npy`` (the C-scan values) and ``name.png`` (its picture),
    written straight into ``folder``, the run's incoming folder."""
    done = []
    for path, name in items:
        try:
            with _streamed(path) as scan:
                image = cscan_lines_of(scan, (0, scan.raw.shape[0]), mode, window, gate, options)
                signals = len(scan.raw)
                resolution = scan.resolution
            outputs = write_cscan(image, path, name, folder, resolution, mode, window, gate, options, scale)
        except Exception as exc:
            done.append(Outcome(path, error=input_error(path, exc)))
            continue
        done.append(Outcome(path, signals=signals, outputs=outputs))
    return done


def write_cscan(image: np.ndarray, path: str, name: str, folder: str, resolution: float, mode: str,
                window: tuple[float, float] | None, gate: tuple[float, int] | tuple[float, int, int] | None,
                options: dict[str, Any], scale: str) -> tuple[str, str]:
    """``name.npy`` and ``name.png`` of the C-scan ``image`` of ``path``, in ``folder``."""
    npy, png = name + ".npy", name + ".png"
    figure = cscan_figure(image, os.path.basename(path), resolution, mode, window, gate, options, scale,
                          figure=_reused_figure())
    figure.savefig(os.path.join(folder, png), format="png")
    _save_npy(os.path.join(folder, npy), image)
    return npy, png


def cscan_lines_of(scan: Any, lines: tuple[int, int], mode: str, window: tuple[float, float] | None,
                   gate: tuple[float, int] | tuple[float, int, int] | None, options: dict[str, Any]) -> np.ndarray:
    """The C-scan of ``lines`` of a lazy scan, shape (lines, columns), in bounded memory:
    :meth:`Scan.cscan` of the scan, or of its lazy crop to ``lines``, which the block driver
    streams block by block of lines (a gate aligns every A-scan on its own)."""
    nlines = scan.raw.shape[0]
    part = scan if lines == (0, nlines) or nlines == 0 else scan.crop(lines=lines)
    image: np.ndarray = part.cscan(mode, window, gate=gate, **options)
    return image


def cscan_lines(path: str, lines: tuple[int, int], mode: str, window: tuple[float, float] | None,
                gate: tuple[float, int] | tuple[float, int, int] | None,
                options: dict[str, Any]) -> tuple[np.ndarray, int] | FileError:
    """One row-block task of a scan too large for one task: the C-scan of ``lines`` and its
    A-scans, or why it failed."""
    try:
        with _streamed(path) as scan:
            return cscan_lines_of(scan, lines, mode, window, gate, options), (lines[1] - lines[0]) * scan.raw.shape[1]
    except Exception as exc:
        return input_error(path, exc)


_figures = threading.local()


def _reused_figure() -> Any:
    """This thread's figure for the C-scan pictures: cleared and drawn again for each file,
    a fifth cheaper than a new one (axes, ticks and fonts set up once)."""
    figure = getattr(_figures, "figure", None)
    if figure is None:
        figure = _figures.figure = _new_figure()
    return figure


def _new_figure() -> Any:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from .cli import FIGURE_INCHES

    # A bare Figure on an Agg canvas needs no GUI backend and leaves pyplot's state alone.
    figure = Figure(figsize=FIGURE_INCHES, dpi=100.0)
    FigureCanvasAgg(figure)
    return figure


def cscan_figure(image: np.ndarray, name: str, resolution: float, mode: str, window: tuple[float, float] | None,
                 gate: tuple[float, int] | tuple[float, int, int] | None, options: dict[str, Any],
                 scale: str = "counts", figure: Any = None) -> Any:
    """The figure ``ondavex cscan`` draws of the C-scan ``image`` of the file ``name``: a new
    one, or ``figure`` cleared and drawn again."""
    from . import plot

    if figure is None:
        figure = _new_figure()
    else:
        figure.clear()
    plot.cscan(image, figure.add_subplot(), mode=cast("CScanMode", mode), window=window, gate=gate,
               resolution=resolution, title=f"{name}: C-scan ({mode})", scale=cast("Scale", scale), **options)
    return figure


def _save_npy(path: str, image: np.ndarray) -> None:
    with open(path, "wb") as f:
        np.save(f, image)


def convert_shard(
    files: Sequence[str], out: str, kept: dict[str, tuple[str, int]], names: Sequence[str], pad_value: float,
    unsupervised: bool,
) -> tuple[int, int] | FileError:
    """Convert ``files`` into the shard ``out`` with the merged label ``names``.

    ``kept`` names the files whose rows a previous shard holds already, as ``{file: (shard,
    cube index)}``: those rows are copied from there, and only the other files converted.
    Returns the shard's (rows, width). ``out`` is in the run's incoming folder.
    """
    fresh = [path for path in files if path not in kept]
    converted = f"{out}.converted.h5samd" if kept and fresh else out
    try:
        if fresh:
            convert = getattr(_ondavex.io, "convert_h5sam_to_h5samd", None)
            if convert is None:
                raise NotImplementedError("this build of _ondavex has no streaming converter")
            with local_files(fresh) as local:
                convert(local, converted, pad_value, unsupervised)
        if kept:
            pieces = [kept[path] if path in kept else (converted, fresh.index(path)) for path in files]
            assemble_shard(out, pieces, names, pad_value, unsupervised)
        else:
            relabel_shard(out, names)
        return _matrix_shape(out)
    except Exception as exc:
        return FileError.from_exception(out, exc)
    finally:
        if converted != out and os.path.exists(converted):
            os.remove(converted)


def _matrix_shape(path: str) -> tuple[int, int]:
    import h5py

    with h5py.File(path, "r") as f:
        matrix: Any = f["X"]
        rows, width = matrix.shape
    return int(rows), int(width)

"""Reading parts of a lazy scan's file and working on it block by block.

A lazy scan keeps one native region reader for its file. Parts are rows of
the line-major A-scan order: a rectangle of lines a:b by columns c:d is
b - a runs of d - c rows (one run when it spans whole lines).

A lazy derived scan (a crop, window, gate, downsample, gain, flip or
rotation of a lazy scan) is a :class:`View`: a rectangle of the file's grid,
how it is turned or mirrored, and a list of operations that each work on
every A-scan on its own, so blocks of lines read, transformed and passed on
give the rows of the whole result. A block of lines of a quarter-turned
view is a strip of columns of the file: every block reads the chunks of
all the file's lines that the strip touches. Only a gate's decision to
move a start that every A-scan shares into the time origin looks at all
rows; a pass assumes there is none and, when one shows, runs once more
knowing it.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any, Protocol, Union

import numpy as np
import numpy.typing as npt

from _ondavex import SAMHeader, SAMLabels, SAMScan

from . import _gating, _sections
from ._backend import H5samWriter, RegionReader, h5sam_writer, private, region_reader
from ._origin import shift_origin
from ._progress import Progress as Progress  # re-exported: the long calls name it
from ._progress import Reporter as _Reporter

# Signal bytes read per block of a streaming reduction: large enough that
# every core decodes at full speed, small enough that memory stays bounded.
# Below glibc's largest mmap threshold (32 MiB), so that malloc keeps a
# freed block for the next one: faulting in fresh zeroed pages for every
# block took a fifth of a stream's CPU time.
BLOCK_BYTES = 16 << 20

class Grid(Protocol):
    """What the streaming operations read of a lazy scan besides its file:
    a backend scan, or the :class:`Source` a derived scan keeps."""

    @property
    def path(self) -> str: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def scanlen(self) -> int: ...
    @property
    def header(self) -> SAMHeader: ...
    @property
    def labels(self) -> npt.NDArray[np.int8]: ...
    @property
    def label_names(self) -> list[str]: ...
    @property
    def starts(self) -> npt.NDArray[np.int32] | None: ...


@dataclass(frozen=True)
class Source:
    """What a lazy derived scan keeps of the lazy scan it came from, taken
    when derived: later edits of that scan (labels, header, in-place
    operations) leave it as it was, as they leave a copy."""

    path: str
    shape: tuple[int, int]
    scanlen: int
    header: SAMHeader
    labels: npt.NDArray[np.int8]
    label_names: list[str]
    starts: npt.NDArray[np.int32] | None


HEADER_FIELDS = ("scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated",
                 "quality", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor")


def source_state(source: Source) -> tuple[Any, ...]:
    """A source as plain values, for pickling (a backend header does not pickle)."""
    header = source.header
    fields = {name: getattr(header, name) for name in HEADER_FIELDS}
    return (source.path, source.shape, source.scanlen, fields, header.extra, source.labels,
            source.label_names, source.starts)


def source_from_state(state: tuple[Any, ...]) -> Source:
    path, shape, scanlen, fields, extra, labels, label_names, starts = state
    return Source(path, shape, scanlen, SAMHeader(**fields, extra=extra), labels, label_names, starts)


def source_of(raw: SAMScan) -> Source:
    starts = raw.starts
    nlines, ncols = raw.shape
    return Source(raw.path, (nlines, ncols), raw.scanlen, raw.header.copy(), np.array(raw.labels),
                  list(raw.label_names), None if starts is None else np.array(starts))


def reader_of(raw: Grid) -> RegionReader:
    """A region reader of the file of a lazy, unloaded scan."""
    return region_reader(raw.path)


def rectangle_runs(lines: tuple[int, int], cols: tuple[int, int], ncols: int) -> tuple[list[int], list[int]]:
    """Row runs (starts, stops) of a rectangle of the line-major grid."""
    (l0, l1), (c0, c1) = lines, cols
    if c0 == 0 and c1 == ncols:
        return [l0 * ncols], [l1 * ncols]
    starts = [line * ncols + c0 for line in range(l0, l1)]
    return starts, [s + (c1 - c0) for s in starts]


def read_rows(reader: RegionReader, starts: list[int], stops: list[int], samples: tuple[int, int],
              progress: Callable[[int, int], Any] | None = None) -> npt.NDArray[np.int8]:
    return reader.read(starts, stops, samples[0], samples[1], progress)


def grid_part(raw: Grid, lines: tuple[int, int], cols: tuple[int, int], values: Any) -> np.ndarray:
    """A rectangle of per-A-scan values of a scan's grid, flat."""
    nlines, ncols = raw.shape
    grid = np.asarray(values).reshape(nlines, ncols)
    return np.ascontiguousarray(grid[lines[0]:lines[1], cols[0]:cols[1]].ravel())


@dataclass(frozen=True)
class Block:
    """Rows of a view on their way: int8 (A-scans, samples), possibly a
    view of another array, with the header of those rows and their starts."""

    data: np.ndarray
    header: SAMHeader
    starts: np.ndarray | None

    @property
    def scanlen(self) -> int:
        return int(self.data.shape[1])

    def scan(self) -> SAMScan:
        """The rows as a backend scan (a copy), for its kernels."""
        return SAMScan.from_data(np.ascontiguousarray(self.data), self.header, self.starts)


def read_block(raw: Grid, reader: RegionReader, lines: tuple[int, int], cols: tuple[int, int],
               samples: tuple[int, int]) -> Block:
    """A rectangle and sample range of a lazy scan's file, with the header
    (sizes changed, time origin not) and starts of those rows."""
    starts, stops = rectangle_runs(lines, cols, raw.shape[1])
    data = read_rows(reader, starts, stops, samples)
    header = raw.header.copy()
    header.nlines, header.scanspline, header.scanlen = lines[1] - lines[0], cols[1] - cols[0], samples[1] - samples[0]
    return Block(data, header, None if raw.starts is None else grid_part(raw, lines, cols, raw.starts))


def row_blocks(n_rows: int, row_bytes: int, align: int = 1) -> list[tuple[int, int]]:
    """Blocks of whole multiples of `align` rows of at most BLOCK_BYTES."""
    per = max(1, BLOCK_BYTES // max(1, row_bytes * align)) * align
    return [(r, min(r + per, n_rows)) for r in range(0, n_rows, per)]


# ---- lazy derived scans ----

@dataclass(frozen=True)
class Window:
    """Samples [begin, end) of every A-scan; the origin moves to `begin`."""

    begin: int
    end: int


@dataclass(frozen=True)
class Gate:
    """The threshold gate; `fold` is the start that every A-scan turned out
    to share (moved into the origin), once a pass has shown it."""

    level: float
    length: int
    pre: int
    fold: int | None = None
    resolved: bool = False


@dataclass(frozen=True)
class Downsample:
    factor: int
    mode: str


@dataclass(frozen=True)
class Gain:
    """Every sample scaled by the float32 factor of its index, rounded and
    saturated (a tuple, so the view stays hashable and comparable)."""

    factor: tuple[float, ...]


Operation = Union[Window, Gate, Downsample, Gain]


@dataclass(frozen=True)
class View:
    """Lines and columns of a file's grid; that rectangle transposed when
    `swap`, then its lines and columns reversed when `flip_lines` and
    `flip_cols`; then operations in order (they work on every A-scan on
    its own, so they commute with the grid's turns)."""

    lines: tuple[int, int]
    cols: tuple[int, int]
    ops: tuple[Operation, ...] = ()
    swap: bool = False
    flip_lines: bool = False
    flip_cols: bool = False

    @property
    def grid(self) -> tuple[int, int]:
        grid = self.lines[1] - self.lines[0], self.cols[1] - self.cols[0]
        return (grid[1], grid[0]) if self.swap else grid

    @property
    def turned(self) -> bool:
        return self.swap or self.flip_lines or self.flip_cols

    def flipped(self, axis: str) -> View:
        """Mirrored: "x" reverses the columns, "y" the lines."""
        if axis == "x":
            return replace(self, flip_cols=not self.flip_cols)
        return replace(self, flip_lines=not self.flip_lines)

    def rotated(self, quarters: int) -> View:
        """Turned clockwise by quarter turns, as np.rot90(grid, -quarters):
        each is a transpose, then the columns reversed."""
        view = self
        for _ in range(quarters % 4):
            view = replace(view, swap=not view.swap, flip_lines=view.flip_cols, flip_cols=not view.flip_lines)
        return view

    def rectangle(self, lines: tuple[int, int], cols: tuple[int, int]) -> tuple[tuple[int, int], tuple[int, int]]:
        """The lines and columns of the file that a rectangle of the view's
        grid holds."""
        nlines, ncols = self.grid
        (a, b), (c, d) = lines, cols
        if self.flip_lines:
            a, b = nlines - b, nlines - a
        if self.flip_cols:
            c, d = ncols - d, ncols - c
        if self.swap:
            (a, b), (c, d) = (c, d), (a, b)
        return (self.lines[0] + a, self.lines[0] + b), (self.cols[0] + c, self.cols[0] + d)

    def orient(self, part: np.ndarray) -> np.ndarray:
        """Values of a rectangle of the file's grid, (lines, cols, ...), as
        the view's grid sees them (a view of `part`)."""
        if self.swap:
            part = part.swapaxes(0, 1)
        if self.flip_lines:
            part = part[::-1]
        if self.flip_cols:
            part = part[:, ::-1]
        return part

    @property
    def resolved(self) -> bool:
        return all(op.resolved for op in self.ops if isinstance(op, Gate))

    def then(self, op: Operation) -> View:
        return replace(self, ops=self.ops + (op,))

    def crop(self, lines: tuple[int, int], cols: tuple[int, int]) -> View:
        """Rows commute with every operation once the gates are resolved."""
        assert self.resolved
        rows, columns = self.rectangle(lines, cols)
        return replace(self, lines=rows, cols=columns)


def whole(raw: Grid) -> View:
    nlines, ncols = raw.shape
    return View((0, nlines), (0, ncols))


def _leading_windows(view: View) -> tuple[list[Window], tuple[Operation, ...]]:
    """The windows before any other operation (read from the file as one
    range of samples), and the operations after them."""
    count = 0
    while count < len(view.ops) and isinstance(view.ops[count], Window):
        count += 1
    return [op for op in view.ops[:count] if isinstance(op, Window)], view.ops[count:]


def _read_range(windows: list[Window], scanlen: int) -> tuple[int, int]:
    begin, end = 0, scanlen
    for window in windows:
        begin, end = begin + window.begin, begin + window.end
    return begin, end


def _window_header(header: SAMHeader, window: Window) -> SAMHeader:
    header = header.copy()
    header.scanlen = window.end - window.begin
    shift_origin(header, window.begin)
    return header


def _apply(block: Block, op: Operation) -> Block:
    if isinstance(op, Window):
        return Block(block.data[:, op.begin:op.end], _window_header(block.header, op), None)
    if isinstance(op, Downsample):
        rows = block.scan()
        private(rows)._downsample(op.factor, op.mode)  # in place: the copy above is ours
        return Block(rows.data, rows.header, rows.starts)
    if isinstance(op, Gain):
        data = np.empty(block.data.shape, np.int8)
        _sections.scale_rows(block.data, np.asarray(op.factor, np.float32), data)
        return Block(data, block.header, block.starts)
    crossings = _gating.first_crossings(block.data, op.level)
    data, starts = _gating.gate_rows(block.data, block.starts, crossings, op.length, op.pre)
    header = block.header.copy()
    header.scanlen = op.length
    if op.fold is None:
        return Block(data, header, starts)
    shift_origin(header, op.fold)
    return Block(data, header, None)


def _block(raw: Grid, reader: RegionReader | None, view: View, lines: tuple[int, int],
           window: tuple[int, int] | None = None, seen: dict[int, _Starts] | None = None) -> tuple[Block, int]:
    """Lines [lines) of the view, its operations applied, and the view sample
    its first column holds. With `window` (samples of the view) and only
    windows in the view, only those samples are read. `seen` notes the
    starts after the gates it names."""
    leading, rest = _leading_windows(view)
    begin, end = _read_range(leading, raw.scanlen)
    first = 0
    if window is not None and not rest:
        begin, end, first = begin + window[0], begin + window[1], window[0]
    if reader is None:  # the view's header only: one row of zeros
        header = raw.header.copy()
        header.nlines, header.scanspline, header.scanlen = 1, 1, end - begin
        starts = None if raw.starts is None else np.zeros(1, np.int32)
        block = Block(np.zeros((1, end - begin), np.int8), header, starts)
    else:
        rows, cols = view.rectangle(lines, (0, view.grid[1]))
        block = read_block(raw, reader, rows, cols, (begin, end))
        if view.turned:
            block = _turned(block, view, (rows[1] - rows[0], cols[1] - cols[0]))
    if leading:
        header = block.header
        for window_op in leading:
            header = _window_header(header, window_op)
        header.scanlen = end - begin
        block = Block(block.data, header, None)
    for index, op in enumerate(rest, start=len(leading)):
        block = _apply(block, op)
        if seen is not None and index in seen:
            seen[index].see(block.starts)
    return block, first


def _turned(block: Block, view: View, grid: tuple[int, int]) -> Block:
    """A block read as a rectangle of the file's grid, in the view's order."""
    data = view.orient(block.data.reshape(grid[0], grid[1], block.scanlen))
    header = block.header.copy()
    header.nlines, header.scanspline = data.shape[0], data.shape[1]
    starts = None if block.starts is None else np.ascontiguousarray(view.orient(block.starts.reshape(grid)).ravel())
    return Block(np.ascontiguousarray(data).reshape(-1, block.scanlen), header, starts)


def view_header(raw: Grid, view: View) -> SAMHeader:
    """The header of the view's result, read from nothing (a gate not yet
    resolved counts as keeping its starts)."""
    block, _ = _block(raw, None, view, (0, 1))
    header = block.header.copy()
    header.nlines, header.scanspline = view.grid
    return header


def axis_scan(raw: Grid, view: View) -> SAMScan:
    """One zero A-scan with the time axis of the view's result."""
    header = view_header(raw, view)
    header.nlines = header.scanspline = 1
    return SAMScan.from_data(np.zeros((1, header.scanlen), np.int8), header)


def view_part(raw: Grid, view: View, values: np.ndarray) -> np.ndarray:
    """The view's rectangle of per-A-scan values of the file's grid, in
    the view's order."""
    part = grid_part(raw, view.lines, view.cols, values)
    if not view.turned:
        return part
    grid = view.lines[1] - view.lines[0], view.cols[1] - view.cols[0]
    return np.ascontiguousarray(view.orient(part.reshape(grid)).ravel())


def view_labels(raw: Grid, view: View) -> SAMLabels:
    return SAMLabels(view_part(raw, view, raw.labels), list(raw.label_names))


def values_view(view: View) -> View:
    """The view with its gates taken as resolved, keeping their starts: the
    samples do not depend on a gate's origin, only the time axis does."""
    ops = tuple(replace(op, resolved=True) if isinstance(op, Gate) and not op.resolved else op
                for op in view.ops)
    return replace(view, ops=ops)


def samples_of(raw: Grid, reader: RegionReader, view: View, lines: tuple[int, int],
               cols: tuple[int, int], samples: tuple[int, int] | None = None) -> np.ndarray:
    """The (A-scans, samples) signals of a rectangle of the view, and of
    `samples` (of the view's samples) when given. The values do not depend
    on a gate's origin, so no gate needs resolving."""
    part = values_view(view).crop(lines, cols)
    if samples is not None:
        part = part.then(Window(*samples))
    nlines, ncols = part.grid
    out = np.empty((nlines * ncols, view_header(raw, part).scanlen), np.int8)
    filled: np.ndarray = run(raw, reader, part, lambda _: _Fill(out, ncols), None, "read")[0]
    return filled


class _Fill:
    """The samples of the view's blocks written into one array as they come."""

    def __init__(self, out: np.ndarray, ncols: int) -> None:
        self.out, self.ncols = out, ncols

    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        self.out[lines[0] * self.ncols:lines[1] * self.ncols] = block.data

    def finish(self) -> np.ndarray:
        return self.out

    def abandon(self) -> None:
        pass


def image(block: Block, mode: str, begin: int, end: int) -> np.ndarray:
    """The backend's C-scan image of samples [begin, end) of a block."""
    header = block.header.copy()
    header.scanlen = end - begin
    return Block(block.data[:, begin:end], header, None).scan().image(mode)


class _Starts:
    """Whether every A-scan of a gate's output has the same start."""

    def __init__(self) -> None:
        self.first: int | None = None
        self.common = True

    def see(self, starts: np.ndarray | None) -> None:
        if starts is None or not starts.size:
            return
        if self.first is None:
            self.first = int(starts[0])
        self.common = self.common and bool((starts == self.first).all())


def run(raw: Grid, reader: RegionReader, view: View, start: Callable[[View], Any], progress: Progress,
        what: str) -> tuple[Any, View]:
    """Passes every block of the view to a consumer, start(view), by
    consumer.take(block, first, lines) (reading only the view samples
    consumer.window when it is not None); returns consumer.finish() and the
    view with its gates resolved. When a gate turns out to give every
    A-scan the same start, the consumer is abandoned (consumer.abandon())
    and the view runs again with that start in the origin."""
    while True:
        consumer = start(view)
        try:
            seen = _pass(raw, reader, view, consumer, progress, what)
        except BaseException:
            consumer.abandon()
            raise
        ops, again = list(view.ops), False
        for index, starts in seen.items():
            op = ops[index]
            assert isinstance(op, Gate)
            fold = starts.first if starts.common and starts.first is not None and starts.first >= 0 else None
            if starts.common and starts.first == -1:
                none = np.broadcast_to(np.int32(-1), (view.grid[0] * view.grid[1],))
                _gating.warn_if_nothing_crossed(none, op.level, stacklevel=4)
            ops[index] = replace(op, fold=fold, resolved=True)
            again = again or fold is not None
        resolved = replace(view, ops=tuple(ops))
        if not again:
            return consumer.finish(), resolved
        consumer.abandon()
        view = resolved


def _pass(raw: Grid, reader: RegionReader, view: View, consumer: Any, progress: Progress,
          what: str) -> dict[int, _Starts]:
    nlines, ncols = view.grid
    window: tuple[int, int] | None = getattr(consumer, "window", None)
    leading, rest = _leading_windows(view)
    begin, end = _read_range(leading, raw.scanlen)
    if window is not None and not rest:
        begin, end = begin + window[0], begin + window[1]
    seen = {i: _Starts() for i, op in enumerate(view.ops) if isinstance(op, Gate) and not op.resolved}
    reporter = _Reporter(progress, what, nlines * ncols)
    try:
        for l0, l1 in row_blocks(nlines, ncols * (end - begin)):
            block, first = _block(raw, reader, view, (l0, l1), window, seen)
            consumer.take(block, first, (l0, l1))
            del block  # before the next block is read: one block at a time
            reporter.advance(l1 * ncols)
    finally:
        reporter.close()
    return seen


def resolve(raw: Grid, reader: RegionReader, view: View) -> View:
    """The view with every gate resolved: one pass that keeps nothing."""
    if view.resolved:
        return view
    return run(raw, reader, view, lambda _: _Discard(), None, "gate")[1]


class _CollectStarts:
    """Each A-scan's start after the view's operations (None when they
    share the time axis): what a gate decided, without its samples."""

    def __init__(self, view: View) -> None:
        self.ncols = view.grid[1]
        self.out: np.ndarray | None = np.empty(view.grid[0] * view.grid[1], np.int32)

    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        if block.starts is None:
            self.out = None
        elif self.out is not None:
            self.out[lines[0] * self.ncols:lines[1] * self.ncols] = block.starts

    def finish(self) -> np.ndarray | None:
        return self.out

    def abandon(self) -> None:
        pass


def view_starts(raw: Grid, reader: RegionReader, view: View) -> tuple[np.ndarray | None, View]:
    """The starts of a view's A-scans (None: one time axis) and the view
    with its gates resolved, in one pass that keeps no samples."""
    starts, resolved = run(raw, reader, view, _CollectStarts, None, "gate")
    return starts, resolved


class _Discard:
    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        pass

    def finish(self) -> None:
        return None

    def abandon(self) -> None:
        pass


class _Collect:
    """The whole view in memory: data, starts and header of its blocks."""

    def __init__(self, raw: Grid, view: View) -> None:
        self.raw, self.view = raw, view
        self.data: np.ndarray | None = None
        self.starts: np.ndarray | None = None
        self.header: SAMHeader | None = None

    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        ncols = self.view.grid[1]
        rows = (lines[0] * ncols, lines[1] * ncols)
        data = self.data
        if data is None:
            data = self.data = np.empty((self.view.grid[0] * ncols, block.scanlen), np.int8)
        data[rows[0]:rows[1]] = block.data
        if block.starts is not None:
            if self.starts is None:
                self.starts = np.empty(data.shape[0], np.int32)
            self.starts[rows[0]:rows[1]] = block.starts
        self.header = block.header

    def finish(self) -> SAMScan:
        if self.data is None or self.header is None:  # no lines
            self.header = view_header(self.raw, self.view)
            self.data = np.empty((0, self.header.scanlen), np.int8)
        header = self.header.copy()
        header.nlines, header.scanspline = self.view.grid
        result = SAMScan.from_data(self.data, header, self.starts, view_labels(self.raw, self.view))
        result.path = self.raw.path
        return result

    def abandon(self) -> None:
        self.data = self.starts = None


def materialise(raw: Grid, reader: RegionReader, view: View, progress: Progress = None) -> SAMScan:
    """The view's scan in memory."""
    scan: SAMScan = run(raw, reader, view, lambda v: _Collect(raw, v), progress, "load")[0]
    return scan


class _Save:
    """The view written to a file as its blocks come."""

    def __init__(self, raw: Grid, view: View, path: str) -> None:
        self.raw, self.view, self.path = raw, view, path
        self.writer: H5samWriter | None = None
        self.starts: np.ndarray | None = None

    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        if self.writer is None:
            self.writer = _open_writer(self.path, block.header, self.view.grid)
        self.starts = _write(self.writer, block.data, block.starts, lines, self.starts)

    def finish(self) -> None:
        if self.writer is None:  # no lines
            self.writer = _open_writer(self.path, view_header(self.raw, self.view), self.view.grid)
        self.writer.finish(view_labels(self.raw, self.view), self.starts)

    def abandon(self) -> None:
        if self.writer is not None:
            self.writer.abort()


def _open_writer(path: str, header: SAMHeader, grid: tuple[int, int]) -> H5samWriter:
    header = header.copy()
    header.nlines, header.scanspline = grid
    return h5sam_writer(path, header)


def _write(writer: H5samWriter, rows: np.ndarray, starts: np.ndarray | None, lines: tuple[int, int],
           kept: np.ndarray | None) -> np.ndarray | None:
    """Writes the rows of lines [lines); returns the starts kept so far."""
    nlines, ncols, _ = writer.shape
    writer.write_lines(rows.reshape(lines[1] - lines[0], ncols, rows.shape[1]))
    if starts is None:
        return kept
    if kept is None:
        kept = np.empty(nlines * ncols, np.int32)
    kept[lines[0] * ncols:lines[1] * ncols] = starts
    return kept


def save(raw: Grid, reader: RegionReader, view: View, path: str, progress: Progress = None) -> View:
    """Streams the view into a .h5sam file; returns the view resolved."""
    return run(raw, reader, view, lambda v: _Save(raw, v, path), progress, "save")[1]


def save_memory(raw: SAMScan, path: str, progress: Progress = None) -> None:
    """Writes a scan in memory to a .h5sam file, block by block of lines."""
    nlines, ncols = raw.shape
    writer = _open_writer(path, raw.header, (nlines, ncols))
    reporter = _Reporter(progress, "save", nlines * ncols)
    try:
        data = raw.data
        for l0, l1 in row_blocks(nlines, ncols * raw.scanlen):
            writer.write_lines(data[l0 * ncols:l1 * ncols].reshape(l1 - l0, ncols, raw.scanlen))
            reporter.advance(l1 * ncols)
        writer.finish(raw.samlabels, raw.starts)
    except BaseException:
        writer.abort()
        raise
    finally:
        reporter.close()


class _Reduce:
    """values(block, first) of every block, stacked along the first axis
    (the same number of rows for every line) into one array allocated once;
    `window` is the samples of the view the values need (None: all)."""

    def __init__(self, view: View, window: tuple[int, int] | None,
                 values: Callable[[Block, int], np.ndarray]) -> None:
        self.nlines = view.grid[0]
        self.window, self.values = window, values
        self.out: np.ndarray | None = None

    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        part = self.values(block, first)
        per_line = part.shape[0] // (lines[1] - lines[0])
        if self.out is None:
            self.out = np.empty((self.nlines * per_line,) + part.shape[1:], part.dtype)
        self.out[lines[0] * per_line:lines[1] * per_line] = part

    def finish(self) -> np.ndarray:
        assert self.out is not None
        return self.out

    def abandon(self) -> None:
        self.out = None


class _Sum(_Reduce):
    """The sum of values(block, first) over every block, in float64."""

    def take(self, block: Block, first: int, lines: tuple[int, int]) -> None:
        part = np.asarray(self.values(block, first), np.float64)
        self.out = part if self.out is None else self.out + part

    def finish(self) -> np.ndarray:
        assert self.out is not None
        return self.out


Plan = Callable[[View], tuple["tuple[int, int] | None", Callable[[Block, int], np.ndarray]]]


def reduce_view(raw: Grid, reader: RegionReader, view: View, plan: Plan, progress: Progress,
                what: str) -> np.ndarray:
    """Values of every block of the view: plan(view) gives the samples of the
    view the values need (None: all) and the values of a block whose first
    column holds a given view sample; planned again, on the exact time axis,
    when a gate's pass moves a common start into the origin."""
    result: np.ndarray = run(raw, reader, view, lambda v: _Reduce(v, *plan(v)), progress, what)[0]
    return result


def reduce_resolved(raw: Grid, reader: RegionReader, view: View, plan: Plan, progress: Progress,
                    what: str) -> tuple[np.ndarray, View]:
    """As :func:`reduce_view`, and the view with its gates resolved."""
    result: np.ndarray
    result, resolved = run(raw, reader, view, lambda v: _Reduce(v, *plan(v)), progress, what)
    return result, resolved


def sum_view(raw: Grid, reader: RegionReader, view: View, plan: Plan, progress: Progress,
             what: str) -> np.ndarray:
    """As :func:`reduce_view`, but the blocks' values are summed: memory is
    one block's values, whatever the number of blocks."""
    result: np.ndarray = run(raw, reader, view, lambda v: _Sum(v, *plan(v)), progress, what)[0]
    return result

"""Reading parts of a lazy scan's file and reducing it block by block.

A lazy scan keeps one native region reader for its file. Parts are rows of
the line-major A-scan order: a rectangle of lines a:b by columns c:d is
b - a runs of d - c rows (one run when it spans whole lines).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

from _ondavex import SAMHeader, SAMLabels, SAMScan

from ._backend import RegionReader, region_reader
from ._origin import shift_origin

if TYPE_CHECKING:
    from .scan import Scan

Progress = Union[bool, Callable[[int, int], Any], None]

# Signal bytes read per block of a streaming reduction: large enough that
# every core decodes at full speed, small enough that memory stays bounded.
BLOCK_BYTES = 32 << 20

_HEADER_FIELDS = ("scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution",
                  "interpolated", "quality", "mode", "transducer_in", "transducer_through",
                  "cellid", "downsample_factor")


def reader_of(raw: SAMScan) -> RegionReader:
    """A region reader of the file of a lazy, unloaded scan."""
    return region_reader(raw.path)


def rectangle_runs(lines: tuple[int, int], cols: tuple[int, int], ncols: int) -> tuple[list[int], list[int]]:
    """Row runs (starts, stops) of a rectangle of the line-major grid."""
    (l0, l1), (c0, c1) = lines, cols
    if c0 == 0 and c1 == ncols:
        return [l0 * ncols], [l1 * ncols]
    starts = [line * ncols + c0 for line in range(l0, l1)]
    return starts, [s + (c1 - c0) for s in starts]


# Every long call reports through the one progress helper.
from ._progress import Reporter as _Reporter  # noqa: E402


def read_rows(reader: RegionReader, starts: list[int], stops: list[int], samples: tuple[int, int],
              progress: Callable[[int, int], Any] | None = None) -> npt.NDArray[np.int8]:
    return reader.read(starts, stops, samples[0], samples[1], progress)


def region_scan(scan: Scan, reader: RegionReader, lines: tuple[int, int], cols: tuple[int, int],
                samples: tuple[int, int], windowed: bool) -> SAMScan:
    """An in-memory backend scan of a rectangle and sample range of a lazy
    scan, with the header, labels and starts a crop and window would give."""
    raw = scan.raw
    nlines, ncols = raw.shape
    starts, stops = rectangle_runs(lines, cols, ncols)
    data = read_rows(reader, starts, stops, samples)
    header = raw.header
    fields = {name: getattr(header, name) for name in _HEADER_FIELDS}
    fields["nlines"] = lines[1] - lines[0]
    fields["scanspline"] = cols[1] - cols[0]
    fields["scanlen"] = samples[1] - samples[0]

    def part(values: Any) -> np.ndarray:
        return np.ascontiguousarray(
            np.asarray(values).reshape(nlines, ncols)[lines[0]:lines[1], cols[0]:cols[1]].ravel())

    labels = SAMLabels(part(raw.labels), list(raw.label_names))
    first_starts = raw.starts
    kept_starts = None if windowed or first_starts is None else part(first_starts)
    result = SAMScan.from_data(data, SAMHeader(**fields, extra=header.extra), kept_starts, labels)
    if windowed:
        shift_origin(result.header, samples[0])
    return result


def row_blocks(n_rows: int, row_bytes: int, align: int = 1) -> list[tuple[int, int]]:
    """Blocks of whole multiples of `align` rows of at most BLOCK_BYTES."""
    per = max(1, BLOCK_BYTES // max(1, row_bytes * align)) * align
    return [(r, min(r + per, n_rows)) for r in range(0, n_rows, per)]


def _stream(scan: Scan, reader: RegionReader, samples: tuple[int, int], progress: Progress, what: str,
            reduce: Callable[[SAMScan], np.ndarray]) -> np.ndarray:
    """reduce(block) of every block of whole lines of a lazy scan, stacked
    along the first axis (the same number of rows for every line) into one
    array allocated once."""
    nlines, ncols = scan.raw.shape
    reporter = _Reporter(progress, what, nlines * ncols)
    out: np.ndarray | None = None
    try:
        for l0, l1 in row_blocks(nlines, ncols * (samples[1] - samples[0])):
            part = reduce(region_scan(scan, reader, (l0, l1), (0, ncols), samples, windowed=False))
            per_line = part.shape[0] // (l1 - l0)
            if out is None:
                out = np.empty((nlines * per_line,) + part.shape[1:], part.dtype)
            out[l0 * per_line:l1 * per_line] = part
            reporter.advance(l1 * ncols)
    finally:
        reporter.close()
    return reduce(scan.raw) if out is None else out  # no lines: nothing to stream


def stream_cscan(scan: Scan, reader: RegionReader, samples: tuple[int, int], progress: Progress,
                 values: Callable[[SAMScan], np.ndarray]) -> npt.NDArray[Any]:
    """The flat C-scan of a lazy scan: `values` of every block of whole lines
    holding the samples samples[0]:samples[1] of its A-scans (the block keeps
    the scan's header, time origin and starts, not shifted to the samples)."""
    return _stream(scan, reader, samples, progress, "cscan", values)


def stream_psd(scan: Scan, reader: RegionReader, nperseg: int, noverlap: int,
               progress: Progress) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """Welch spectra of every A-scan of a lazy scan, block by block."""
    freqs: list[npt.NDArray[np.float32]] = []

    def spectra(block: SAMScan) -> npt.NDArray[np.float32]:
        f, psd = block.psd(nperseg, noverlap)
        freqs[:] = [f]
        return psd

    psd = _stream(scan, reader, (0, scan.raw.scanlen), progress, "psd", spectra)
    return freqs[0], psd

"""``ondavex report``: one self-contained HTML page about a scan.

Bokeh's scripts and every figure's data are written into the page, so it
opens from disk with no network access.
"""

# Bokeh's models gain their properties at run time, which its annotations
# do not show; the checks below would only flag those.
# pyright: reportAttributeAccessIssue=false, reportCallIssue=false, reportArgumentType=false
# pyright: reportOptionalMemberAccess=false

from __future__ import annotations

import html
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._paths import check_writable
from ..scan import Scan
from ._source import ScanSource, Window, cscan_modes
from .prepare import LABEL_COLOURS, ascan_view, bscan_view, cscan_view, label_overlay, region_stats, to_db

__all__ = ["write_report"]

# Larger images are shown with every n-th pixel: a report is for reading,
# and the page must stay small enough to open quickly.
MAX_PIXELS = 1024
# A-scans averaged into the mean spectrum, spread evenly over the grid.
SPECTRUM_ASCANS = 1024
# The modes a report shows: amplitude, the envelope without sampling stripes,
# the sign that tells a void from a bond, and time of flight.
REPORT_MODES = ("absmax", "max", "envelope", "polarity", "tof")


def write_report(scan: Scan, path: str | os.PathLike[str], windows: Sequence[Window] = (),
                 title: str | None = None) -> None:
    """Write the report of ``scan`` to ``path`` (replaced if it exists).

    Parameters
    ----------
    scan : Scan
    path : str or os.PathLike
        The HTML file to write.
    windows : sequence of (start, stop), optional
        Time windows in ns over which the C-scans are drawn too, besides
        the whole time axis.
    title : str, optional
        Page title; default the file's name.
    """
    from bokeh.embed import file_html
    from bokeh.layouts import column, gridplot
    from bokeh.models import Div
    from bokeh.resources import INLINE

    target = check_writable(path)
    source = ScanSource(scan)
    title = title or f"ondavex report: {source.name}"
    checked = [_check_window(w) for w in windows]
    modes = [mode for mode in cscan_modes() if mode in REPORT_MODES]
    windows_shown = [None, *checked]
    source.cscans([(mode, window) for window in windows_shown for mode in modes] + [("absmax", None)])
    figures = [_cscan_figure(source, mode, window) for window in windows_shown for mode in modes]
    absmax = source.cscan("absmax")
    nlines, cols, _ = source.shape
    order = np.argsort(absmax, axis=None, kind="stable")
    strongest = divmod(int(order[-1]), cols) if order.size else (0, 0)
    median = divmod(int(order[order.size // 2]), cols) if order.size else (0, 0)
    centre = (nlines // 2, cols // 2)
    parts: list[Any] = [
        Div(text=f"<h1>{html.escape(title)}</h1>" + _summary_html(scan), name="summary"),
        Div(text="<h2>C-scans</h2>"),
        gridplot(figures, ncols=len(modes), width=380, height=340),
        Div(text="<h2>B-scans through the centre</h2>"),
        gridplot([_bscan_figure(source, line=centre[0]), _bscan_figure(source, col=centre[1])], ncols=2,
                 width=520, height=300),
        Div(text="<h2>A-scans and spectra</h2>"),
        gridplot([_ascan_figure(source, *strongest, "strongest"), _ascan_figure(source, *median, "median"),
                  _mean_spectrum_figure(scan, source)], ncols=3, width=420, height=300),
        Div(text="<h2>Labels</h2>"),
        gridplot([_label_figure(source)], ncols=1, width=420, height=380),
        Div(text=_label_stats_html(source, absmax), name="label_stats"),
    ]
    page = file_html(column(*parts), resources=INLINE, title=title)
    with open(target, "w", encoding="utf-8") as out:
        out.write(page)


def _check_window(window: Sequence[float]) -> Window:
    start, stop = (float(v) for v in window)
    if not (np.isfinite(start) and np.isfinite(stop) and start < stop):
        raise ValueError(f"a time window needs start < stop, got [{start:g}, {stop:g}) ns")
    return (start, stop)


def _thin(image: np.ndarray) -> tuple[np.ndarray, int]:
    step = max(1, -(-max(image.shape) // MAX_PIXELS))
    return np.ascontiguousarray(image[::step, ::step]), step


def _image_figure(image: npt.NDArray[np.float32] | npt.NDArray[np.int8], x0: float, y0: float, width: float,
                  height: float, title: str, x_label: str, y_label: str, palette: str | Sequence[str],
                  low: float, high: float, name: str, unit: str) -> Any:
    from bokeh.models import ColorBar, HoverTool, LinearColorMapper
    from bokeh.plotting import figure

    fig = figure(title=title, name=name, x_axis_label=x_label, y_axis_label=y_label,
                 tools="pan,wheel_zoom,box_zoom,reset,save", x_range=(x0, x0 + width))
    fig.y_range.start, fig.y_range.end = y0 + height, y0  # rows from the top, as in the other pictures
    mapper = LinearColorMapper(palette=palette, low=low, high=high, nan_color="rgba(0,0,0,0)")
    fig.image(image=[image], x=x0, y=y0, dw=width, dh=height, color_mapper=mapper)
    fig.add_layout(ColorBar(color_mapper=mapper, title=unit), "right")
    fig.add_tools(HoverTool(tooltips=[(x_label, "$x{0.000}"), (y_label, "$y{0.000}"), (unit, "@image")]))
    return fig


def _cscan_figure(source: ScanSource, mode: str, window: Window | None) -> Any:
    view = cscan_view(source, mode, window)
    image, _ = _thin(view.image)
    span = "whole time axis" if window is None else f"{window[0]:g} .. {window[1]:g} ns"
    return _image_figure(image, view.x0, view.y0, view.width, view.height, f"{mode}, {span}", "x (mm)",
                         "y (mm)", "Viridis256", view.low, view.high, f"cscan_{mode}", view.unit)


def _bscan_figure(source: ScanSource, line: int | None = None, col: int | None = None) -> Any:
    image, limit = bscan_view(source, line=line, col=col)
    image, _ = _thin(image)
    step, period = source.step, source.period
    time = source.time
    t0 = float(time[0]) - period / 2 if time.size else 0.0
    positions = source.shape[1] if line is not None else source.shape[0]
    what = f"line {line}" if line is not None else f"column {col}"
    return _image_figure(image, -step / 2, t0, positions * step, source.shape[2] * period,
                         f"B-scan along {what}", "x (mm)" if line is not None else "y (mm)", "t (ns)",
                         "Greys256", -limit, limit, "bscan", "amplitude")


def _ascan_figure(source: ScanSource, line: int, col: int, which: str) -> Any:
    from bokeh.models import ColumnDataSource
    from bokeh.plotting import figure

    view = ascan_view(source, line, col)
    found = view.spectrum
    fig = figure(title=f"A-scan, {which} (line {line}, column {col}); peak {found.peak:.3g} MHz, "
                       f"-6 dB {found.low:.3g} .. {found.high:.3g} MHz",
                 name=f"ascan_{which}", x_axis_label="t (ns)", y_axis_label="amplitude",
                 tools="pan,wheel_zoom,box_zoom,reset,save,hover")
    data = ColumnDataSource(dict(t=view.time, rf=view.rf, envelope=view.envelope))
    fig.line("t", "rf", source=data, legend_label="RF")
    fig.line("t", "envelope", source=data, color="#ff7f0e", line_width=1.5, legend_label="envelope")
    return fig


def _mean_spectrum_figure(scan: Scan, source: ScanSource) -> Any:
    from bokeh.models import BoxAnnotation
    from bokeh.plotting import figure

    freqs, level, count = mean_spectrum(scan)
    fig = figure(title=f"Mean spectrum of {count} A-scans", name="mean_spectrum", x_axis_label="f (MHz)",
                 y_axis_label="power (dB)", tools="pan,wheel_zoom,box_zoom,reset,save,hover")
    fig.line(freqs, level)
    above = freqs[level >= -6.0]
    if above.size:
        fig.add_layout(BoxAnnotation(left=float(above.min()), right=float(above.max()), fill_color="#d62728",
                                     fill_alpha=0.1))
    return fig


def mean_spectrum(scan: Scan, most: int = SPECTRUM_ASCANS) -> tuple[np.ndarray, np.ndarray, int]:
    """Mean power spectrum (Hann window) of up to ``most`` A-scans spread
    evenly over the grid (evenly spaced columns of evenly spaced lines, each
    line read once): frequencies in MHz, level in dB of its peak, and the
    number of A-scans averaged."""
    nlines, ncols, _ = scan.shape
    side = max(1, int(np.sqrt(most)))
    lines = np.unique(np.linspace(0, nlines - 1, min(nlines, side)).astype(np.int64))
    cols = np.unique(np.linspace(0, ncols - 1, min(ncols, max(1, most // max(lines.size, 1)))).astype(np.int64))
    rows = np.concatenate([scan.region(lines=(int(line), int(line) + 1)).cube[0, cols] for line in lines])
    values = rows.astype(np.float64)
    values -= values.mean(axis=1, keepdims=True)
    power = (np.abs(np.fft.rfft(values * np.hanning(values.shape[1]), axis=1)) ** 2).mean(axis=0)
    freqs = np.fft.rfftfreq(values.shape[1], 1.0 / scan.samplerate)
    return freqs, to_db(power, power=True).astype(np.float64), int(rows.shape[0])


def _label_figure(source: ScanSource) -> Any:
    labels = label_overlay(source.labels())
    image, _ = _thin(labels)
    step = source.step
    names = source.label_names()
    count = max(1, len(names) - 1)
    palette = [LABEL_COLOURS[i % len(LABEL_COLOURS)] for i in range(count)]
    title = "Label map: " + (", ".join(f"{v} {n}" for v, n in enumerate(names) if v > 0) or "no defect classes")
    return _image_figure(image, -step / 2, -step / 2, labels.shape[1] * step, labels.shape[0] * step, title,
                         "x (mm)", "y (mm)", palette, 0.5, count + 0.5, "label_map", "label")


def _label_stats_html(source: ScanSource, absmax: np.ndarray) -> str:
    labels, names = source.labels(), source.label_names()
    rows = []
    for value in np.unique(labels):
        stats = region_stats(absmax, labels == value)
        name = "unlabeled" if value < 0 else (names[value] if value < len(names) else str(value))
        rows.append(f"<tr><td>{html.escape(name)}</td><td>{stats['pixels']}</td><td>{stats['mean']:.4g}</td>"
                    f"<td>{stats['std']:.4g}</td><td>{stats['min']:.4g}</td><td>{stats['max']:.4g}</td></tr>")
    return ("<h3>Peak amplitude (absmax) per class</h3><table border=1 cellpadding=4><tr><th>class</th>"
            "<th>positions</th><th>mean</th><th>std</th><th>min</th><th>max</th></tr>" + "".join(rows) + "</table>")


def _summary_html(scan: Scan) -> str:
    nlines, cols, scanlen = scan.shape
    time = scan.time
    span = f"{time[0]:g} .. {time[-1]:g} ns" if scanlen else "no samples"
    counts = ", ".join(f"{html.escape(k)} {v}" for k, v in scan.class_distribution().items()) or "none"
    size = os.path.getsize(scan.path) if scan.path and os.path.isfile(scan.path) else None
    rows = [
        ("file", html.escape(scan.path or "in memory")),
        ("grid", f"{nlines} lines x {cols} columns, {scan.resolution:g} um step "
                 f"({nlines * scan.resolution / 1000:g} x {cols * scan.resolution / 1000:g} mm)"),
        ("sampling", f"{scanlen} samples at {scan.samplerate:g} MHz, t = {span}"
                     + (", gated (per A-scan starts)" if scan.starts is not None else "")),
        ("labels", counts),
        ("size", (f"{size / 1e6:.1f} MB on disk, " if size is not None else "")
                 + f"{scan.nbytes / 1e6:.1f} MB in memory"),
    ]
    return "<table>" + "".join(f"<tr><th align=left>{k}</th><td>{v}</td></tr>" for k, v in rows) + "</table>"

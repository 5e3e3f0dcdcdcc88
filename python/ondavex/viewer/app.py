"""The interactive page: one Bokeh document per browser tab over the served
scans. Every callback reads through :class:`ScanSource` and lays out what
:mod:`.prepare` computes; an error in one shows on the page and leaves the
server running."""

# Bokeh's models gain their properties at run time, which its annotations
# do not show; the checks below would only flag those.
# pyright: reportAttributeAccessIssue=false, reportCallIssue=false, reportArgumentType=false
# pyright: reportOptionalMemberAccess=false

from __future__ import annotations

import functools
import html
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._background import Jobs, Task
from ._source import ScanSource, Window, cscan_modes
from .prepare import (LABEL_COLOURS, ascan_view, bscan_view, cscan_command, cscan_picture, gate_shift,
                      label_overlay, path_bscan, position_of, region_mask, region_stats)

__all__ = ["ViewerApp", "build_document"]

PALETTES = ("Viridis256", "Greys256", "Inferno256", "Cividis256", "Turbo256")
# How long a served page waits for the browser to report the page drawn
# before starting its full C-scan anyway.
READY_FALLBACK_MS = 5000
# The progress bar is shown and hidden by its style, keeping its place: a
# change of a widget's `visible` lays the whole page out again in the browser,
# a tenth of a second or more of the cores a computation runs on.
_BAR_SHOWN, _BAR_HIDDEN = {"visibility": "visible"}, {"visibility": "hidden"}
_CSCAN_TOOLS = "pan,wheel_zoom,box_zoom,box_select,poly_select,tap,reset,save"


def build_document(doc: Any, sources: Sequence[ScanSource], export_dir: str | None = None) -> ViewerApp:
    """Fill a Bokeh document with the viewer over ``sources``; the
    ``?file=N`` argument of the page picks the first file shown."""
    start = 0
    context = getattr(doc, "session_context", None)
    request = getattr(context, "request", None) if context is not None else None
    if request is not None:
        value = request.arguments.get("file", [b"0"])[0]
        try:
            start = int(value)
        except ValueError:
            start = -1
    app = ViewerApp(sources, export_dir)
    app.doc = doc
    if context is not None:
        # A served page computes its C-scans in the background; a bare
        # document (tests, scripts) computes them at once.
        from bokeh.events import DocumentReady

        app.jobs, app.sections, app.paths, app.gates = (Jobs(doc.add_next_tick_callback) for _ in range(4))

        def closed(_context: Any) -> None:
            for jobs in (app.jobs, app.sections, app.paths, app.gates):
                jobs.close()

        doc.on_session_destroyed(closed)
        app.ready = False
        doc.on_event(DocumentReady, app._guard(lambda event: app.page_ready()))
        # A browser that never says so still gets its C-scan.
        doc.add_timeout_callback(app._guard(lambda: app.page_ready(reported=False)), READY_FALLBACK_MS)
    doc.add_root(app.layout)
    doc.title = "ondavex view"
    show = app._guard(app.show_file)
    if 0 <= start < len(sources):
        show(start)
    else:
        show(0)
        app.error(f"file must be the index of a served file (0 to {len(sources) - 1})")
    return app


@dataclass
class Shown:
    """The C-scan on the page: whose, which, and whether a preview."""

    source: ScanSource
    mode: str
    window: Window | None
    raw: np.ndarray
    preview: int  # every how many lines it was read; 0 for the full C-scan


class ViewerApp:
    """The widgets, figures and callbacks of one page."""

    def __init__(self, sources: Sequence[ScanSource], export_dir: str | None = None) -> None:
        from bokeh.layouts import column, row
        from bokeh.models import (BoxAnnotation, Button, CheckboxGroup, ColorBar, ColumnDataSource,
                                  CustomJS, Div, LinearColorMapper, PolyDrawTool, Progress, RangeSlider, Select,
                                  Span, Spinner)
        from bokeh.plotting import figure

        if not sources:
            raise ValueError("the viewer needs at least one scan")
        self.sources = list(sources)
        self.export_dir = export_dir
        self.base = self.source = self.sources[0]
        self.point: tuple[int, int] | None = None
        self.doc: Any = None
        # C-scans, column B-scans and path B-scans: each the newest asked for.
        self.jobs, self.sections, self.paths, self.gates = Jobs(), Jobs(), Jobs(), Jobs()
        self.shown: Shown | None = None
        self.ready = True  # the browser has drawn the page (a served page says when)
        self._full_waits = False
        self._pending: tuple[ScanSource, str, Window | None] | None = None
        self._ascan_of: tuple[ScanSource, int, int] | None = None  # whose A-scan the page holds

        self.files = Select(title="file", options=[(str(i), s.name) for i, s in enumerate(self.sources)],
                            value="0", name="files", visible=len(self.sources) > 1)
        modes = list(cscan_modes())
        self.mode = Select(title="mode", options=modes, value=modes[0], name="mode")
        self.window = RangeSlider(title="time window (ns)", start=0, end=1, value=(0, 1), step=1,
                                  name="window", width=420)
        self.palette = Select(title="colours", options=list(PALETTES), value=PALETTES[0], name="palette")
        self.gate_threshold = Spinner(title="gate threshold (0: off)", low=0, high=1, step=0.05, value=0,
                                      name="gate_threshold", width=150)
        self.gate_length = Spinner(title="gate length (samples)", low=1, step=1, value=256, name="gate_length",
                                   width=150)
        self.gate_pre = Spinner(title="gate pre (samples)", low=0, step=1, value=0, name="gate_pre", width=130)
        self.options = CheckboxGroup(labels=["dB", "labels"], active=[1], name="options")
        self.export = Button(label="export", name="export", button_type="primary")
        self.status = Div(text="", name="status", width=900)
        self.progress = Progress(name="progress", value=0, max=1, width=420, styles=dict(_BAR_HIDDEN))
        self.cursor = Div(text="", name="cursor", width=420)
        self.legend = Div(text="", name="legend", width=420)
        self.region = Div(text="Draw a rectangle or polygon on the C-scan for region statistics.",
                          name="region", width=420)
        self.command = Div(text="", name="command", width=900)

        self.cscan_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.float32)], x=[0.0], y=[0.0],
                                                  dw=[1.0], dh=[1.0]), name="cscan_source")
        self.labels_source = ColumnDataSource(dict(image=[np.full((1, 1), np.nan, np.float32)], x=[0.0],
                                                   y=[0.0], dw=[1.0], dh=[1.0]), name="labels_source")
        self.mapper = LinearColorMapper(palette=PALETTES[0], low=0, high=1, name="cscan_mapper")
        self.label_mapper = LinearColorMapper(palette=list(LABEL_COLOURS), low=0.5, high=len(LABEL_COLOURS) + 0.5,
                                              nan_color="rgba(0,0,0,0)")
        cscan = figure(name="cscan", title="C-scan", tools=_CSCAN_TOOLS, active_scroll="wheel_zoom",
                       match_aspect=True, width=520, height=480, x_axis_label="x (mm)", y_axis_label="y (mm)")
        cscan.y_range.flipped = True
        cscan.image(image="image", x="x", y="y", dw="dw", dh="dh", source=self.cscan_source,
                    color_mapper=self.mapper, name="cscan_image")
        self.labels_renderer = cscan.image(image="image", x="x", y="y", dw="dw", dh="dh",
                                           source=self.labels_source, color_mapper=self.label_mapper,
                                           global_alpha=0.45, name="labels_image")
        self.cross_x = Span(dimension="height", line_color="white", line_dash="dashed", line_width=1)
        self.cross_y = Span(dimension="width", line_color="white", line_dash="dashed", line_width=1)
        cscan.add_layout(self.cross_x)
        cscan.add_layout(self.cross_y)
        self.path_source = ColumnDataSource(dict(xs=[], ys=[]), name="path_source")
        path = cscan.multi_line("xs", "ys", source=self.path_source, line_color="#d62728", line_width=2)
        cscan.add_tools(PolyDrawTool(renderers=[path], num_objects=1, description="draw a path for a B-scan"))
        self.colour_bar = ColorBar(color_mapper=self.mapper, title="amplitude")
        cscan.add_layout(self.colour_bar, "right")
        self.cscan = cscan

        self.ascan_source = ColumnDataSource(dict(t=[], rf=[], envelope=[]), name="ascan_source")
        ascan = figure(name="ascan", title="A-scan", width=520, height=240, x_axis_label="t (ns)",
                       y_axis_label="amplitude", tools="pan,wheel_zoom,box_zoom,reset,save")
        ascan.line("t", "rf", source=self.ascan_source, color="#1f77b4", legend_label="RF")
        ascan.line("t", "envelope", source=self.ascan_source, color="#ff7f0e", line_width=1.5,
                   legend_label="envelope")
        ascan.legend.location = "top_right"
        self.window_box = BoxAnnotation(fill_color="#2ca02c", fill_alpha=0.1, name="window_box")
        self.gate_box = BoxAnnotation(fill_color="#d62728", fill_alpha=0.08, line_color="#d62728",
                                      line_dash="dashed", line_alpha=0.6, visible=False, name="gate_box")
        ascan.add_layout(self.gate_box)
        ascan.add_layout(self.window_box)
        self.ascan = ascan

        self.spectrum_source = ColumnDataSource(dict(f=[], level=[]), name="spectrum_source")
        spectrum_fig = figure(name="spectrum", title="Spectrum", width=520, height=240, x_axis_label="f (MHz)",
                      y_axis_label="level (dB)", tools="pan,wheel_zoom,box_zoom,reset,save")
        spectrum_fig.line("f", "level", source=self.spectrum_source, color="#1f77b4")
        self.band_box = BoxAnnotation(fill_color="#d62728", fill_alpha=0.12)
        self.peak_span = Span(dimension="height", line_color="#d62728", line_dash="dashed")
        spectrum_fig.add_layout(self.band_box)
        spectrum_fig.add_layout(self.peak_span)
        self.spectrum = spectrum_fig

        self.bscan_sources = {}
        self.bscans = {}
        for along, axis in (("line", "x (mm)"), ("col", "y (mm)"), ("path", "distance along the path (mm)")):
            source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.float32)], x=[0.0], y=[0.0], dw=[1.0],
                                           dh=[1.0]), name=f"bscan_{along}_source")
            fig = figure(name=f"bscan_{along}", width=520, height=260, x_axis_label=axis,
                         y_axis_label="t (ns)", tools="pan,wheel_zoom,box_zoom,reset,save")
            fig.y_range.flipped = True
            mapper = LinearColorMapper(palette="Greys256", low=-1, high=1, name=f"bscan_{along}_mapper")
            fig.image(image="image", x="x", y="y", dw="dw", dh="dh", source=source, color_mapper=mapper)
            self.bscan_sources[along] = source
            self.bscans[along] = fig
        self.bscans["line"].x_range = cscan.x_range  # linked zoom along x
        self.bscans["col"].y_range = self.bscans["line"].y_range  # one time axis for all three
        self.bscans["path"].y_range = self.bscans["line"].y_range
        self.bscans["path"].title.text = "B-scan along a drawn path (draw tool: click the points, double-click)"

        from bokeh.events import MouseMove, SelectionGeometry, Tap

        cscan.js_on_event(MouseMove, CustomJS(args=dict(div=self.cursor, source=self.cscan_source), code="""
            const d = source.data, img = d.image[0];
            const shape = img.shape ?? [d.image[0].length, d.image[0][0]?.length ?? 0];
            const rows = shape[0], cols = shape[1];
            const step = d.dw[0] / cols;
            const col = Math.floor((cb_obj.x - d.x[0]) / step), line = Math.floor((cb_obj.y - d.y[0]) / step);
            let text = `x ${cb_obj.x.toFixed(3)} mm, y ${cb_obj.y.toFixed(3)} mm`;
            if (line >= 0 && line < rows && col >= 0 && col < cols) {
                const value = img.shape ? img[line * cols + col] : img[line][col];
                text += ` (line ${line}, column ${col}): ${Number(value).toPrecision(4)}`;
            }
            div.text = text;
        """))
        cscan.on_event(Tap, self._guard(lambda event: self._tap(event.x, event.y)))
        cscan.on_event(SelectionGeometry, self._guard(lambda event: self._region(event.geometry)))
        self.files.on_change("value", self._guard(lambda attr, old, new: self.show_file(int(new))))
        self.mode.on_change("value", self._guard(lambda attr, old, new: self.refresh_cscan()))
        self.window.on_change("value_throttled", self._guard(lambda attr, old, new: self._window_moved()))
        self.palette.on_change("value", self._guard(lambda attr, old, new: self._set_palette(new)))
        self.options.on_change("active", self._guard(lambda attr, old, new: self.refresh_cscan()))
        for spinner in (self.gate_threshold, self.gate_length, self.gate_pre):
            spinner.on_change("value", self._guard(lambda attr, old, new: self._apply_gate()))
        self.path_source.on_change("data", self._guard(lambda attr, old, new: self._path_drawn()))
        self.export.on_click(self._guard(lambda: None if self.export_current() else None))

        controls = column(row(self.files, self.mode, self.window, self.palette, self.options, self.export),
                          row(self.gate_threshold, self.gate_length, self.gate_pre))
        left = column(cscan, self.cursor, self.legend, self.region)
        right = column(ascan, spectrum_fig)
        sections = column(self.bscans["line"], self.bscans["col"], self.bscans["path"])
        self.layout = column(controls, row(self.progress, self.status), row(left, right, sections), self.command,
                             name="viewer")

    # ---- state shown ----

    @property
    def db(self) -> bool:
        return 0 in self.options.active

    @property
    def current_window(self) -> Window | None:
        start, stop = (float(v) for v in self.window.value)
        if (start, stop) == self.source.full_window:
            return None
        return (start, stop)

    def error(self, message: str) -> None:
        self.status.text = f'<span style="color:#b00020">error: {html.escape(message)}</span>'

    def info(self, message: str) -> None:
        self.status.text = html.escape(message)

    def _guard(self, action: Callable[..., None]) -> Callable[..., None]:
        # A failing read (damaged chunk, bad setting) is the page's to show,
        # never the server's to die of. Bokeh checks the callback's
        # signature: the wrapper shows the action's.
        @functools.wraps(action)
        def run(*args: Any) -> None:
            try:
                action(*args)
            except Exception as err:  # noqa: BLE001
                self.error(str(err) or type(err).__name__)
        return run

    # ---- actions ----

    def show_file(self, index: int) -> None:
        if not 0 <= index < len(self.sources):
            raise IndexError(f"no served file {index}")
        if self.files.value != str(index):
            self.files.value = str(index)  # its callback comes back here
            return
        self.base = source = self.sources[index]
        self.gate_length.high = source.shape[2]
        self.gate_pre.high = source.shape[2] - 1
        self.cscan.title.text = f"{source.name}: C-scan"  # before a preview made already is drawn, titled so
        self._apply_gate(reselect=False)
        names = source.label_names()
        self.legend.text = " ".join(
            f'<span style="color:{LABEL_COLOURS[(v - 1) % len(LABEL_COLOURS)]}">&#9632;</span> {html.escape(n)}'
            for v, n in enumerate(names) if v > 0)
        step = source.step
        nlines, cols, _ = source.shape
        labels = label_overlay(source.labels())
        if np.isnan(labels).all():  # nothing to draw: a pixel, not a grid's worth of bytes to the browser
            labels = labels[:1, :1]
        self.labels_source.data = dict(image=[labels], x=[-step / 2], y=[-step / 2], dw=[cols * step],
                                       dh=[nlines * step])
        self.select(nlines // 2, cols // 2)

    def _apply_gate(self, reselect: bool = True) -> None:
        """Show the base scan, or the base scan gated with the spinners' settings."""
        base, threshold = self.base, float(self.gate_threshold.value or 0)
        if threshold <= 0:
            self.gates.cancel()
            self._show_source(base, reselect)
            return
        length = min(int(self.gate_length.value or 1), base.shape[2])
        settings = (threshold, length, min(int(self.gate_pre.value or 0), length - 1))
        # Gating reads every A-scan: in the background, like a C-scan.
        self.progress.update(value=0, max=1)
        self._show_bar(True)
        self.info("gating the scan ...")
        self.gates.submit(lambda task: base.gated(*settings),
                          lambda gated: self._show_source(gated, reselect) if self.base is base else None,
                          self._failed)

    def _show_source(self, source: ScanSource, reselect: bool) -> None:
        """Show ``source`` (the base scan or it gated) over its whole time axis."""
        self.source = source
        start, stop = self.source.full_window
        period = self.source.period
        self.window.update(start=start, end=max(stop, start + period), step=period, value=(start, stop))
        self.refresh_cscan()
        if reselect and self.point is not None:
            self.select(*self.point)

    def refresh_cscan(self) -> None:
        """Show the C-scan the controls ask for: at once when computed
        before, else computed in the background (first as a preview when
        the page shows nothing of this scan yet) with its progress shown."""
        source, mode, window = self.source, self.mode.value, self.current_window
        self.labels_renderer.visible = 1 in self.options.active
        self.command.text = "<code>" + html.escape(
            cscan_command(self.base.path or "SCAN.h5sam", mode, window, gate=source.gate)) + "</code>"
        image = source.cached(mode, window)
        if image is not None:
            self.jobs.cancel()
            self._pending = None
            self._draw(Shown(source, mode, window, image, 0))
            return
        shown = self.shown
        if self._pending == (source, mode, window):
            if shown is not None and (shown.source, shown.mode, shown.window) == self._pending:
                self._draw(shown)  # new options on the preview; the full C-scan is on its way
            return
        fresh = shown is None or shown.source is not source
        step = source.preview_step() if self.jobs.background and fresh else 1
        # Until the browser has drawn the page, only a preview: the full
        # C-scan would take the cores the page needs to load.
        full_now = self.ready or step == 1
        quick = source.cached(mode, window, step) if step > 1 else None
        if quick is not None:  # made while the page loaded
            self._draw(Shown(source, mode, window, quick, step))
            if not full_now:
                self.jobs.cancel()
                self._pending = None
                self._wait_for_page()
                return
            step = 1
        key = self._pending = (source, mode, window)
        what = f"{mode} C-scan over {self._window_text(source, window)}"

        # What a page posts before its session starts may run in any order:
        # nothing of this request is shown once its result is.
        def progress(what: str) -> Callable[[int, int], None]:
            return lambda done, total: self._show_progress(what, done, total) if self._pending == key else None

        def compute(task: Task) -> np.ndarray:
            if step > 1:
                quick = source.preview(mode, window, step, task.progress(
                    progress(f"preview of every {_nth(step)} line")))
                if not full_now:
                    return quick
                task.post(lambda: self._draw(Shown(source, mode, window, quick, step)) if self._pending == key
                          else None)
            return source.cscan(mode, window, progress=task.progress(progress(what)))

        def done(image: np.ndarray) -> None:
            self._pending = None
            self._draw(Shown(source, mode, window, image, 0 if full_now else step))
            if not full_now:
                self._wait_for_page()

        def failed(err: BaseException) -> None:
            self._pending = None
            self._failed(err)

        self._show_progress(what, 0, 1)
        self.jobs.submit(compute, done, failed)

    def _wait_for_page(self) -> None:
        if self.ready:  # drawn while the preview was read
            self.refresh_cscan()
            return
        self._full_waits = True
        self._show_bar(False)
        self.info("preview shown: the full C-scan starts once the page is drawn")

    def page_ready(self, reported: bool = True) -> None:
        """The browser has drawn the page (or, not ``reported``, has taken
        too long to say so): time for the full C-scan."""
        if self.ready:
            return
        self.ready = True
        if self._full_waits:
            self._full_waits = False
            self.refresh_cscan()

    @staticmethod
    def _window_text(source: ScanSource, window: Window | None) -> str:
        start, stop = window or source.full_window
        return f"{start:g} .. {stop:g} ns"

    def _show_progress(self, what: str, done: int, total: int) -> None:
        self.progress.max = max(total, 1)  # before the value, so that the bar never overflows
        self.progress.value = done
        self._show_bar(True)
        preview = self.shown is not None and self.shown.preview > 0
        note = " (a preview is shown meanwhile)" if preview and not what.startswith("preview") else ""
        self.info(f"computing the {what}: {100 * done // max(total, 1)}%{note}")

    def _draw(self, shown: Shown) -> None:
        source = shown.source
        view = cscan_picture(shown.raw, source.step, self.db)
        self.shown = shown
        self.cscan_source.data = dict(image=[view.image], x=[view.x0], y=[view.y0], dw=[view.width],
                                      dh=[view.height])
        self.mapper.update(low=view.low, high=view.high)
        self.colour_bar.title = view.unit
        title = f"{source.name}: C-scan"
        if shown.preview:
            self.cscan.title.text = f"{title} (PREVIEW: every {_nth(shown.preview)} line; the full C-scan follows)"
            return
        self.cscan.title.text = title
        self._show_bar(False)
        self.info(f"{source.name}: {shown.mode} C-scan over {self._window_text(source, shown.window)}, "
                  f"{view.low:.4g} .. {view.high:.4g} {view.unit}")

    def select(self, line: int, col: int, sections: bool = True) -> None:
        """Show the A-scan at (line, col), its spectrum and (with
        ``sections``) the B-scans through it."""
        source = self.source
        # The A-scan is drawn as recorded; with a gate on, the gate and the
        # window (on the gated time axis) are drawn where they fall on it.
        shift = gate_shift(source, line, col) if source.gate is not None else 0.0
        window = self.current_window or source.full_window
        shown = None if shift is None else (window[0] + shift, window[1] + shift)
        spectrum_window = shown if (source.gate is not None or self.current_window) else None
        view = ascan_view(self.base, line, col, spectrum_window)
        self.point = (line, col)
        if self._ascan_of != (self.base, line, col):  # a window move keeps the A-scan: not sent again
            self._ascan_of = (self.base, line, col)
            self.ascan_source.data = dict(t=view.time, rf=view.rf, envelope=view.envelope)
        note = "" if shift is not None else " (no gate crossing)"
        self.ascan.title.text = f"A-scan at line {line}, column {col}{note}"
        self.window_box.visible = self.gate_box.visible = False
        if shown is not None and shift is not None:
            self.window_box.update(left=shown[0], right=shown[1], visible=True)
            if source.gate is not None:
                gate_start, gate_stop = source.full_window
                self.gate_box.update(left=gate_start + shift, right=gate_stop + shift, visible=True)
        found = view.spectrum
        self.spectrum_source.data = dict(f=found.freqs, level=found.level)
        self.spectrum.title.text = (f"Spectrum: peak {found.peak:.3g} MHz, -6 dB band {found.low:.3g} .. "
                                    f"{found.high:.3g} MHz ({found.bandwidth:.3g} MHz)")
        self.band_box.update(left=found.low, right=found.high)
        self.peak_span.location = found.peak
        step = source.step
        self.cross_x.location, self.cross_y.location = col * step, line * step
        if not sections:
            return
        image, limit = bscan_view(source, line=line)
        self._show_section(source, "line", image, limit, -step / 2, f"B-scan along line {line}")
        # A column crosses a chunk of every line: it comes in the background.
        self.bscans["col"].title.text = f"B-scan along column {col} (reading ...)"
        self.sections.submit(
            lambda task: bscan_view(source, col=col),
            lambda found: self._show_section(source, "col", found[0], found[1], -step / 2,
                                             f"B-scan along column {col}"),
            self._failed)

    def _show_section(self, source: ScanSource, along: str, image: np.ndarray, limit: float, x0: float,
                      title: str, width: float | None = None) -> None:
        """Draw a (samples, positions) B-scan from ``x0`` mm, a grid step per
        position unless ``width`` says otherwise."""
        time, period = source.time, source.period
        t0 = float(time[0]) - period / 2 if time.size else 0.0
        self.bscan_sources[along].data = dict(image=[image], x=[x0], y=[t0],
                                              dw=[image.shape[1] * source.step if width is None else width],
                                              dh=[image.shape[0] * period])
        self.bscans[along].renderers[0].glyph.color_mapper.update(low=-limit, high=limit)
        self.bscans[along].title.text = title

    def _show_bar(self, shown: bool) -> None:
        self.progress.styles = dict(_BAR_SHOWN if shown else _BAR_HIDDEN)

    def _failed(self, err: BaseException) -> None:
        self._show_bar(False)
        self.error(str(err) or type(err).__name__)

    def export_current(self) -> list[str]:
        """Write the shown C-scan as .npy, as a float32 .tiff (with Pillow)
        and as a .png picture (with matplotlib) into the export folder;
        returns the files written."""
        source, mode, window = self.source, self.mode.value, self.current_window
        image = source.cached(mode, window)
        if image is None:
            raise RuntimeError("the C-scan is still being computed: export it once it is drawn")
        folder = self.export_dir or os.getcwd()
        stem = os.path.splitext(source.name)[0] + f"_{mode}" + ("_gated" if source.gate is not None else "")
        if window is not None:
            stem += f"_{window[0]:g}-{window[1]:g}ns"
        written = [os.path.join(folder, stem + ".npy")]
        np.save(written[0], image)
        missing = []
        try:
            from PIL import Image
        except ImportError:
            missing.append("TIFF: Pillow")
        else:
            written.append(os.path.join(folder, stem + ".tiff"))
            Image.fromarray(image.astype(np.float32)).save(written[-1])
        try:
            from matplotlib.figure import Figure

            from .. import plot
        except ImportError:
            missing.append("PNG: matplotlib")
        else:
            figure = Figure(figsize=(6.4, 4.8), dpi=100)
            plot.cscan(image, figure.add_subplot(), resolution=source.scan.resolution,
                       title=f"{source.name}: C-scan ({mode})")
            written.append(os.path.join(folder, stem + ".png"))
            figure.savefig(written[-1])
        note = f" (not installed, so no {', '.join(missing)})" if missing else ""
        command = cscan_command(self.base.path or "SCAN.h5sam", mode, window, output=stem + ".png",
                                gate=source.gate)
        self.command.text = ("exported " + ", ".join(html.escape(p) for p in written) + html.escape(note)
                             + "<br><code>" + html.escape(command) + "</code>")
        return written

    # ---- callbacks ----

    def _tap(self, x: float, y: float) -> None:
        where = position_of(self.source, x, y)
        if where is not None:
            self.select(*where)

    def _window_moved(self) -> None:
        self.refresh_cscan()
        if self.point is not None:  # the window on the A-scan and its spectrum; the B-scans stay
            self.select(*self.point, sections=False)

    def _path_drawn(self) -> None:
        paths = self.path_source.data["xs"]
        if not len(paths) or len(paths[-1]) < 2:
            return
        source, xs, ys = self.source, paths[-1], self.path_source.data["ys"][-1]

        def draw(found: tuple[np.ndarray, float, float]) -> None:
            image, limit, length = found
            self._show_section(source, "path", image, limit, 0.0,
                               f"B-scan along the drawn path ({image.shape[1]} positions, {length:.3g} mm)", length)

        self.bscans["path"].title.text = "B-scan along the drawn path (reading ...)"
        self.paths.submit(lambda task: path_bscan(source, xs, ys), draw, self._failed)

    def _set_palette(self, name: str) -> None:
        from bokeh import palettes

        self.mapper.palette = getattr(palettes, name)

    def _region(self, geometry: dict[str, Any]) -> None:
        shown = self.shown
        if shown is None:
            raise RuntimeError("no C-scan is drawn yet")
        source, kind = shown.source, geometry.get("type")
        if kind == "rect":
            mask = region_mask(source, [geometry["x0"], geometry["x1"]], [geometry["y0"], geometry["y1"]],
                               rectangle=True)
        elif kind == "poly":
            mask = region_mask(source, geometry["x"], geometry["y"])
        else:
            return
        image = cscan_picture(shown.raw, source.step, self.db).image
        stats = region_stats(image, mask, source.labels(), source.label_names())
        self.region.text = _stats_html(stats) + (" (on the preview)" if shown.preview else "")


def _stats_html(stats: dict[str, Any]) -> str:
    parts = [f"<b>region</b>: {stats['pixels']} positions"]
    if "mean" in stats:
        parts.append(f"mean {stats['mean']:.4g}, std {stats['std']:.4g}, "
                     f"min {stats['min']:.4g}, max {stats['max']:.4g}")
    if stats.get("labels"):
        parts.append("labels: " + ", ".join(f"{html.escape(k)} {v}" for k, v in stats["labels"].items()))
    return "<br>".join(parts)


def _nth(n: int) -> str:
    """2nd, 3rd, 11th, 21st ..."""
    suffix = "th" if 10 <= n % 100 < 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"

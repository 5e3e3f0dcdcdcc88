"""Pictures of a scan: C-scan, labels, B-scan, A-scan and spectrum (needs matplotlib).

Every function draws into ``ax`` when given, else into a new figure of
``matplotlib.pyplot``, and returns the axes. Colour bars name the quantity
and its unit; C-scans carry a scale bar and the window and gate they were
made with.

Examples
--------
>>> import matplotlib
>>> matplotlib.use("Agg")
>>> import numpy as np, ondavex
>>> cube = np.zeros((8, 10, 64), np.int8)
>>> cube[..., 20] = 80
>>> scan = ondavex.Scan.from_array(cube, samplerate=250.0, resolution=100.0)
>>> ax = ondavex.plot.cscan(scan, mode="envelope", window=(40.0, 120.0))
>>> ax.get_xlabel(), ax.figure.axes[-1].get_ylabel()
('x (mm)', 'envelope peak (counts)')
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from . import _cscan_modes
from .scan import CScanMode, Scan

try:
    import matplotlib
except ImportError as err:  # pragma: no cover - exercised only without the extra
    raise ImportError("ondavex.plot needs matplotlib: pip install 'ondavex[plot]'") from err

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["ascan", "bandwidth", "bscan", "cscan", "labels", "spectrum"]

del matplotlib

Scale = Literal["counts", "percent", "db"]
# Colours of the label classes, in value order from 1; unlabeled is grey and
# healthy a pale green.
_CLASS_COLOURS = ("tab:red", "tab:blue", "tab:orange", "tab:purple", "tab:brown", "tab:pink", "tab:olive",
                  "tab:cyan", "gold", "black")
_UNLABELED, _HEALTHY = "lightgrey", "#c7e9c0"


def _axes(ax: Axes | None) -> Axes:
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.figure().add_subplot()


def _edges(positions: np.ndarray, step: float) -> tuple[float, float]:
    """Outer edges of pixels centred on `positions`."""
    if positions.size == 0:
        return 0.0, step
    return float(positions[0] - step / 2), float(positions[-1] + step / 2)


def _image_extent(shape: tuple[int, ...], step_um: float | None) -> tuple[tuple[float, float, float, float], str]:
    if step_um is None:
        return (-0.5, shape[1] - 0.5, shape[0] - 0.5, -0.5), "pixel"
    step = step_um / 1000.0
    x0, x1 = _edges(np.arange(shape[1]) * step, step)
    y0, y1 = _edges(np.arange(shape[0]) * step, step)
    return (x0, x1, y1, y0), "mm"


def _nice_length(span: float) -> float:
    """A round length (1, 2 or 5 times a power of ten) near a fifth of `span`."""
    target = span / 5.0
    power = 10.0 ** np.floor(np.log10(target))
    return float(max(m * power for m in (1.0, 2.0, 5.0) if m * power <= target))


def _scale_bar(ax: Axes, width_mm: float) -> None:
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # type: ignore[import-untyped]

    if not width_mm > 0:
        return
    length = _nice_length(width_mm)
    text = f"{length:g} mm"
    bar = AnchoredSizeBar(ax.transData, length, text, "lower right", pad=0.4, color="white", frameon=False,
                          size_vertical=0, label_top=True, fontproperties={"size": "small"})
    bar.set_gid("scale bar")
    ax.add_artist(bar)


def _note(ax: Axes, text: str) -> None:
    """Settings of the picture, written in its top-left corner."""
    if text:
        ax.text(0.01, 0.99, text, transform=ax.transAxes, ha="left", va="top", fontsize="x-small",
                bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.7, "linewidth": 0}, gid="settings")


def _settings(mode: str, window: tuple[float, float] | None, gate: Sequence[float] | None,
              options: Mapping[str, Any]) -> str:
    parts = [f"mode {mode}"]
    if window is not None:
        parts.append(f"window {window[0]:g}-{window[1]:g} ns")
    if gate is not None:
        pre = int(gate[2]) if len(gate) > 2 else 0
        parts.append(f"gate {gate[0]:g} FS, {int(gate[1])} samples, {pre} before")
    units = {"velocity": "m/s", "frequency": "MHz", "second": "ns", "threshold": "FS"}
    for name, value in options.items():
        if value is None or (name == "timing" and mode not in ("tof", "depth", "thickness")) or (
                name == "spectrum" and mode != "frequency"):
            continue
        if isinstance(value, (tuple, list)):
            shown = "-".join(f"{v:g}" for v in value)
        else:
            shown = f"{value:g}" if isinstance(value, (int, float)) else str(value)
        parts.append(f"{name} {shown} {units.get(name, '')}".rstrip())
    return "; ".join(parts)


def _scaled(image: np.ndarray, quantity: _cscan_modes.Quantity, scale: Scale,
            db_floor: float) -> tuple[np.ndarray, str]:
    if scale == "counts":
        return image, quantity.label
    if scale not in ("percent", "db"):
        raise ValueError(f"scale must be 'counts', 'percent' or 'db', got {scale!r}")
    if not quantity.amplitude:
        raise ValueError(f"scale={scale!r} applies to amplitudes; {quantity.name} is in {quantity.unit or 'no unit'}")
    values = np.asarray(image, dtype=np.float64)
    if scale == "percent":
        return values * (100.0 / _cscan_modes.FULL_SCALE), f"{quantity.name} (% full scale)"
    level = 20.0 * np.log10(np.maximum(np.abs(values), 1e-12) / _cscan_modes.FULL_SCALE)
    return np.maximum(level, db_floor), f"{quantity.name} (dB re full scale)"


def cscan(scan_or_image: Scan | npt.ArrayLike, ax: Axes | None = None, *, mode: CScanMode | None = None,
          window: tuple[float, float] | None = None, gate: tuple[float, int] | tuple[float, int, int] | None = None,
          threshold: float | None = None, timing: Literal["peak", "crossing"] = "peak",
          velocity: float | None = None, frequency: float | tuple[float, float] | None = None,
          spectrum: Literal["amplitude", "phase"] = "amplitude", second: tuple[float, float] | None = None,
          scale: Scale = "counts", db_floor: float = -60.0, resolution: float | None = None,
          cmap: str | None = None, title: str | None = None, label: str | None = None, scalebar: bool = True,
          annotate: bool = True, **imshow: Any) -> Axes:
    """Draw a C-scan with mm axes, a colour bar naming the quantity and its
    unit, a scale bar, and the mode, window and gate written on it.

    Parameters
    ----------
    scan_or_image : Scan or array_like
        A scan (reduced with ``mode`` and the options below, see
        :meth:`ondavex.Scan.cscan`) or a ready (lines, columns) image.
    ax : matplotlib Axes, optional
    mode : str, optional
        The C-scan mode (default ``"absmax"``). For a ready image, the mode
        that made it, which names the colour bar's quantity.
    window, gate, threshold, timing, velocity, frequency, spectrum, second
        Passed to :meth:`ondavex.Scan.cscan` for a scan, and written on the
        figure.
    scale : {"counts", "percent", "db"}, default "counts"
        Amplitudes as counts, % of full scale (127) or dB re full scale.
    db_floor : float, default -60.0
        Lowest dB shown with ``scale="db"``.
    resolution : float, optional
        Lateral step in um for an image; a scan brings its own. Without it
        the axes count pixels.
    cmap : str, optional
        Default: "viridis", "coolwarm" for polarity, "twilight" for phase.
    title : str, optional
    label : str, optional
        The colour bar's label, for an image that no mode made.
    scalebar, annotate : bool, default True
        Draw the scale bar; write the settings on the figure.
    **imshow
        Further arguments of ``Axes.imshow`` (``vmin``, ``vmax``...).

    Returns
    -------
    matplotlib Axes
    """
    options: dict[str, Any] = {"threshold": threshold, "timing": timing, "velocity": velocity,
                               "frequency": frequency, "spectrum": spectrum, "second": second}
    if isinstance(scan_or_image, Scan):
        shown_mode: str = "absmax" if mode is None else mode
        image = np.asarray(scan_or_image.cscan(shown_mode, window, gate=gate, **options))  # type: ignore[arg-type]
        step_um: float | None = scan_or_image.resolution
        default_title = f"C-scan ({shown_mode})"
    else:
        image = np.asarray(scan_or_image)
        if image.ndim != 2:
            raise ValueError(f"a C-scan image must be 2-D (lines, columns), got shape {image.shape}")
        step_um = resolution
        default_title = "C-scan" if mode is None else f"C-scan ({mode})"
        shown_mode = mode if mode is not None else ("power" if image.dtype == np.float32 else "absmax")
    quantity = _cscan_modes.quantity(shown_mode, velocity, spectrum)
    if mode is None and not isinstance(scan_or_image, Scan):
        # No mode made the image: its type is all there is to go by.
        if np.issubdtype(image.dtype, np.integer):
            quantity = _cscan_modes.Quantity("amplitude", "counts", True)
        elif image.dtype != np.float32:
            quantity = _cscan_modes.Quantity("value", "")
    if label is not None:
        quantity = _cscan_modes.Quantity(label, "", quantity.amplitude)
    values, label = _scaled(image, quantity, scale, db_floor)
    if shown_mode == "polarity":
        imshow.setdefault("vmin", -1)
        imshow.setdefault("vmax", 1)
    if cmap is None:
        cmap = "coolwarm" if shown_mode == "polarity" else "twilight" if quantity.unit == "rad" else "viridis"
    ax = _axes(ax)
    extent, unit = _image_extent(image.shape, step_um)
    shown = ax.imshow(values, cmap=cmap, extent=extent, origin="upper", interpolation="nearest", **imshow)
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    ax.set_title(default_title if title is None else title)
    bar = ax.figure.colorbar(shown, ax=ax, label=label)
    if shown_mode == "polarity":
        bar.set_ticks([-1, 0, 1], labels=["-1 (inverted)", "0 (weak)", "+1"])
    if scalebar and unit == "mm":
        _scale_bar(ax, extent[1] - extent[0])
    if annotate and (isinstance(scan_or_image, Scan) or mode is not None or window is not None or gate is not None):
        _note(ax, _settings(shown_mode, window, gate, options))
    return ax


def labels(scan_or_labels: Scan | npt.ArrayLike, ax: Axes | None = None, *, names: Sequence[str] | None = None,
           over: npt.ArrayLike | bool | None = None, resolution: float | None = None, alpha: float = 0.6,
           title: str | None = None, scalebar: bool = True) -> Axes:
    """Draw class labels in discrete named colours, alone or over a C-scan.

    Parameters
    ----------
    scan_or_labels : Scan or array_like
        A scan (its labels and names) or a (lines, columns) image of label
        values (-1 unlabeled, 0 healthy, then one value per class).
    names : sequence of str, optional
        Name of each label value from 0; a scan brings its own.
    over : array_like or bool, optional
        A C-scan image to draw in grey underneath (``True``: the scan's
        ``absmax`` C-scan); unlabeled and healthy positions then stay
        transparent.
    resolution : float, optional
        Lateral step in um for a label image.
    alpha : float, default 0.6
        Opacity of the classes over a C-scan.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np, ondavex
    >>> ax = ondavex.plot.labels(np.array([[0, 1], [2, -1]]), names=["healthy", "void", "crack"])
    >>> [t.get_text() for t in ax.figure.axes[-1].get_yticklabels()]
    ['unlabeled', 'healthy', 'void', 'crack']
    """
    from matplotlib.colors import BoundaryNorm, ListedColormap

    background = None
    if isinstance(scan_or_labels, Scan):
        nlines, cols, _ = scan_or_labels.shape
        values = scan_or_labels.labels.reshape(nlines, cols)
        names = scan_or_labels.label_names if names is None else names
        step_um: float | None = scan_or_labels.resolution
        if over is True:
            background = np.asarray(scan_or_labels.cscan("absmax"), dtype=np.float64)
    else:
        values = np.asarray(scan_or_labels)
        if values.ndim != 2:
            raise ValueError(f"a label image must be 2-D (lines, columns), got shape {values.shape}")
        step_um = resolution
        if over is True:
            raise ValueError("over=True needs a scan; give the C-scan image instead")
    if over is not None and over is not True and over is not False:
        background = np.asarray(over, dtype=np.float64)
        if background.shape != values.shape:
            raise ValueError(f"the C-scan under the labels has shape {background.shape}, "
                             f"the labels {values.shape}")
    names = list(names or [])

    def name_of(value: int) -> str:
        if value == -1:
            return "unlabeled"
        return names[value] if 0 <= value < len(names) else f"class {value}"

    present = [int(v) for v in np.unique(values)]
    if background is not None:
        present = [v for v in present if v > 0]
    colours = [_UNLABELED if v == -1 else _HEALTHY if v == 0 else _CLASS_COLOURS[(v - 1) % len(_CLASS_COLOURS)]
               for v in present]
    ax = _axes(ax)
    extent, unit = _image_extent(values.shape, step_um)
    if background is not None:
        ax.imshow(background, cmap="gray", extent=extent, origin="upper", interpolation="nearest")
    if present:
        shown_values = np.ma.masked_where(~np.isin(values, present), values)
        # Class values as indices 0..k-1 so that each gets one colour cell.
        index = np.ma.masked_array(np.searchsorted(present, shown_values.filled(present[0])), shown_values.mask)
        cmap = ListedColormap(colours)
        norm = BoundaryNorm(np.arange(len(present) + 1) - 0.5, len(present))
        shown = ax.imshow(index, cmap=cmap, norm=norm, extent=extent, origin="upper", interpolation="nearest",
                          alpha=alpha if background is not None else None)
        bar = ax.figure.colorbar(shown, ax=ax, label="class")
        bar.set_ticks(list(range(len(present))), labels=[name_of(v) for v in present])
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    ax.set_title(("Labels over the C-scan" if background is not None else "Labels") if title is None else title)
    if scalebar and unit == "mm":
        _scale_bar(ax, extent[1] - extent[0])
    return ax


def _echo_span(values: np.ndarray, time: np.ndarray, fraction: float = 0.1) -> tuple[float, float]:
    """Time range around the samples that reach `fraction` of the section's peak, with a margin."""
    strength = np.abs(values.astype(np.float64)).max(axis=0) if values.size else np.zeros(time.size)
    peak = strength.max(initial=0.0)
    if time.size == 0 or peak <= 0:
        return (float(time[0]), float(time[-1])) if time.size else (0.0, 1.0)
    # Above the noise too: a few noisy samples of a long section reach a
    # tenth of a weak peak, so the median level (the noise) counts thrice.
    loud = np.flatnonzero(strength >= max(fraction * peak, 3.0 * float(np.median(strength))))
    first, last = int(loud[0]), int(loud[-1])
    margin = max(8, (last - first) // 5)
    return float(time[max(first - margin, 0)]), float(time[min(last + margin, time.size - 1)])


def bscan(scan: Scan, line: int | None = None, ax: Axes | None = None, *, col: int | None = None,
          path: Sequence[tuple[float, float]] | None = None, kind: Literal["rf", "envelope", "db"] = "rf",
          sampling: Literal["nearest", "bilinear"] = "nearest",
          time: tuple[float, float] | Literal["auto", "full"] = "auto", db_floor: float = -60.0,
          cmap: str | None = None, title: str | None = None) -> Axes:
    """Draw a B-scan (see :meth:`ondavex.Scan.bscan`): position in mm
    against time in ns, scaled to the echoes.

    Parameters
    ----------
    scan : Scan
    line : int, optional
        Grid line; or give ``col`` or ``path`` (mm points).
    kind : {"rf", "envelope", "db"}, default "rf"
    sampling : {"nearest", "bilinear"}, default "nearest"
    time : (start, stop), "auto" or "full", default "auto"
        The time range shown in ns: "auto" spans the echoes (samples above
        a tenth of the section's peak) with a margin.
    db_floor : float, default -60.0
        Lowest dB shown for ``kind="db"``.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np, ondavex
    >>> scan = ondavex.Scan.from_array(np.zeros((4, 6, 32), np.int8), samplerate=100.0)
    >>> ondavex.plot.bscan(scan, 2).get_ylabel()
    't (ns)'
    """
    section = scan.bscan(line, col=col, path=path, kind=kind, sampling=sampling)
    values = section.values.T  # (samples, positions)
    times = section.time
    period = 1000.0 / scan.samplerate
    if line is not None:
        where, axis = section.x, "x (mm)"
    elif col is not None:
        where, axis = section.y, "y (mm)"
    else:
        where, axis = section.distance, "distance along the path (mm)"
    step = float(np.diff(where).mean()) if where.size > 1 else scan.resolution / 1000.0
    x0, x1 = _edges(where, step)
    t0, t1 = _edges(times, period)
    ax = _axes(ax)
    if kind == "db":
        vmin, vmax = db_floor, 0.0
        label = "envelope (dB re full scale)"
    elif kind == "envelope":
        vmin, vmax = 0.0, max(1.0, float(values.max(initial=0.0)))
        label = "envelope (counts)"
    else:
        vmax = max(1.0, float(np.abs(values.astype(np.float64)).max(initial=0.0)))
        vmin = -vmax
        label = "amplitude (counts)"
    shown = ax.imshow(values, cmap=cmap or ("gray" if kind == "rf" else "magma"), aspect="auto",
                      extent=(x0, x1, t1, t0), interpolation="nearest", vmin=vmin, vmax=vmax)
    if time == "auto":
        strength = section.values if kind != "db" else 10.0 ** (section.values / 20.0)
        low, high = _echo_span(strength, times)
        ax.set_ylim(high + period / 2, low - period / 2)
    elif time != "full":
        start, stop = (float(v) for v in time)
        ax.set_ylim(stop, start)
    ax.set_xlabel(axis)
    ax.set_ylabel("t (ns)")
    where_text = f"line {line}" if line is not None else f"column {col}" if col is not None else "path"
    ax.set_title(f"B-scan, {where_text}" if title is None else title)
    ax.figure.colorbar(shown, ax=ax, label=label)
    return ax


def ascan(scan: Scan, line: int, col: int, ax: Axes | None = None, *, envelope: bool = True,
          gate: tuple[float, int] | tuple[float, int, int] | None = None,
          window: tuple[float, float] | None = None, title: str | None = None) -> Axes:
    """Draw one A-scan against time in ns, with its envelope, a gate and a window.

    Parameters
    ----------
    scan : Scan
    line, col : int
        Grid position.
    envelope : bool, default True
        Also draw the Hilbert envelope.
    gate : (threshold, length) or (threshold, length, pre), optional
        Shade the samples :meth:`ondavex.Scan.gate` would keep (``pre``
        samples before the first crossing, shifted to fit) and draw the
        threshold level.
    window : (start, stop), optional
        Mark a time window in ns, as a C-scan ``window`` would use it.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np, ondavex
    >>> cube = np.zeros((2, 2, 64), np.int8)
    >>> cube[..., 30] = 100
    >>> scan = ondavex.Scan.from_array(cube, samplerate=100.0)
    >>> len(ondavex.plot.ascan(scan, 0, 1, gate=(0.5, 16)).lines)
    4
    """
    from . import _gating
    from .preprocessing import envelope as hilbert_envelope

    nlines, cols, scanlen = scan.shape
    if not (-nlines <= line < nlines and -cols <= col < cols):
        raise IndexError(f"position ({line}, {col}) is outside the {nlines} x {cols} grid")
    pre = 0
    if gate is not None:
        pre = int(gate[2]) if len(gate) > 2 else 0
        _gating.check_gate_arguments(float(gate[0]), int(gate[1]), pre, scanlen)
    signal = scan.cube[line, col]
    time = scan.time  # of a gated scan, the gated axis that C-scan windows use
    ax = _axes(ax)
    ax.plot(time, signal, color="tab:blue", linewidth=0.8, label="A-scan")
    if envelope:
        env = hilbert_envelope(signal.astype(np.float32)[None, :])[0]
        ax.plot(time, env, color="tab:orange", linewidth=1.2, label="envelope")
    period = 1000.0 / scan.samplerate
    if gate is not None:
        threshold, length = float(gate[0]), int(gate[1])
        level = threshold * 127.0
        ax.axhline(level, color="tab:red", linestyle="--", linewidth=0.8, label="threshold")
        ax.axhline(-level, color="tab:red", linestyle="--", linewidth=0.8)
        crossing = int(_gating.first_crossings(signal[None, :], threshold)[0])
        if crossing >= 0:
            start = min(max(crossing - pre, 0), scanlen - length)
            ax.axvspan(time[start], time[start] + length * period, color="tab:red", alpha=0.12,
                       label=f"gate ({length} samples, {pre} before)")
    if window is not None:
        ax.axvspan(float(window[0]), float(window[1]), color="tab:green", alpha=0.12,
                   label=f"window {window[0]:g}-{window[1]:g} ns")
    ax.set_xlabel("t (ns)")
    ax.set_ylabel("amplitude (counts)")
    ax.set_title(f"A-scan at line {line}, column {col}" if title is None else title)
    ax.legend(loc="upper right", fontsize="small")
    return ax


def bandwidth(freqs: npt.ArrayLike, psd: npt.ArrayLike, drop_db: float = 6.0) -> tuple[float, float, float]:
    """Peak frequency and the band where a power spectrum stays within
    ``drop_db`` of its peak, (peak, low, high) in the unit of ``freqs``.

    The edges are interpolated linearly in dB between the bins around them.

    Examples
    --------
    >>> import numpy as np, ondavex
    >>> f = np.linspace(0, 100, 101)
    >>> p = np.exp(-0.5 * ((f - 50) / 10) ** 2) ** 2   # a Gaussian amplitude spectrum, squared
    >>> [round(v, 1) for v in ondavex.plot.bandwidth(f, p)]
    [50.0, 38.3, 61.7]
    """
    f = np.asarray(freqs, dtype=np.float64)
    level = 10.0 * np.log10(np.maximum(np.asarray(psd, dtype=np.float64), np.finfo(np.float64).tiny))
    peak = int(np.argmax(level))
    edge = level[peak] - drop_db

    def crossing(indices: np.ndarray) -> float:
        for i, j in zip(indices[:-1], indices[1:]):
            if level[j] < edge:
                return float(f[i] + (f[j] - f[i]) * (level[i] - edge) / (level[i] - level[j]))
        return float(f[indices[-1]])

    low = crossing(np.arange(peak, -1, -1))
    high = crossing(np.arange(peak, f.size))
    return float(f[peak]), low, high


def spectrum(freqs: npt.ArrayLike, psd: npt.ArrayLike, ax: Axes | None = None, *, db: bool = True,
             markers: bool = True, title: str | None = None) -> Axes:
    """Draw a power spectral density against frequency in MHz, with its peak
    and -6 dB bandwidth marked.

    Parameters
    ----------
    freqs : array_like, MHz
        As :meth:`ondavex.Scan.psd` returns them.
    psd : array_like
        One spectrum, or several as rows (their mean is drawn).
    db : bool, default True
        Draw ``10 log10(psd)``.
    markers : bool, default True
        Mark the peak and the -6 dB band and write them in the legend.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np, ondavex
    >>> scan = ondavex.Scan.from_array(np.ones((1, 2, 64), np.int8), samplerate=100.0)
    >>> ondavex.plot.spectrum(*scan.psd(32)).get_xlabel()
    'f (MHz)'
    """
    f = np.asarray(freqs, dtype=np.float64)
    p = np.asarray(psd, dtype=np.float64)
    if p.ndim == 2:
        p = p.mean(axis=0)
    if p.shape != f.shape:
        raise ValueError(f"psd of shape {p.shape} does not match {f.size} frequencies")
    if f.size and f.max() > 1e5:
        raise ValueError(f"frequencies up to {f.max():g} look like Hz; give MHz (Scan.psd returns MHz)")
    ax = _axes(ax)
    values = 10.0 * np.log10(np.maximum(p, np.finfo(np.float64).tiny)) if db else p
    ax.plot(f, values, color="tab:blue", label="PSD")
    if markers and f.size > 1 and p.max(initial=0.0) > 0:
        peak, low, high = bandwidth(f, p)
        top = float(values[int(np.argmax(p))])
        ax.axvline(peak, color="tab:red", linewidth=0.8, label=f"peak {peak:.1f} MHz")
        share = f", {100.0 * (high - low) / peak:.0f}%" if peak > 0 else ""
        ax.axvspan(low, high, color="tab:orange", alpha=0.15,
                   label=f"-6 dB band {low:.1f}-{high:.1f} MHz ({high - low:.1f} MHz{share})")
        if db:
            ax.axhline(top - 6.0, color="tab:orange", linestyle=":", linewidth=0.8)
        ax.legend(loc="upper right", fontsize="small")
    ax.set_xlabel("f (MHz)")
    ax.set_ylabel("PSD (dB re 1 count²/MHz)" if db else "PSD (counts²/MHz)")
    ax.set_title("Mean power spectral density" if title is None else title)
    ax.grid(True, alpha=0.3)
    return ax

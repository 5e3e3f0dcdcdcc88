"""Pictures of a scan: C-scan, B-scan, A-scan and spectrum (needs matplotlib).

Every function draws into ``ax`` when given, else into a new figure of
``matplotlib.pyplot``, and returns the axes.

Examples
--------
>>> import matplotlib
>>> matplotlib.use("Agg")
>>> import numpy as np, ondavex
>>> cube = np.zeros((8, 10, 64), np.int8)
>>> cube[..., 20] = 80
>>> scan = ondavex.Scan.from_array(cube, samplerate=250.0, resolution=100.0)
>>> ax = ondavex.plot.cscan(scan)
>>> ax.get_xlabel()
'x (mm)'
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .scan import CScanMode, Scan

try:
    import matplotlib
except ImportError as err:  # pragma: no cover - exercised only without the extra
    raise ImportError("ondavex.plot needs matplotlib: pip install 'ondavex[plot]'") from err

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["ascan", "bscan", "cscan", "spectrum"]

del matplotlib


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


def cscan(scan_or_image: Scan | npt.ArrayLike, ax: Axes | None = None, *, mode: CScanMode = "absmax",
          window: tuple[float, float] | None = None, resolution: float | None = None,
          cmap: str = "viridis", title: str | None = None, **imshow: Any) -> Axes:
    """Draw a C-scan with mm axes and a colour bar.

    Parameters
    ----------
    scan_or_image : Scan or array_like
        A scan (reduced with ``mode`` and ``window``, see
        :meth:`ondavex.Scan.cscan`) or a ready (lines, columns) image.
    ax : matplotlib Axes, optional
    mode, window
        Passed to :meth:`ondavex.Scan.cscan` for a scan.
    resolution : float, optional
        Lateral step in um for an image; a scan brings its own. Without it
        the axes count pixels.
    cmap : str, default "viridis"
    title : str, optional
    **imshow
        Further arguments of ``Axes.imshow`` (``vmin``, ``vmax``...).

    Returns
    -------
    matplotlib Axes
    """
    if isinstance(scan_or_image, Scan):
        image = np.asarray(scan_or_image.cscan(mode, window))
        step_um: float | None = scan_or_image.resolution
        default_title = f"C-scan ({mode})"
    else:
        image = np.asarray(scan_or_image)
        if image.ndim != 2:
            raise ValueError(f"a C-scan image must be 2-D (lines, columns), got shape {image.shape}")
        step_um = resolution
        default_title = "C-scan"
    ax = _axes(ax)
    if step_um is None:
        extent = (-0.5, image.shape[1] - 0.5, image.shape[0] - 0.5, -0.5)
        unit = "pixel"
    else:
        step = step_um / 1000.0
        x0, x1 = _edges(np.arange(image.shape[1]) * step, step)
        y0, y1 = _edges(np.arange(image.shape[0]) * step, step)
        extent = (x0, x1, y1, y0)
        unit = "mm"
    shown = ax.imshow(image, cmap=cmap, extent=extent, origin="upper", interpolation="nearest", **imshow)
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    ax.set_title(default_title if title is None else title)
    ax.figure.colorbar(shown, ax=ax, label="amplitude" if image.dtype != np.float32 else "energy")
    return ax


def bscan(scan: Scan, line: int, ax: Axes | None = None, *, cmap: str = "gray",
          title: str | None = None) -> Axes:
    """Draw the B-scan of one line: position in mm against time in ns.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np, ondavex
    >>> scan = ondavex.Scan.from_array(np.zeros((4, 6, 32), np.int8), samplerate=100.0)
    >>> ondavex.plot.bscan(scan, 2).get_ylabel()
    't (ns)'
    """
    nlines = scan.shape[0]
    if not -nlines <= line < nlines:
        raise IndexError(f"line {line} is outside the scan's {nlines} lines")
    section = scan.cube[line].T  # (samples, columns)
    time, x = scan.time, scan.x
    period = 1000.0 / scan.samplerate
    x0, x1 = _edges(x, scan.resolution / 1000.0)
    t0, t1 = _edges(time, period)
    ax = _axes(ax)
    limit = max(1, int(np.abs(section.astype(np.int16)).max(initial=0)))
    shown = ax.imshow(section, cmap=cmap, aspect="auto", extent=(x0, x1, t1, t0), vmin=-limit, vmax=limit,
                      interpolation="nearest")
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("t (ns)")
    ax.set_title(f"B-scan, line {line}" if title is None else title)
    ax.figure.colorbar(shown, ax=ax, label="amplitude")
    return ax


def ascan(scan: Scan, line: int, col: int, ax: Axes | None = None, *, envelope: bool = True,
          gate: tuple[float, int] | None = None, title: str | None = None) -> Axes:
    """Draw one A-scan against time in ns, with its envelope and a gate.

    Parameters
    ----------
    scan : Scan
    line, col : int
        Grid position.
    envelope : bool, default True
        Also draw the Hilbert envelope.
    gate : (threshold, length), optional
        Shade the window :meth:`ondavex.Scan.gate` would keep and draw the
        threshold level.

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
    if gate is not None:
        _gating.check_gate_arguments(float(gate[0]), int(gate[1]), 0, scanlen)
    signal = scan.cube[line, col]
    time = scan.time
    ax = _axes(ax)
    ax.plot(time, signal, color="tab:blue", linewidth=0.8, label="A-scan")
    if envelope:
        env = hilbert_envelope(signal.astype(np.float32)[None, :])[0]
        ax.plot(time, env, color="tab:orange", linewidth=1.2, label="envelope")
    if gate is not None:
        threshold, length = gate
        level = threshold * 127.0
        ax.axhline(level, color="tab:red", linestyle="--", linewidth=0.8, label="threshold")
        ax.axhline(-level, color="tab:red", linestyle="--", linewidth=0.8)
        crossing = int(_gating.first_crossings(signal[None, :], float(threshold))[0])
        if crossing >= 0:
            start = min(crossing, scanlen - int(length))
            period = 1000.0 / scan.samplerate
            ax.axvspan(time[start], time[start] + int(length) * period, color="tab:red", alpha=0.12,
                       label="gate")
    ax.set_xlabel("t (ns)")
    ax.set_ylabel("amplitude")
    ax.set_title(f"A-scan at line {line}, column {col}" if title is None else title)
    ax.legend(loc="upper right", fontsize="small")
    return ax


def spectrum(freqs: npt.ArrayLike, psd: npt.ArrayLike, ax: Axes | None = None, *, db: bool = True,
             title: str | None = None) -> Axes:
    """Draw a power spectral density against frequency in MHz.

    Parameters
    ----------
    freqs : array_like, MHz
    psd : array_like
        One spectrum, or several as rows (their mean is drawn).
    db : bool, default True
        Draw ``10 log10(psd)``.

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
    ax = _axes(ax)
    values = 10.0 * np.log10(np.maximum(p, np.finfo(np.float64).tiny)) if db else p
    ax.plot(f, values, color="tab:blue")
    ax.set_xlabel("f (MHz)")
    ax.set_ylabel("PSD (dB)" if db else "PSD")
    ax.set_title("Mean power spectral density" if title is None else title)
    ax.grid(True, alpha=0.3)
    return ax

"""Signal preprocessing on (A-scans, samples) float32 matrices.

Every function takes one signal ``(n_samples,)`` or a matrix of signals
``(n_signals, n_samples)``, filters each signal on its own and returns a
new float32 array of the same shape (``gate`` keeps fewer samples). Get
the matrix of a scan with :meth:`ondavex.Scan.normalized`. Frequencies and
sampling rates are in MHz, like :attr:`ondavex.Scan.samplerate`; values
that look like Hz are refused with a hint.

Examples
--------
>>> import numpy as np
>>> from ondavex import preprocessing
>>> signals = np.random.default_rng(0).standard_normal((4, 256)).astype(np.float32)
>>> preprocessing.lp(signals, cutoff=20.0, fs=250.0).shape
(4, 256)
>>> preprocessing.envelope(signals).dtype
dtype('float32')
>>> preprocessing.lp(signals, cutoff=20e6, fs=250e6)
Traceback (most recent call last):
...
ValueError: fs=250000000.0 looks like Hz: ondavex takes MHz (250 MHz if it is in Hz)
"""

from __future__ import annotations

import operator
from typing import Callable, Literal, TypeVar

import numpy as np
import numpy.typing as npt

from _ondavex import preprocessing as _native

from ._units import filter_frequencies

__all__ = ["bp", "detrend", "envelope", "gate", "lp", "medfilt", "moving_average", "normalize", "savgol"]

Signals = npt.NDArray[np.float32]


def _rows(data: npt.ArrayLike) -> tuple[Signals, bool]:
    """``data`` as a float32 matrix of signals, and whether it was one signal."""
    array = np.asarray(data, dtype=np.float32)
    if array.ndim == 1:
        return array[None, :], True
    if array.ndim != 2:
        raise ValueError(f"data must be one signal (n_samples,) or a matrix (n_signals, n_samples), "
                         f"got shape {array.shape}")
    return array, False


def _apply(kernel: Callable[..., Signals], data: npt.ArrayLike, *args: object) -> Signals:
    rows, one = _rows(data)
    out = kernel(rows, *args)
    return out[0] if one else out


# Docstring pieces every function shares, filled in by _documented.
_SHARED_DOCS = {
    "data": "data : array_like\n        One signal ``(n_samples,)`` or signals ``(n_signals, n_samples)``.",
    "returns": "Returns\n    -------\n    numpy.ndarray\n        float32, the shape of ``data``.",
}

F = TypeVar("F", bound=Callable[..., Signals])


def _documented(function: F) -> F:
    function.__doc__ = (function.__doc__ or "") % _SHARED_DOCS
    return function


def _count(value: object, name: str, minimum: int) -> int:
    """A whole number of at least ``minimum``."""
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {value!r}") from None
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    return int(number)


@_documented
def lp(data: npt.ArrayLike, cutoff: float, fs: float) -> Signals:
    """Butterworth low-pass filter of order 3, one causal pass.

    The filter runs forward only, from a zero state (like
    ``scipy.signal.sosfilt`` with ``butter(3, cutoff, fs=fs, output="sos")``),
    so its output lags the input by the filter's group delay.

    Parameters
    ----------
    %(data)s
    cutoff : float
        Cutoff frequency in MHz, between 0 and ``fs / 2``.
    fs : float
        Sampling rate in MHz.

    %(returns)s

    Raises
    ------
    ValueError
        If ``fs`` is not a plausible sampling rate in MHz (a value that
        looks like Hz says so), or ``cutoff`` is not inside ``(0, fs / 2)``.

    Examples
    --------
    >>> import numpy as np
    >>> from ondavex import preprocessing
    >>> step = np.ones(400, np.float32)
    >>> float(preprocessing.lp(step, cutoff=10.0, fs=100.0)[-1])  # unit gain at DC
    1.0
    """
    checked = filter_frequencies("lp", {"cutoff": cutoff, "fs": fs})
    return _apply(_native.lp, data, checked["cutoff"], checked["fs"])


@_documented
def bp(data: npt.ArrayLike, cutoff_low: float, cutoff_high: float, fs: float) -> Signals:
    """Butterworth band-pass filter of order 3 (6 poles), one causal pass.

    The filter runs forward only, from a zero state, in second-order
    sections (like ``scipy.signal.sosfilt`` with ``butter(3, [cutoff_low,
    cutoff_high], "bandpass", fs=fs, output="sos")``), so narrow and low
    bands stay exact.

    Parameters
    ----------
    %(data)s
    cutoff_low, cutoff_high : float
        Edges of the pass band in MHz, ``0 < cutoff_low < cutoff_high < fs / 2``.
    fs : float
        Sampling rate in MHz.

    %(returns)s

    Raises
    ------
    ValueError
        If ``fs`` is not a plausible sampling rate in MHz (a value that
        looks like Hz says so), or the band is empty or outside ``(0, fs / 2)``.

    Examples
    --------
    >>> import numpy as np
    >>> from ondavex import preprocessing
    >>> t = np.arange(2000) / 250.0  # us at 250 MHz
    >>> echo = np.sin(2 * np.pi * 30.0 * t) + np.sin(2 * np.pi * 1.0 * t)
    >>> out = preprocessing.bp(echo.astype(np.float32), 20.0, 40.0, fs=250.0)
    >>> round(float(np.abs(out[1000:]).max()), 1)  # the 30 MHz tone passes, 1 MHz is gone
    1.0
    """
    checked = filter_frequencies("bp", {"cutoff_low": cutoff_low, "cutoff_high": cutoff_high, "fs": fs})
    return _apply(_native.bp, data, checked["cutoff_low"], checked["cutoff_high"], checked["fs"])


@_documented
def normalize(data: npt.ArrayLike, mode: Literal["minmax", "max", "zscore"] = "minmax") -> Signals:
    """Scale each signal on its own.

    Parameters
    ----------
    %(data)s
    mode : {"minmax", "max", "zscore"}, default "minmax"
        ``"minmax"``: to ``[0, 1]``; ``"max"``: divided by the signal's own
        largest absolute value (sign kept, in ``[-1, 1]``); ``"zscore"``:
        zero mean and unit (population) variance. Constant signals give 0
        (``"max"``: an all-zero signal stays 0).

    %(returns)s

    Examples
    --------
    >>> from ondavex import preprocessing
    >>> preprocessing.normalize([[-4.0, 2.0], [2.0, 6.0]], "max")
    array([[-1.        ,  0.5       ],
           [ 0.33333334,  1.        ]], dtype=float32)
    """
    if mode not in ("minmax", "max", "zscore"):
        raise ValueError(f"unknown normalization mode {mode!r}; choose from 'minmax', 'max', 'zscore'")
    return _apply(_native.normalize, data, mode)


@_documented
def savgol(data: npt.ArrayLike, window_length: int = 5, polyorder: int = 2) -> Signals:
    """Savitzky-Golay smoothing, as ``scipy.signal.savgol_filter(..., mode="interp")``.

    Each output is the least-squares polynomial of its window read at the
    window's midpoint (for an even window, half a sample after the output,
    as in SciPy); the first and last half-windows come from one fit each.

    Parameters
    ----------
    %(data)s
    window_length : int, default 5
        Samples in each fit, at most ``n_samples``.
    polyorder : int, default 2
        Degree of the polynomial, below ``window_length``.

    %(returns)s

    Examples
    --------
    >>> import numpy as np
    >>> from ondavex import preprocessing
    >>> preprocessing.savgol(np.arange(6.0) ** 2, 5, 2).round(3)  # a parabola is its own fit
    array([ 0.,  1.,  4.,  9., 16., 25.], dtype=float32)
    """
    return _apply(_native.savgol, data, _count(window_length, "window_length", 1),
                  _count(polyorder, "polyorder", 0))


@_documented
def medfilt(data: npt.ArrayLike, kernel_size: int = 3) -> Signals:
    """Running median with the signal mirrored at both ends.

    As ``scipy.ndimage.median_filter(..., mode="mirror")`` per signal; NaN
    counts as larger than every number. A kernel longer than the signal
    keeps reflecting it, at a cost that follows the signal, not the kernel.

    Parameters
    ----------
    %(data)s
    kernel_size : int, default 3
        Odd number of samples in each window.

    %(returns)s

    Examples
    --------
    >>> from ondavex import preprocessing
    >>> preprocessing.medfilt([5.0, 1.0, 9.0, 2.0], 3)
    array([1., 5., 2., 9.], dtype=float32)
    """
    return _apply(_native.medfilt, data, _count(kernel_size, "kernel_size", 1))


@_documented
def gate(data: npt.ArrayLike, start: int = 0, end: int = 0) -> Signals:
    """Samples ``start`` to ``end - 1`` of every signal, as a new array.

    Parameters
    ----------
    data : array_like
        One signal ``(n_samples,)`` or signals ``(n_signals, n_samples)``;
        left unchanged.
    start : int, default 0
        First sample to keep.
    end : int, default 0
        Sample after the last one kept; 0 means ``n_samples``.

    Returns
    -------
    numpy.ndarray
        float32, ``(n_signals, end - start)`` (or ``(end - start,)``).

    Examples
    --------
    >>> from ondavex import preprocessing
    >>> preprocessing.gate([[0.0, 1.0, 2.0, 3.0]], 1, 3)
    array([[1., 2.]], dtype=float32)
    """
    return _apply(_native.gate, data, _count(start, "start", 0), _count(end, "end", 0))


@_documented
def detrend(data: npt.ArrayLike) -> Signals:
    """Each signal minus its least-squares straight line, as ``scipy.signal.detrend``.

    Parameters
    ----------
    %(data)s

    %(returns)s

    Examples
    --------
    >>> from ondavex import preprocessing
    >>> preprocessing.detrend([1.0, 3.0, 5.0, 7.0])
    array([0., 0., 0., 0.], dtype=float32)
    """
    return _apply(_native.detrend, data)


@_documented
def envelope(data: npt.ArrayLike) -> Signals:
    """Hilbert envelope: ``abs(scipy.signal.hilbert(signal))`` of each signal.

    Parameters
    ----------
    %(data)s

    %(returns)s

    Examples
    --------
    >>> import numpy as np
    >>> from ondavex import preprocessing
    >>> tone = np.cos(2 * np.pi * 4 * np.arange(64) / 64)
    >>> bool(np.allclose(preprocessing.envelope(tone), 1.0, atol=1e-6))
    True
    """
    return _apply(_native.envelope, data)


@_documented
def moving_average(data: npt.ArrayLike, window: int = 5) -> Signals:
    """Running mean over ``window`` samples, the signal padded with zeros.

    Values near the ends are pulled toward 0. An even window reaches one
    sample further right than left (``scipy.ndimage.uniform_filter1d`` with
    ``mode="constant"`` and ``origin=-1``); a window longer than the signal
    still averages over ``window`` samples, most of them padding.

    Parameters
    ----------
    %(data)s
    window : int, default 5
        Samples in each mean, at least 1.

    %(returns)s

    Examples
    --------
    >>> from ondavex import preprocessing
    >>> preprocessing.moving_average([3.0, 3.0, 3.0], 3)
    array([2., 3., 2.], dtype=float32)
    """
    return _apply(_native.moving_average, data, _count(window, "window", 1))

"""Signal analysis: kurtosis, magnitude spectra and spectral features.

Times are in ns and frequencies in MHz, like the rest of ondavex. The
spectral features of a PSD matrix give frequencies in the unit of the
``freqs`` they are handed.

Examples
--------
>>> import numpy as np, ondavex
>>> from ondavex import utils
>>> cube = np.zeros((1, 2, 256), np.int8)
>>> cube[..., 100] = 120
>>> scan = ondavex.Scan.from_array(cube, samplerate=250.0)
>>> utils.kurt(scan.normalized()).round(1)
array([254., 254.])
>>> freqs, psd = scan.psd(64)
>>> utils.spectral_centroid(freqs, psd).shape
(2,)
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from _ondavex.utils import (
    fft_spec as _fft_spec,
)
from _ondavex.utils import (
    kurt,
    spectral_centroid,
    spectral_energy_ratio,
    spectral_entropy,
    spectral_flatness,
    time_index,
)

from ._units import spacing_ns

__all__ = ["fft_spec", "kurt", "spectral_centroid", "spectral_energy_ratio", "spectral_entropy",
           "spectral_flatness", "time_index"]


def fft_spec(signal: npt.ArrayLike, d: float = 1.0) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Magnitude spectrum of one signal and its frequencies in MHz.

    ``abs(numpy.fft.rfft(signal))`` with ``numpy.fft.rfftfreq(len(signal),
    d)``, the frequencies in MHz for a sample spacing in ns.

    Parameters
    ----------
    signal : array_like
        One signal ``(n_samples,)``, at least one sample.
    d : float, default 1.0
        Sample spacing in ns, ``1000 / samplerate`` for a sampling rate in
        MHz (:attr:`ondavex.Scan.samplerate`).

    Returns
    -------
    magnitude : numpy.ndarray
        float64, ``n_samples // 2 + 1`` bins, not normalised.
    freqs : numpy.ndarray
        float64, the bins' frequencies in MHz.

    Raises
    ------
    ValueError
        If ``signal`` is not one non-empty signal, or ``d`` is not a
        plausible spacing in ns (a value that looks like seconds says so).

    Examples
    --------
    >>> from ondavex import utils
    >>> magnitude, freqs = utils.fft_spec([1.0, 1.0, 1.0, 1.0], d=4.0)  # 250 MHz
    >>> magnitude, freqs
    (array([4., 0., 0.]), array([  0. ,  62.5, 125. ]))
    """
    spacing = spacing_ns(d)
    samples = np.asarray(signal, dtype=np.float32)
    if samples.ndim != 1 or samples.size == 0:
        raise ValueError(f"signal must be one signal of at least one sample, got shape {samples.shape}")
    # A spacing in us gives frequencies in MHz.
    return _fft_spec(samples, spacing * 1e-3)

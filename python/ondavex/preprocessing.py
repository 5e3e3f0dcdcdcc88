"""Signal preprocessing on (A-scans, samples) float32 matrices.

Every function returns a new float32 array of the same shape. Get the matrix
of a scan with :meth:`ondavex.Scan.normalized`; ``fs`` is in Hz.

Examples
--------
>>> import numpy as np
>>> from ondavex import preprocessing
>>> signals = np.random.default_rng(0).standard_normal((4, 256)).astype(np.float32)
>>> preprocessing.lp(signals, cutoff=20e6, fs=250e6).shape
(4, 256)
>>> preprocessing.envelope(signals).dtype
dtype('float32')
"""

from _ondavex.preprocessing import (
    bp,
    detrend,
    envelope,
    gate,
    lp,
    medfilt,
    moving_average,
    normalize,
    savgol,
)

__all__ = ["bp", "detrend", "envelope", "gate", "lp", "medfilt", "moving_average", "normalize", "savgol"]

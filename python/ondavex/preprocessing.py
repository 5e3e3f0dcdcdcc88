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

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from _ondavex.preprocessing import (
    bp,
    detrend,
    envelope,
    lp,
    medfilt,
    moving_average,
    normalize,
    savgol,
)
from _ondavex.preprocessing import gate as _gate


def gate(data: npt.NDArray[np.float32], start: int = 0, end: int = 0) -> npt.NDArray[np.float32]:
    """Samples ``start`` to ``end - 1`` of every signal, as a new array.

    Parameters
    ----------
    data : numpy.ndarray
        Signals of shape (n_signals, scanlen); left unchanged.
    start : int
        First sample to keep.
    end : int
        Last sample to keep (exclusive); 0 means the full scan length.

    Returns
    -------
    numpy.ndarray
        A new float32 array of shape (n_signals, end - start).

    Examples
    --------
    >>> import numpy as np
    >>> from ondavex import preprocessing
    >>> preprocessing.gate(np.arange(8, dtype=np.float32).reshape(1, 8), 2, 6)
    array([[2., 3., 4., 5.]], dtype=float32)
    """
    return _gate(data, start, end)


__all__ = ["bp", "detrend", "envelope", "gate", "lp", "medfilt", "moving_average", "normalize", "savgol"]

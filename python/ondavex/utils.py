"""Signal analysis: kurtosis, magnitude spectra and spectral features.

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

from _ondavex.utils import (
    fft_spec,
    kurt,
    spectral_centroid,
    spectral_energy_ratio,
    spectral_entropy,
    spectral_flatness,
    time_index,
)

__all__ = ["fft_spec", "kurt", "spectral_centroid", "spectral_energy_ratio", "spectral_entropy",
           "spectral_flatness", "time_index"]

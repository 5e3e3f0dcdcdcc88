"""ondavex: scanning acoustic microscopy (SAM) data in Python.

A SAM scan is a grid of lines x columns positions with one A-scan (a time
series of int8 samples) at each.

- :func:`open` reads a ``.h5sam`` file (lazily by default) as a :class:`Scan`;
  :meth:`Scan.from_array` builds one from NumPy data; :func:`create` writes
  one block by block of lines through a :class:`ScanWriter`.
- :class:`Scan` holds a (lines, columns, samples) cube with its header, labels
  and starts: ``rotate``, ``flip``, ``crop``, ``window``, ``gate``,
  ``downsample``, ``cscan`` (amplitude, envelope, polarity, time of flight,
  depth, thickness and frequency images), ``bscan``, ``gain``, ``psd``,
  ``spectrogram``, ``stft``, ``save``, ``to_xarray``.
- :class:`Dataset` pools the A-scans of many scans into one float32 matrix
  for learning: ``from_scans``, ``load``, ``save``, ``convert``,
  ``preprocess``, ``relabel``, ``split``, ``kfold``, ``batches``, ``cubes``,
  ``cube``, ``to_torch``; a split's sides are :class:`DatasetPart` views.
- :mod:`ondavex.preprocessing` and :mod:`ondavex.utils` work on
  (A-scans, samples) float32 matrices (see :meth:`Scan.normalized`).
- :mod:`ondavex.regions` makes masks (labels, thresholds, rectangles and
  polygons in mm) and measures regions: area, contrast, SNR.
- :mod:`ondavex.plot` draws C-scans, labels, B-scans, A-scans and spectra (matplotlib).
- The ``ondavex`` command (``ondavex --help``) summarises files, draws
  C-scans and A-scans and converts scans into datasets.

Units: times in ns, frequencies and sampling rates in MHz, positions and
depths in mm, the lateral step in um, sound velocities in m/s, gains in dB;
lengths count samples only where a parameter's name ends in ``_samples``.

Examples
--------
>>> import numpy as np, ondavex
>>> cube = np.zeros((32, 32, 256), np.int8)
>>> cube[:, :, 60] = 90                      # a flat surface echo
>>> scan = ondavex.Scan.from_array(cube, samplerate=250.0, resolution=100.0)
>>> gated = scan.gate(0.5, 128, pre_samples=8)       # align on the surface echo
>>> int(gated.tzero), gated.shape
(208, (32, 32, 128))
>>> image = gated.cscan("absmax", window=(210.0, 260.0))
>>> image.shape, int(image.max())
((32, 32), 90)
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from . import preprocessing, regions, utils
from ._gating import GateReport, GateWarning
from ._labels import LabelNameWarning
from ._writer import ScanWriter, create
from .dataset import Dataset, DatasetPart
from .scan import Scan, open

if TYPE_CHECKING:
    from . import plot

__all__ = ["Dataset", "DatasetPart", "GateReport", "GateWarning", "LabelNameWarning", "Scan", "ScanWriter", "create",
           "open", "plot", "preprocessing", "regions", "utils"]
__version__ = "0.1.0"


def __getattr__(name: str) -> Any:
    # matplotlib is optional and slow to import: load the module on first use.
    if name == "plot":
        return importlib.import_module(".plot", __name__)
    raise AttributeError(f"module 'ondavex' has no attribute {name!r}")

"""xarray backend: ``xarray.open_dataarray("part.h5sam", engine="ondavex")``.

The signals stay on disk; xarray indexes them lazily and each read goes
through the region reader, so only the chunks under the selection are
inflated. Coordinates, labels and attributes are those of
:meth:`ondavex.Scan.to_xarray`.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import numpy as np
import xarray
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from ._dask import FileBlocks

SUFFIX = ".h5sam"


class OndavexBackendArray(BackendArray):
    """The signal cube of a file, read by blocks on indexing."""

    def __init__(self, blocks: FileBlocks) -> None:
        self.blocks = blocks
        self.shape = blocks.shape
        self.dtype = blocks.dtype

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        values: np.ndarray = indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.BASIC, self.blocks.__getitem__)
        return values


class OndavexBackendEntrypoint(BackendEntrypoint):
    """Opens a ``.h5sam`` scan as a Dataset with one lazy variable,
    ``amplitude`` (y, x, t), and its coordinates."""

    description = "Open scanning acoustic microscopy scans (.h5sam) with ondavex"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None) -> xarray.Dataset:
        from .scan import open as open_scan

        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError(f"the ondavex engine opens a path, not {type(filename_or_obj).__name__}")
        path = os.fspath(filename_or_obj)
        with open_scan(path) as scan:
            coords, attrs = scan._xarray_coords()
            shape = scan.shape
        data = indexing.LazilyIndexedArray(OndavexBackendArray(FileBlocks(os.path.abspath(path), shape)))
        variables = {"amplitude": xarray.Variable(("y", "x", "t"), data, attrs=attrs)}
        dropped = set(drop_variables or ())
        dataset = xarray.Dataset({k: v for k, v in variables.items() if k not in dropped},
                                 coords={k: v for k, v in coords.items() if k not in dropped})
        dataset.encoding["source"] = path
        return dataset

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        return os.fspath(filename_or_obj).lower().endswith(SUFFIX)

"""Regions of a C-scan and their statistics: defect area, contrast, SNR.

A region is a boolean mask of shape (lines, columns). Build masks from
labels, from a threshold on any image, or from rectangles and polygons in
mm; :func:`statistics` measures an image inside each region and in a band
around it.

Examples
--------
>>> import numpy as np, ondavex
>>> from ondavex import regions
>>> image = np.full((20, 20), 10.0)
>>> image[5:9, 5:9] = 50.0
>>> void = regions.threshold(image, above=30.0)
>>> table = regions.statistics(image, {"void": void}, resolution=100.0)
>>> table["void"]["area_mm2"], table["void"]["area_percent"], table["void"]["contrast"]
(0.16, 4.0, 40.0)
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

from .scan import Scan

if TYPE_CHECKING:
    import pandas

__all__ = ["by_label", "from_labels", "polygon", "rectangle", "statistics", "threshold"]

Grid = Union[Scan, tuple[int, int]]
Mask = npt.NDArray[np.bool_]


def _grid(scan_or_shape: Grid, resolution: float | None) -> tuple[tuple[int, int], float]:
    """(lines, columns) and the lateral step in mm."""
    if isinstance(scan_or_shape, Scan):
        nlines, cols, _ = scan_or_shape.shape
        return (nlines, cols), scan_or_shape.resolution / 1000.0
    if resolution is None:
        raise ValueError("a grid given by its shape needs resolution=, the lateral step in um")
    shape = tuple(int(v) for v in scan_or_shape)
    if len(shape) != 2:
        raise ValueError(f"the grid shape must be (lines, columns), got {scan_or_shape!r}")
    return (shape[0], shape[1]), float(resolution) / 1000.0


def _centres(shape: tuple[int, int], step: float) -> tuple[np.ndarray, np.ndarray]:
    """x and y in mm of every position, as (lines, columns) arrays."""
    return (np.broadcast_to(np.arange(shape[1]) * step, shape),
            np.broadcast_to((np.arange(shape[0]) * step)[:, None], shape))


def rectangle(scan_or_shape: Grid, x: tuple[float, float], y: tuple[float, float],
              resolution: float | None = None) -> Mask:
    """The positions whose centres lie in ``x[0] <= x <= x[1]``, ``y[0] <= y <= y[1]`` (mm).

    Parameters
    ----------
    scan_or_shape : Scan or (lines, columns)
    x, y : (float, float)
        mm, as :attr:`ondavex.Scan.x` and :attr:`ondavex.Scan.y`.
    resolution : float, optional
        Lateral step in um, for a grid given by its shape.
    """
    shape, step = _grid(scan_or_shape, resolution)
    xs, ys = _centres(shape, step)
    (x0, x1), (y0, y1) = sorted(map(float, x)), sorted(map(float, y))
    tolerance = 1e-9 * max(step, 1.0)
    return np.asarray((xs >= x0 - tolerance) & (xs <= x1 + tolerance) & (ys >= y0 - tolerance)
                      & (ys <= y1 + tolerance))


def polygon(scan_or_shape: Grid, vertices: Sequence[tuple[float, float]], resolution: float | None = None) -> Mask:
    """The positions whose centres lie inside a polygon of (x, y) vertices in mm (even-odd rule).

    Examples
    --------
    >>> from ondavex import regions
    >>> regions.polygon((4, 4), [(0, 0), (3, 0), (0, 3)], resolution=1000.0).sum()
    np.int64(10)
    """
    shape, step = _grid(scan_or_shape, resolution)
    corners = np.asarray(vertices, dtype=np.float64)
    if corners.ndim != 2 or corners.shape[1] != 2 or len(corners) < 3:
        raise ValueError(f"a polygon needs three or more (x, y) vertices in mm, got shape {corners.shape}")
    xs, ys = _centres(shape, step)
    inside = np.zeros(shape, dtype=bool)
    on_edge = np.zeros(shape, dtype=bool)
    tolerance = 1e-9 * max(step, 1.0)
    for (x0, y0), (x1, y1) in zip(corners, np.roll(corners, -1, axis=0)):
        spans = (y0 > ys) != (y1 > ys)
        with np.errstate(divide="ignore", invalid="ignore"):
            at = x0 + (ys - y0) * (x1 - x0) / (y1 - y0)
        inside ^= spans & (xs < at)
        # Centres on the boundary count as inside.
        cross = (x1 - x0) * (ys - y0) - (y1 - y0) * (xs - x0)
        length = np.hypot(x1 - x0, y1 - y0)
        within = ((np.minimum(x0, x1) - tolerance <= xs) & (xs <= np.maximum(x0, x1) + tolerance)
                  & (np.minimum(y0, y1) - tolerance <= ys) & (ys <= np.maximum(y0, y1) + tolerance))
        on_edge |= within & (np.abs(cross) <= tolerance * max(length, 1.0))
    return np.asarray(inside | on_edge)


def from_labels(scan_or_labels: Scan | npt.ArrayLike, *classes: str | int,
                names: Sequence[str] | None = None) -> Mask:
    """The positions labelled with any of ``classes`` (names or values).

    Examples
    --------
    >>> import numpy as np
    >>> from ondavex import regions
    >>> regions.from_labels(np.array([[0, 1], [2, 1]]), "void", names=["healthy", "void", "crack"])
    array([[False,  True],
           [False,  True]])
    """
    if isinstance(scan_or_labels, Scan):
        nlines, cols, _ = scan_or_labels.shape
        values = scan_or_labels.labels.reshape(nlines, cols)
        names = scan_or_labels.label_names if names is None else names
    else:
        values = np.asarray(scan_or_labels)
        if values.ndim != 2:
            raise ValueError(f"labels must be a (lines, columns) image, got shape {values.shape}")
    if not classes:
        raise ValueError("give one or more classes, by name or value")
    lookup = {name.lower(): value for value, name in enumerate(names or [])}
    lookup["unlabeled"] = -1
    wanted = []
    for item in classes:
        if isinstance(item, str):
            if item.lower() not in lookup:
                raise KeyError(f"no label named {item!r}; the names are {', '.join(names or []) or 'none'}")
            wanted.append(lookup[item.lower()])
        else:
            wanted.append(int(item))
    return np.isin(values, wanted)


def by_label(scan: Scan) -> dict[str, Mask]:
    """One mask per label name present in the scan (unlabeled included), for :func:`statistics`.

    Examples
    --------
    >>> import numpy as np, ondavex
    >>> from ondavex import regions
    >>> scan = ondavex.Scan.from_array(np.zeros((2, 2, 4), np.int8), 100.0, labels=[[0, 1], [1, 1]],
    ...                                label_names=["healthy", "void"])
    >>> {name: int(mask.sum()) for name, mask in regions.by_label(scan).items()}
    {'healthy': 1, 'void': 3}
    """
    nlines, cols, _ = scan.shape
    values = scan.labels.reshape(nlines, cols)
    names = scan.label_names
    masks = {}
    for value in np.unique(values):
        name = "unlabeled" if value == -1 else names[value] if 0 <= value < len(names) else f"class {value}"
        masks[name] = values == value
    return masks


def threshold(image: npt.ArrayLike, above: float | None = None, below: float | None = None) -> Mask:
    """The positions where ``image > above`` and/or ``image < below`` (NaN: never)."""
    values = np.asarray(image, dtype=np.float64)
    if above is None and below is None:
        raise ValueError("give above=, below= or both")
    mask = np.isfinite(values)
    if above is not None:
        mask &= values > float(above)
    if below is not None:
        mask &= values < float(below)
    return mask


def _dilate(mask: Mask, radius: int) -> Mask:
    """`mask` grown by `radius` positions in every direction (a square)."""
    grown = mask.copy()
    for axis in (0, 1):
        source = grown.copy()
        for shift in range(1, radius + 1):
            forward = [slice(None)] * 2
            backward = [slice(None)] * 2
            forward[axis], backward[axis] = slice(shift, None), slice(None, -shift)
            grown[tuple(forward)] |= source[tuple(backward)]
            grown[tuple(backward)] |= source[tuple(forward)]
    return grown


def _check_mask(mask: npt.ArrayLike, shape: tuple[int, ...], name: str) -> Mask:
    values = np.asarray(mask)
    if values.shape != shape:
        raise ValueError(f"region {name!r} has shape {values.shape}, the image {shape}")
    if values.dtype != np.bool_:
        raise TypeError(f"region {name!r} must be a boolean mask, got {values.dtype}")
    return values


def _db(ratio: float) -> float:
    return float(20.0 * np.log10(ratio)) if ratio > 0 and np.isfinite(ratio) else float("nan")


def statistics(image: npt.ArrayLike, regions: Mask | Mapping[str, npt.ArrayLike], *,
               resolution: float | None = None, band: float | None = None,
               as_frame: bool = False) -> dict[str, dict[str, float]] | pandas.DataFrame:
    """Area, level, contrast and SNR of each region of an image.

    Parameters
    ----------
    image : array_like, (lines, columns)
        Any C-scan (NaN positions are left out of the levels).
    regions : bool mask or mapping of name to bool mask
        One region (named ``"region"``) or several, each of the image's shape.
    resolution : float, optional
        Lateral step in um; without it areas are in pixels (``area_mm2`` NaN).
    band : float, optional
        Width in mm of the surrounding band that contrast and SNR compare
        against (default three positions, at least one).
    as_frame : bool, default False
        Return a ``pandas.DataFrame`` (one row per region) instead of a dict.

    Returns
    -------
    dict of name to dict, or pandas.DataFrame
        ``pixels``, ``area_mm2``, ``area_percent`` (of the image), ``mean``,
        ``std``, ``min``, ``max``, ``band_mean``, ``band_std``, ``contrast``
        (mean minus band mean), ``contrast_db`` (20 log10 of mean over band
        mean), ``snr_db`` (20 log10 of the contrast over the band's standard
        deviation).
    """
    values = np.asarray(image, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"the image must be 2-D (lines, columns), got shape {values.shape}")
    named = {"region": regions} if not isinstance(regions, Mapping) else dict(regions)
    step = None if resolution is None else float(resolution) / 1000.0
    if band is None:
        radius = 3
    else:
        if step is None:
            raise ValueError("band= in mm needs resolution=")
        radius = max(1, int(round(float(band) / step)))
    valid = np.isfinite(values)
    table: dict[str, dict[str, float]] = {}
    for name, region in named.items():
        mask = _check_mask(region, values.shape, name)
        inside = values[mask & valid]
        ring = _dilate(mask, radius) & ~mask & valid
        around = values[ring]
        pixels = int(mask.sum())

        def level(data: np.ndarray, reduce: Any) -> float:
            return float(reduce(data)) if data.size else float("nan")

        mean, band_mean = level(inside, np.mean), level(around, np.mean)
        band_std = level(around, np.std)
        contrast = mean - band_mean
        table[name] = {
            "pixels": pixels,
            "area_mm2": pixels * float(resolution) ** 2 / 1e6 if resolution is not None else float("nan"),
            "area_percent": 100.0 * pixels / values.size if values.size else float("nan"),
            "mean": mean,
            "std": level(inside, np.std),
            "min": level(inside, np.min),
            "max": level(inside, np.max),
            "band_mean": band_mean,
            "band_std": band_std,
            "contrast": contrast,
            "contrast_db": _db(abs(mean) / abs(band_mean)) if band_mean else float("nan"),
            "snr_db": _db(abs(contrast) / band_std) if band_std else float("nan"),
        }
    if not as_frame:
        return table
    try:
        import pandas
    except ImportError as err:
        raise ImportError("as_frame=True needs pandas: pip install pandas") from err
    return pandas.DataFrame.from_dict(table, orient="index")

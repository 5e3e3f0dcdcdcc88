"""Label arguments checked before the backend sees them: their shape against
the grid, their values against the names, the names against the rules the
backend would otherwise enforce by printing a line or renaming, and names
looked up by the operations that take one."""

from __future__ import annotations

import warnings
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from _ondavex import SAMLabels

from ._arrays import to_int8

HEALTHY, UNLABELED = "healthy", "unlabeled"


class LabelNameWarning(UserWarning):
    """A label name was changed to follow the label rules (label 0 is always
    ``"healthy"``)."""


def per_ascan(values: npt.ArrayLike, grid: tuple[int, int], what: str) -> np.ndarray:
    """`values` as a flat array of one value per A-scan, given either as a
    (lines, columns) image or flat; anything else (a transposed image, the
    wrong count) is refused with both shapes."""
    array = np.asarray(values)
    nlines, cols = grid
    if array.shape == (nlines, cols) or array.shape == (nlines * cols,):
        return array.reshape(-1)
    raise ValueError(f"{what} has shape {array.shape} ({array.size} values); the grid has {nlines} lines x "
                     f"{cols} columns: give a ({nlines}, {cols}) array or a flat one of {nlines * cols} values")


def checked_labels(labels: npt.ArrayLike, label_names: Sequence[str], grid: tuple[int, int],
                   stacklevel: int) -> SAMLabels:
    """A label set for a grid, refusing what the backend would store and
    trip over later, and renaming class 0 with a warning instead of a
    printed line."""
    values = np.ascontiguousarray(to_int8(per_ascan(labels, grid, "labels"), "labels"))
    names = checked_names(label_names, stacklevel + 1)
    if values.size and values.min() < -1:
        raise ValueError(f"labels must be -1 (unlabeled) or a class value >= 0; found {int(values.min())}")
    if names and values.size and values.max() >= len(names):
        raise ValueError(f"labels go up to {int(values.max())}, but label_names names only the values "
                         f"0 to {len(names) - 1}")
    return SAMLabels(values, names)


def checked_names(label_names: Sequence[str], stacklevel: int) -> list[str]:
    if isinstance(label_names, str):
        raise TypeError("label_names must be a sequence of names, not one str")
    names = list(label_names)
    for k, name in enumerate(names):
        if not isinstance(name, str):
            raise TypeError(f"label_names[{k}] must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError(f"label_names[{k}] is empty")
    if not names:
        return names
    if _fold(names[0]) != HEALTHY:
        warnings.warn(f"label_names[0] is {names[0]!r}, but label 0 is always named 'healthy': "
                      f"{names[0]!r} becomes 'healthy'; give the other classes the values 1, 2, ...",
                      LabelNameWarning, stacklevel=stacklevel + 1)
    names[0] = HEALTHY  # also mends the letter case, which lookups ignore anyway
    seen: dict[str, int] = {}
    for k, name in enumerate(names):
        folded = _fold(name)
        if k and folded in (HEALTHY, UNLABELED):
            raise ValueError(f"label_names[{k}] is {name!r}, a name reserved for the value "
                             f"{0 if folded == HEALTHY else -1}")
        if folded in seen:
            raise ValueError(f"label_names[{seen[folded]}] and label_names[{k}] are both {name!r} "
                             "(names compare without regard to letter case)")
        seen[folded] = k
    return names


def _fold(name: str) -> str:
    # The backend folds ASCII letters only.
    return name.encode("utf-8", "surrogateescape").lower().decode("utf-8", "surrogateescape")


def value_of(samlabels: SAMLabels, label: int | str) -> int | str:
    """`label` for a backend lookup; a name that names no class raises
    KeyError, as a dict lookup would."""
    if isinstance(label, str) and _fold(label) != UNLABELED and samlabels.name_to_value(label) == -1:
        raise KeyError(f"no class is named {label!r}; the names are {samlabels.label_names}")
    return label

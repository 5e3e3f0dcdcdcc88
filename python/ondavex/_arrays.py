"""Conversion of user arrays to the int8 the backend stores, refusing values
that would wrap around or lose their fractional part."""

from __future__ import annotations

import operator

import numpy as np
import numpy.typing as npt

INT8_MIN, INT8_MAX = -128, 127


def to_int8(values: npt.ArrayLike, what: str) -> np.ndarray:
    """`values` as int8 without silent wrap-around; a view when already int8."""
    array = np.asarray(values)
    if array.dtype == np.int8:
        return array
    if array.dtype == np.bool_:
        return array.astype(np.int8)
    if np.issubdtype(array.dtype, np.integer):
        if array.size and (array.min() < INT8_MIN or array.max() > INT8_MAX):
            raise ValueError(f"{what} must lie in [{INT8_MIN}, {INT8_MAX}] to fit int8; "
                             f"got values in [{array.min()}, {array.max()}]")
        return array.astype(np.int8)
    if np.issubdtype(array.dtype, np.floating):
        if array.size:
            if not np.isfinite(array).all():
                raise ValueError(f"{what} contains NaN or infinite values")
            if (array != np.trunc(array)).any():
                raise ValueError(f"{what} contains non-integral values; round them first "
                                 "(for example with np.rint)")
            if array.min() < INT8_MIN or array.max() > INT8_MAX:
                raise ValueError(f"{what} must lie in [{INT8_MIN}, {INT8_MAX}] to fit int8; "
                                 f"got values in [{array.min()}, {array.max()}]")
        return array.astype(np.int8)
    raise TypeError(f"{what} must hold integers or integral floats, not {array.dtype}")


def to_int(value: object, what: str) -> int:
    """An integral number as int; ValueError for fractions and NaN."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be a number, not bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        pass
    number = float(value)  # type: ignore[arg-type]
    if not np.isfinite(number) or number != int(number):
        raise ValueError(f"{what} must be a whole number, got {value!r}")
    return int(number)

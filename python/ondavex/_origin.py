"""The exact time origin of a scan.

The header holds ``tzero`` in whole ns. A window or a gate at a sampling
period that is not a whole number of ns moves the origin between two whole
ns; the exact value then lives in the header's ``extra`` entry
``tzero_exact``, which copies, pickles and files carry along. The entry
counts only while ``tzero`` is its rounded value, so a header whose
``tzero`` was set by other means falls back to whole ns.
"""

from __future__ import annotations

import math

from _ondavex import SAMHeader

EXACT_TZERO = "tzero_exact"


def origin(header: SAMHeader) -> float:
    """Time of the first sample in ns."""
    exact = header.extra.get(EXACT_TZERO)
    if isinstance(exact, float) and math.isfinite(exact) and round(exact) == header.tzero:
        return exact
    return float(header.tzero)


def set_origin(header: SAMHeader, exact: float) -> None:
    whole = round(exact)  # to nearest, ties to even, as the backend rounds
    header.tzero = whole
    extra = header.extra
    if exact == whole:
        if EXACT_TZERO in extra:
            del extra[EXACT_TZERO]
            header.extra = extra
    elif extra.get(EXACT_TZERO) != exact:
        extra[EXACT_TZERO] = float(exact)
        header.extra = extra


def shift_origin(header: SAMHeader, samples: int) -> None:
    """Move the origin `samples` sample periods later."""
    set_origin(header, origin(header) + samples * (1000.0 / header.samplerate))

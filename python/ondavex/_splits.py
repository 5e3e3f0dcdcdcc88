"""Row arithmetic of train/test splits and k folds.

Every function returns the part (0, 1, ... k-1) of each row as one small
integer array; the caller turns it into sorted row indices, so that the
parts read their rows in file order. Groups (cubes or files) are whole
contiguous row ranges, so grouped splits work on per-group counts and
never sort or shuffle the rows themselves.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

Parts = npt.NDArray[np.int16]


def test_count(test_size: float, n: int) -> int:
    """Rows of the test side: a fraction in (0, 1) rounded up, or a count."""
    if isinstance(test_size, (bool, np.bool_)):
        raise TypeError(f"test_size must be a fraction in (0, 1) or a row count, got {test_size!r}")
    if isinstance(test_size, (int, np.integer)):
        count = int(test_size)
    elif isinstance(test_size, (float, np.floating)) and 0.0 < float(test_size) < 1.0:
        count = math.ceil(float(test_size) * n)
    else:
        raise ValueError(f"test_size must be a fraction in (0, 1) or a row count, got {test_size!r}")
    if not 0 < count < n:
        raise ValueError(f"test_size {test_size!r} leaves no rows for one side of {n} rows")
    return count


def check_folds(k: object, n_units: int, what: str) -> int:
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"the number of folds must be an int, got {k!r}")
    if k < 2:
        raise ValueError(f"k-fold needs at least 2 folds, got {k}")
    if n_units < k:
        raise ValueError(f"{k} folds need at least {k} {what}, got {n_units}")
    return int(k)


def classes_of(labels: npt.NDArray[np.int8]) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int16], npt.NDArray[np.int64]]:
    """Distinct label values, the class index of each row and the class sizes.

    Class indices are int16 so that sorting rows by class is a radix sort."""
    index = labels.view(np.uint8) ^ 0x80  # value + 128, no wider copy
    counts = np.bincount(index, minlength=256)
    present = np.flatnonzero(counts)
    lookup = np.zeros(256, dtype=np.int16)
    lookup[present] = np.arange(present.size, dtype=np.int16)
    return (present - 128).astype(np.int8), lookup[index], counts[present].astype(np.int64)


def require_two_members(values: npt.NDArray[np.int8], counts: npt.NDArray[np.int64],
                        names: Sequence[str]) -> None:
    lonely = values[counts < 2]
    if lonely.size:
        v = int(lonely[0])
        name = names[v] if 0 <= v < len(names) else ("unlabeled" if v == -1 else str(v))
        raise ValueError(f"a stratified split needs at least 2 rows of every class; class {v} ({name!r}) "
                         "has 1: merge it with relabel, drop it, or pass stratify=False")


# ---- rows one by one ----

def random_parts(n: int, sizes: Sequence[int], rng: np.random.Generator) -> Parts:
    """Rows drawn at random into parts of the given sizes (summing to n)."""
    parts = np.empty(n, dtype=np.int16)
    order = rng.permutation(n)
    bounds = np.cumsum([0, *sizes])
    for p in range(len(sizes)):
        parts[order[bounds[p]:bounds[p + 1]]] = p
    return parts


def random_folds(n: int, k: int, rng: np.random.Generator) -> Parts:
    parts = np.empty(n, dtype=np.int16)
    parts[rng.permutation(n)] = (np.arange(n) * k // n).astype(np.int16)
    return parts


def stratified_parts(classes: npt.NDArray[np.int16], counts: npt.NDArray[np.int64], n_test: int,
                     rng: np.random.Generator) -> Parts:
    """`n_test` rows in part 1, each class in proportion, remainders to the
    classes with the largest fractions."""
    quotas = counts * (n_test / classes.size)
    take = np.floor(quotas).astype(np.int64)
    order = np.argsort(-(quotas - take), kind="stable")
    take[order[: n_test - int(take.sum())]] += 1
    parts = np.zeros(classes.size, dtype=np.int16)
    members = _members_by_class(classes, counts, rng)
    for c, rows in enumerate(members):
        parts[rows[: take[c]]] = 1
    return parts


def stratified_folds(classes: npt.NDArray[np.int16], counts: npt.NDArray[np.int64], k: int,
                     rng: np.random.Generator) -> Parts:
    """Each class dealt round the folds in turn, continuing where the last
    class stopped, so that fold sizes differ by at most one row."""
    order = np.concatenate(_members_by_class(classes, counts, rng))
    parts = np.empty(classes.size, dtype=np.int16)
    parts[order] = (np.arange(order.size) % k).astype(np.int16)
    return parts


def _members_by_class(classes: npt.NDArray[np.int16], counts: npt.NDArray[np.int64],
                      rng: np.random.Generator) -> list[npt.NDArray[np.intp]]:
    by_class = np.argsort(classes, kind="stable")
    bounds = np.cumsum(np.concatenate([[0], counts]))
    return [rng.permutation(by_class[bounds[c]:bounds[c + 1]]) for c in range(counts.size)]


# ---- whole groups ----

def cube_class_counts(labels: npt.NDArray[np.int8], cube_rows: npt.NDArray[np.int64]
                      ) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int64]]:
    """Distinct label values and the (cubes, classes) row counts, one cube's
    rows at a time: no per-row temporary over the whole dataset."""
    by_value = np.zeros((cube_rows.size, 256), dtype=np.int64)
    start = 0
    for c, n in enumerate(cube_rows.tolist()):
        by_value[c] = np.bincount(labels[start:start + n].view(np.uint8) ^ 0x80, minlength=256)
        start += n
    present = np.flatnonzero(by_value.sum(axis=0))
    return (present - 128).astype(np.int8), by_value[:, present]


def grouped_parts(counts: npt.NDArray[np.float64], fractions: Sequence[float],
                  rng: np.random.Generator) -> npt.NDArray[np.int16]:
    """The part of each group: groups taken largest first (ties in random
    order), each to the part whose class counts it brings closest to that
    part's share of every class. Classes weigh alike whatever their size.
    Every part gets at least one group."""
    n_groups = counts.shape[0]
    totals = counts.sum(axis=0)
    weights = 1.0 / np.maximum(totals, 1.0) ** 2
    targets = np.outer(fractions, totals)
    current = np.zeros_like(targets)
    shuffled = rng.permutation(n_groups)
    order = shuffled[np.argsort(-counts[shuffled].sum(axis=1), kind="stable")]
    owner = np.empty(n_groups, dtype=np.int16)
    for g in order:
        row = counts[g]
        # Change of the squared distance to the target, for each part.
        delta = ((row * (2.0 * (current - targets) + row)) * weights).sum(axis=1)
        p = int(np.argmin(delta))
        owner[g] = p
        current[p] += row
    _give_every_part_a_group(owner, counts.sum(axis=1), len(fractions))
    return owner


def _give_every_part_a_group(owner: npt.NDArray[np.int16], sizes: npt.NDArray[np.float64], n_parts: int) -> None:
    for p in range(n_parts):
        if (owner == p).any():
            continue
        held = np.bincount(owner, minlength=n_parts)
        donor = int(np.argmax(held))
        candidates = np.flatnonzero(owner == donor)
        owner[candidates[np.argmin(sizes[candidates])]] = p


def rows_of_groups(owner: npt.NDArray[np.int16], group_of_unit: npt.NDArray[np.intp],
                   unit_rows: npt.NDArray[np.int64]) -> Parts:
    """The part of each row, from the part of each group, the group of each
    cube and the rows of each cube (cubes in row order)."""
    return np.repeat(owner[group_of_unit], unit_rows)

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from view_checks import check_views_survive

from _ondavex import SAMHeader, SAMLabels, SAMScan


def make_scan(nlines, cols, scanlen=7, seed=0, starts=True, labels=True):
    """A random scan whose starts and labels identify the A-scans."""
    rng = np.random.default_rng(seed)
    n = nlines * cols
    data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
    header = SAMHeader(cols, nlines, scanlen, 100.0, 0, 1.0)
    starts_arg = list(range(10, 10 + n)) if starts else None
    labels_arg = SAMLabels(rng.integers(-1, 3, size=n).astype(np.int8), ["healthy", "a", "b"]) if labels else None
    return SAMScan.from_data(data, header, starts_arg, labels_arg)


def grid(values, scan):
    """Per-A-scan values (rows first) laid out on the scan's grid."""
    values = np.asarray(values)
    return values.reshape((scan.nlines, scan.cols) + values.shape[1:])


def assert_moved(result, source, transform):
    """result's signals, starts and labels are transform() of source's grid."""
    for name in ("data", "starts", "labels"):
        before = grid(getattr(source, name), source)
        after = grid(getattr(result, name), result)
        assert_array_equal(after, transform(before), err_msg=name)
    assert result.label_names == source.label_names


def numbered_grid(nlines=2, cols=3):
    data = np.arange(nlines * cols, dtype=np.int8)[:, None].repeat(2, axis=1)
    return SAMScan.from_data(data, SAMHeader(cols, nlines, 2, 100.0, 0, 1.0))


ROTATIONS = {
    90: lambda g: np.rot90(g, k=-1),
    180: lambda g: np.rot90(g, k=2),
    270: lambda g: np.rot90(g, k=1),
}


@pytest.mark.parametrize(
    "degrees, expected, shape",
    [
        (90, [3, 0, 4, 1, 5, 2], (3, 2)),
        (270, [2, 5, 1, 4, 0, 3], (3, 2)),
        (180, [5, 4, 3, 2, 1, 0], (2, 3)),
        (-90, [2, 5, 1, 4, 0, 3], (3, 2)),
        (450, [3, 0, 4, 1, 5, 2], (3, 2)),
        (-180, [5, 4, 3, 2, 1, 0], (2, 3)),
        (0, [0, 1, 2, 3, 4, 5], (2, 3)),
        (360, [0, 1, 2, 3, 4, 5], (2, 3)),
        (-720, [0, 1, 2, 3, 4, 5], (2, 3)),
    ],
)
def test_rotate_small_grid(degrees, expected, shape):
    scan = numbered_grid()
    scan._rotate(degrees)
    assert_array_equal(scan.data[:, 0], expected)
    assert scan.shape == shape
    assert (scan.header.nlines, scan.header.scanspline) == shape


@pytest.mark.parametrize("degrees", [90, 180, 270])
@pytest.mark.parametrize("nlines, cols", [(1, 1), (1, 5), (4, 3), (7, 9)])
def test_rotated_matches_numpy(degrees, nlines, cols):
    scan = make_scan(nlines, cols, seed=degrees + nlines)
    scan.path = "from/file.h5sam"
    before = scan.data.copy()
    result = scan._rotated(degrees)
    assert_moved(result, scan, ROTATIONS[degrees])
    assert result.path == "from/file.h5sam"
    assert result.scanlen == scan.scanlen and result.header.tzero == scan.header.tzero
    assert_array_equal(scan.data, before)
    assert scan.shape == (nlines, cols)


@pytest.mark.parametrize("degrees", [45, 1, -1, 91, 2**31 - 1])
def test_rotate_rejects_other_angles(degrees):
    scan = make_scan(2, 3)
    before = scan.data.copy()
    for op in (scan._rotate, scan._rotated):
        with pytest.raises(ValueError, match=r"^degrees must be 90, 180, or 270\.$"):
            op(degrees)
    assert_array_equal(scan.data, before)


MIRRORS = {"x": lambda g: g[:, ::-1], "y": lambda g: g[::-1, :]}


@pytest.mark.parametrize(
    "orientation, expected",
    [("x", [2, 1, 0, 5, 4, 3]), ("y", [3, 4, 5, 0, 1, 2]), ("X", [2, 1, 0, 5, 4, 3]), ("Y", [3, 4, 5, 0, 1, 2])],
)
def test_mirror_small_grid(orientation, expected):
    scan = numbered_grid()
    scan._mirror(orientation)
    assert_array_equal(scan.data[:, 0], expected)
    assert scan.shape == (2, 3)


@pytest.mark.parametrize("orientation", ["x", "y"])
@pytest.mark.parametrize("nlines, cols", [(1, 4), (5, 1), (4, 6)])
def test_mirrored_matches_numpy(orientation, nlines, cols):
    scan = make_scan(nlines, cols, seed=nlines * cols)
    result = scan._mirrored(orientation)
    assert_moved(result, scan, MIRRORS[orientation])


@pytest.mark.parametrize("orientation", ["xy", "", "z", "left"])
def test_mirror_rejects_other_orientations(orientation):
    scan = make_scan(2, 3)
    for op in (scan._mirror, scan._mirrored):
        with pytest.raises(ValueError, match=r"^orientation must be 'x' or 'y'$"):
            op(orientation)


def test_labels_of_another_length_stay_put():
    scan = make_scan(2, 3, labels=False)
    scan.samlabels = SAMLabels([0, 1, -1])
    scan._rotate(90)
    scan._mirror("x")
    assert_array_equal(scan.labels, [0, 1, -1])


def test_scan_without_starts_keeps_none():
    scan = make_scan(3, 4, starts=False)
    assert scan._rotated(90).starts is None
    assert scan._mirrored("y").starts is None
    assert scan._rectangle_select(0, 2, 1, 3).starts is None


@pytest.mark.parametrize(
    "lines, cols",
    [((0, 5), (0, 6)), ((1, 3), (2, 5)), ((4, 5), (5, 6)), ((0, 1), (0, 6)), ((2, 5), (0, 1))],
)
def test_rectangle_select_matches_numpy(lines, cols):
    scan = make_scan(5, 6, seed=3)
    scan.path = "from/file.h5sam"
    result = scan._rectangle_select(lines[0], lines[1], cols[0], cols[1])
    assert_moved(result, scan, lambda g: g[lines[0]:lines[1], cols[0]:cols[1]])
    assert result.shape == (lines[1] - lines[0], cols[1] - cols[0])
    assert result.path == ""
    assert scan.path == "from/file.h5sam" and scan.shape == (5, 6)
    header = result.header
    assert (header.scanlen, header.samplerate, header.tzero) == (scan.scanlen, scan.samplerate, scan.header.tzero)


def test_rectangle_select_ip_replaces_the_scan():
    scan = make_scan(5, 6, seed=4)
    scan.path = "from/file.h5sam"
    expected = scan._rectangle_select(1, 4, 2, 3)
    scan._rectangle_select_ip(1, 4, 2, 3)
    assert scan.shape == (3, 1) and scan.path == ""
    assert_array_equal(scan.data, expected.data)
    assert_array_equal(scan.starts, expected.starts)
    assert_array_equal(scan.labels, expected.labels)


@pytest.mark.parametrize(
    "args, message",
    [
        ((2, 2, 0, 1), "Line range out of bounds for nlines=5"),
        ((-1, 2, 0, 1), "Line range out of bounds for nlines=5"),
        ((0, 6, 0, 1), "Line range out of bounds for nlines=5"),
        ((3, 2, 0, 1), "Line range out of bounds for nlines=5"),
        ((0, 1, 0, 7), "Column range out of bounds for cols=6"),
        ((0, 1, -1, 2), "Column range out of bounds for cols=6"),
        ((0, 1, 3, 3), "Column range out of bounds for cols=6"),
        ((5, 5, 7, 7), "Line range out of bounds for nlines=5"),  # lines are tested first
        ((0, 2**62, 0, 1), "Line range out of bounds for nlines=5"),
    ],
)
def test_rectangle_select_rejects_bad_ranges(args, message):
    scan = make_scan(5, 6)
    for op in (scan._rectangle_select, scan._rectangle_select_ip):
        with pytest.raises(ValueError) as err:
            op(*args)
        assert str(err.value) == message
    assert scan.shape == (5, 6)


def test_rectangle_select_needs_one_label_per_scan():
    scan = make_scan(2, 3, labels=False)
    scan.samlabels = SAMLabels([0, 1])
    with pytest.raises(ValueError):
        scan._rectangle_select(0, 1, 0, 1)


IN_PLACE = [
    lambda s: s._rotate(90),
    lambda s: s._rotate(180),
    lambda s: s._mirror("x"),
    lambda s: s._mirror("y"),
    lambda s: s._rectangle_select_ip(0, 2, 1, 3),
]


@pytest.mark.parametrize("op", IN_PLACE)
def test_views_taken_before_an_in_place_operation_stay_valid(op):
    check_views_survive(make_scan(3, 4, scanlen=50), op, labels_replaced=True)


def spoil_nlines(scan):
    scan.header.nlines = 4


def spoil_scanlen(scan):
    scan.header.scanlen = 100


def spoil_starts(scan):
    scan.starts = [1, 2, 3]


def spoil_header(scan):
    scan.header = SAMHeader(300, 300, 7, 100.0, 0, 1.0)


ALL_OPS = IN_PLACE + [
    lambda s: s._rotated(270),
    lambda s: s._mirrored("x"),
    lambda s: s._rectangle_select(0, 2, 0, 3),
    lambda s: s._rotate(0),
]


@pytest.mark.parametrize("spoil", [spoil_nlines, spoil_scanlen, spoil_starts, spoil_header])
@pytest.mark.parametrize("op", ALL_OPS)
def test_inconsistent_scan_is_refused(spoil, op):
    scan = make_scan(2, 3)
    before = scan.data.copy()
    spoil(scan)
    with pytest.raises(ValueError):
        op(scan)
    assert_array_equal(scan.data, before)


@pytest.mark.parametrize(
    "op",
    [
        lambda s: s._rotated(90),
        lambda s: s._mirrored("y"),
        lambda s: s._rectangle_select(1, 3, 0, 2),
    ],
)
def test_deferred_scan_is_loaded_first(tmp_path, op):
    scan = make_scan(3, 4)
    path = str(tmp_path / "scan.h5sam")
    scan.to_h5sam(path)
    lazy = SAMScan(path, mmap=True)
    result = op(lazy)
    assert lazy.loaded
    expected = op(scan)
    assert_array_equal(result.data, expected.data)
    assert_array_equal(result.starts, expected.starts)
    assert_array_equal(result.labels, expected.labels)


def test_docstrings():
    assert "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees." in SAMScan._rotate.__doc__
    assert (
        "Only the spatial layout of the scans is rotated - the individual time-domain signals are untouched.  "
        "For a shape (nlines, cols) grid: 90/270 deg produce (cols, nlines), 180 deg keeps (nlines, cols).  "
        "Labels and starts follow the moved signals." in SAMScan._rotate.__doc__
    )
    assert "Mirror the spatial grid in place." in SAMScan._mirror.__doc__
    assert (
        "With ``orientation='x'`` the columns are reversed (left/right), with ``'y'`` the lines are reversed "
        "(top/bottom)." in SAMScan._mirror.__doc__
    )
    assert "Select a rectangular spatial region and return it as a new scan." in SAMScan._rectangle_select.__doc__
    assert (
        "``line_start``/``col_start`` are inclusive and ``line_end``/``col_end`` exclusive.  "
        "The result has shape (line_end-line_start, col_end-col_start)." in SAMScan._rectangle_select.__doc__
    )

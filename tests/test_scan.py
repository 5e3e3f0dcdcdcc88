"""SAMScan as a container: construction, deferred loading, views, indexing,
time axes, labels, copies and the geometry checks that guard memory."""

import gc
import re

import numpy as np
import pytest

from _ondavex import SAMHeader, SAMLabels, SAMScan, io

OUT_OF_RANGE = "scan index out of range"
MISMATCH = "Data mismatch with header."
STARTS_MISMATCH = "Length of starts must match the number of scans."


def make_header(nlines=2, cols=3, scanlen=5):
    return SAMHeader(cols, nlines, scanlen, 100.0, 40, 2.5)


def numbered(nlines=2, cols=3, scanlen=5):
    """Row r holds r * 10 + sample index, so every A-scan is recognisable."""
    n = nlines * cols
    return (np.arange(n)[:, None] * 10 + np.arange(scanlen)[None, :]).astype(np.int8)


@pytest.fixture
def scan():
    return SAMScan.from_data(numbered(), make_header(), [0, 5, -1, 2, 0, 1],
                             SAMLabels([0, 1, 1, -1, 0, 2], ["healthy", "a", "b"]))


@pytest.fixture
def path(tmp_path, scan):
    p = str(tmp_path / "scan.h5sam")
    scan.to_h5sam(p)
    return p


# ---- construction ----

def test_default_scan():
    s = SAMScan()
    assert (len(s), s.loaded, s.path, s.starts, s.shape) == (0, True, "", None, (0, 0))
    assert s.data.shape == (0, 0) and s.data.dtype == np.int8
    assert s.labels.shape == (0,) and s.label_names == []
    assert s.header == SAMHeader() and s.downsample_factor == 1
    assert s[0:0].shape == (0, 0)


def test_from_data_copies_and_defaults():
    data = numbered()
    s = SAMScan.from_data(data, make_header())
    data[0, 0] = 99
    assert s.data[0, 0] == 0
    assert s.labels.tolist() == [-1] * 6 and s.label_names == ["healthy"]
    assert s.starts is None and s.path == "" and s.loaded


@pytest.mark.parametrize("factory", [SAMScan.from_data, SAMScan.handler_from_data])
@pytest.mark.parametrize(
    "data",
    [
        numbered(),
        np.require(numbered(), requirements="F"),        # converted to C order
        numbered().astype(np.float64),                   # converted to int8
        np.lib.stride_tricks.as_strided(numbered(), writeable=False),  # read-only accepted
    ],
)
def test_from_data_accepts_arrays(factory, data):
    s = factory(data, make_header(), starts=np.array([1, 2, 3, 4, 5, 6], np.int32))
    np.testing.assert_array_equal(s.data, numbered())
    assert s.starts.tolist() == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize(
    "shape, header",
    [
        ((6, 6), make_header()),
        ((7, 5), make_header()),
        ((5, 5), make_header()),
        ((6, 5), SAMHeader(-3, -2, 5, 100.0, 0, 1.0)),  # negative counts whose product matches
        ((0, 5), SAMHeader(3, 2, 5, 100.0, 0, 1.0)),
    ],
)
def test_from_data_mismatch(shape, header):
    with pytest.raises(ValueError) as info:
        SAMScan.from_data(np.zeros(shape, np.int8), header)
    assert str(info.value) == MISMATCH


def test_from_data_rejects_other_dimensions():
    with pytest.raises(TypeError):
        SAMScan.from_data(np.zeros(30, np.int8), make_header())
    with pytest.raises(TypeError):
        SAMScan.from_data(numbered().tolist(), make_header())


def test_from_data_starts_and_labels_kept_as_given():
    labels = SAMLabels([0, 1], ["healthy", "a"])
    s = SAMScan.from_data(numbered(), make_header(), [7], labels)
    assert s.starts.tolist() == [7] and s.labels.tolist() == [0, 1]  # not compared with the signals
    labels.labels[0] = 5
    assert s.labels[0] == 0  # copied


@pytest.mark.parametrize("make", [
    lambda p, mmap: SAMScan(p, mmap),
    lambda p, mmap: SAMScan(p, mmap=mmap),
    lambda p, mmap: SAMScan.from_file(p, mmap=mmap),
])
@pytest.mark.parametrize("mmap", [False, True])
def test_from_file(path, scan, make, mmap):
    s = make(path, mmap)
    assert s.loaded is (not mmap)
    assert s.path == path and len(s) == 6
    np.testing.assert_array_equal(s.data, scan.data)
    assert s.loaded
    assert s.header == scan.header and s.starts.tolist() == scan.starts.tolist()
    assert s.label_names == scan.label_names and s.labels.tolist() == scan.labels.tolist()


@pytest.mark.parametrize("name", ["scan.H5SAM", "scan.h5", "scan.h5sam.bak", "scan"])
def test_constructor_extension_is_case_sensitive(tmp_path, path, name):
    other = str(tmp_path / name)
    with open(path, "rb") as src, open(other, "wb") as dst:
        dst.write(src.read())
    for make in (SAMScan, lambda p: SAMScan(p, mmap=True), SAMScan.from_file, SAMScan()._load_file):
        with pytest.raises(ValueError) as info:
            make(other)
        assert str(info.value) == "File format not supported: " + other


def test_mmap_must_be_bool(path):
    with pytest.raises(TypeError):
        SAMScan(path, 1)


# ---- deferred loading ----

METADATA = [
    lambda s: len(s), lambda s: s.header, lambda s: s.samlabels, lambda s: s.labels, lambda s: s.label_names,
    lambda s: s.starts, lambda s: s.path, lambda s: s.shape, lambda s: s.nlines, lambda s: s.rows,
    lambda s: s.cols, lambda s: s.scanlen, lambda s: s.samplerate, lambda s: s.samplespacing,
    lambda s: s.downsample_factor, lambda s: s.timescale, lambda s: s.time(), lambda s: s.time(1),
    lambda s: s.header_hash(),
]

LOADING = [
    lambda s: s.data, lambda s: s.load(), lambda s: s[0], lambda s: s[1:2], lambda s: s[::2], lambda s: s[(0, 1)],
    lambda s: s.scan(1), lambda s: s.scan(0, 1), lambda s: s.normalized_data(),
    lambda s: s.set_labels(np.zeros(6, np.int8)), lambda s: s.copy(), lambda s: SAMScan()._assign(s),
]


@pytest.mark.parametrize("access", METADATA)
def test_metadata_does_not_load(path, access):
    s = SAMScan(path, mmap=True)
    access(s)
    assert not s.loaded


@pytest.mark.parametrize("access", LOADING)
def test_signal_access_loads(path, access):
    s = SAMScan(path, mmap=True)
    access(s)
    assert s.loaded


def test_to_h5sam_of_deferred_scan(tmp_path, path, scan):
    s = SAMScan(path, mmap=True)
    out = str(tmp_path / "out.h5sam")
    s.to_h5sam(out)
    assert s.loaded
    np.testing.assert_array_equal(io.read_h5sam(out)[0], scan.data)


def test_metadata_of_deferred_scan(path, scan):
    s = SAMScan(path, mmap=True)
    assert (len(s), s.shape, s.scanlen, s.samplerate, s.samplespacing) == (6, (2, 3), 5, 100.0, 10.0)
    assert s.header_hash() == scan.header.__hash__()
    np.testing.assert_array_equal(s.timescale, scan.header.time())


# ---- indexing ----

@pytest.mark.parametrize("index, row", [(0, 0), (5, 5), (-1, 5), (-6, 0)])
def test_getitem_int(scan, index, row):
    np.testing.assert_array_equal(scan[index], numbered()[row])


@pytest.mark.parametrize(
    "index",
    [6, -7, 2**62, (0, -1), (-1, 0), (2, 0), (0, 3)],
)
def test_getitem_out_of_range(scan, index):
    with pytest.raises(IndexError) as info:
        scan[index]
    assert str(info.value) == OUT_OF_RANGE


@pytest.mark.parametrize(
    "key",
    [[1, 2], np.array([1, 2]), range(1, 3), b"ab", (1,), (1, 2, 0), (1.0, 2), ("a", 1), 1.5, None, "ab"],
)
def test_getitem_other_keys_are_type_errors(scan, key):
    # Only an int, a slice or a tuple of two ints selects A-scans.
    with pytest.raises(TypeError):
        scan[key]


def test_getitem_int_checks_before_loading(path):
    s = SAMScan(path, mmap=True)
    with pytest.raises(IndexError):
        s[6]
    assert not s.loaded


@pytest.mark.parametrize(
    "selection",
    [slice(None), slice(1, 3), slice(None, None, 2), slice(None, None, -1), slice(4, 1, -2), slice(5, 2),
     slice(-2, None), slice(100, 200), slice(None, None, 4)],
)
def test_getitem_slice(scan, selection):
    got = scan[selection]
    expected = numbered()[selection]
    assert got.dtype == np.int8 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_slice_views_and_copies(scan):
    view = scan[1:3]
    view[0, 0] = 100
    assert scan.data[1, 0] == 100
    copied = scan[::2]
    copied[0, 0] = 101
    assert scan.data[0, 0] == 0


@pytest.mark.parametrize(
    "get",
    [lambda s: s.data[4], lambda s: s[4], lambda s: s[-2], lambda s: s[4:5][0], lambda s: s[(1, 1)],
     lambda s: s.scan(4), lambda s: s.scan(1, 1)],
)
def test_views_write_through(scan, get):
    view = get(scan)
    view[2] = -7
    assert scan.data[4, 2] == -7
    assert numbered()[4, 2] != -7


def test_scan_method(scan):
    np.testing.assert_array_equal(scan.scan(3), numbered()[3])
    np.testing.assert_array_equal(scan.scan(1, 2), numbered()[5])
    for args in [(6,), (2, 0), (0, 3), (-1, 0), (0, -1)]:
        with pytest.raises(IndexError) as info:
            scan.scan(*args)
        assert str(info.value) == OUT_OF_RANGE
    with pytest.raises(TypeError):
        scan.scan(-1)


# ---- properties and time axes ----

def test_properties(scan):
    assert (scan.nlines, scan.rows, scan.cols, scan.scanlen) == (2, 2, 3, 5)
    assert (scan.shape, scan.samplerate, scan.samplespacing, scan.downsample_factor) == ((2, 3), 100.0, 10.0, 1)
    assert scan.header_hash() == scan.header.__hash__()
    scan.path = "/somewhere/else.h5sam"
    assert scan.path == "/somewhere/else.h5sam"
    with pytest.raises(AttributeError):
        scan.data = numbered()
    with pytest.raises(AttributeError):
        scan.labels = np.zeros(6, np.int8)


def test_starts_property(scan):
    starts = scan.starts
    assert starts.dtype == np.int32 and starts.tolist() == [0, 5, -1, 2, 0, 1]
    starts[0] = 9
    assert scan.starts[0] == 0  # the getter hands out a copy
    scan.starts = np.arange(6, dtype=np.int32)
    assert scan.starts.tolist() == list(range(6))
    scan.starts = (3, 2)  # no length check on assignment
    assert scan.starts.tolist() == [3, 2]
    scan.starts = None
    assert scan.starts is None


def test_header_and_labels_are_references(scan):
    header = scan.header
    header.cellid = "x"
    assert scan.header.cellid == "x"
    labels = scan.samlabels
    labels.labels[0] = 2
    assert scan.labels[0] == 2
    del scan
    gc.collect()
    assert header.cellid == "x" and labels.labels[0] == 2  # the scan stays alive behind them


def test_setters_copy(scan):
    header = make_header(scanlen=5)
    header.cellid = "new"
    scan.header = header
    header.cellid = "changed later"
    assert scan.header.cellid == "new"
    labels = SAMLabels([1, 1, 1, 1, 1, 1], ["healthy", "z"])
    scan.samlabels = labels
    labels.labels[0] = 0
    assert scan.labels.tolist() == [1] * 6 and scan.label_names == ["healthy", "z"]


@pytest.mark.parametrize("index, start", [(0, 0), (2, -1), (1, 5), (3, 2)])
def test_time_follows_starts(scan, index, start):
    header = scan.header
    expected = header.time(start, header.scanlen + start) if start > 0 else header.time()
    np.testing.assert_array_equal(scan.time(index), expected)


def test_time_without_starts(scan):
    scan.starts = None
    np.testing.assert_array_equal(scan.time(), scan.header.time())
    np.testing.assert_array_equal(scan.time(1000), scan.header.time())  # no starts: the index is not used
    np.testing.assert_array_equal(scan.timescale, scan.header.time())
    assert scan.time().dtype == np.float64 and scan.time().shape == (5,)


def test_time_errors(scan):
    with pytest.raises(IndexError) as info:
        scan.time(6)
    assert str(info.value) == OUT_OF_RANGE
    with pytest.raises(TypeError):
        scan.time(-1)
    scan.starts = [0, 3]
    with pytest.raises(ValueError) as info:
        scan.time(4)
    assert str(info.value) == STARTS_MISMATCH


def test_normalized_data():
    data = np.random.default_rng(3).integers(-128, 128, size=(40 * 25, 33), dtype=np.int8)
    data[0, :2] = [-128, 127]
    s = SAMScan.from_data(data, make_header(40, 25, 33))
    got = s.normalized_data()
    assert got.dtype == np.float32 and got.shape == data.shape
    np.testing.assert_array_equal(got, data.astype(np.float32) / np.float32(128))
    assert got[0, 0] == -1.0 and got[0, 1] == 127 / 128


# ---- labels ----

def test_set_labels(scan):
    scan.set_labels(np.array([0, 1, 2, 2, -1, 0]), ["healthy", "x", "y"])
    assert scan.labels.tolist() == [0, 1, 2, 2, -1, 0] and scan.label_names == ["healthy", "x", "y"]
    scan.set_labels(np.full(6, -1, np.int8))
    assert scan.labels.tolist() == [-1] * 6 and scan.label_names == []


@pytest.mark.parametrize(
    "labels, names, message",
    [
        ([0] * 5, [], "Length of labels must match the number of scans (nlines * cols)."),
        ([0] * 7, ["healthy"], "Length of labels must match the number of scans (nlines * cols)."),
        ([0, 1, 2, 0, 0, 0], ["healthy", "a"], "Length of label_names must be greater than the maximum label index."),
        ([0, 1, 0, 0, 0, -2], ["healthy", "a"], "Labels array contains invalid values (less than -1)."),
        ([0, 1, 1, 0, 0, 0], ["healthy", "a", "a"], "Duplicate label name found: a"),
        ([], [], "Labels array cannot be empty."),
    ],
)
def test_set_labels_errors_leave_labels(scan, labels, names, message):
    with pytest.raises(ValueError) as info:
        scan.set_labels(np.array(labels, np.int8), names)
    assert str(info.value) == message
    assert scan.labels.tolist() == [0, 1, 1, -1, 0, 2] and scan.label_names == ["healthy", "a", "b"]


# ---- copies, assignment, reload ----

def test_copy_is_deep(path):
    source = SAMScan(path, mmap=True)
    clone = source.copy()
    assert source.loaded and clone.loaded and clone.path == path
    clone.data[0, 0] = 77
    clone.header.cellid = "clone"
    clone.labels[0] = 2
    assert source.data[0, 0] == 0 and source.header.cellid == "" and source.labels[0] == 0


def test_assign(scan, path):
    target = SAMScan(path, mmap=True)
    other = SAMScan.from_data(numbered(3, 1, 4), make_header(3, 1, 4))
    target._assign(other)
    assert target.loaded and target.shape == (3, 1) and target.path == "" and target.starts is None
    np.testing.assert_array_equal(target.data, numbered(3, 1, 4))
    target._assign(target)  # the same object: nothing happens
    np.testing.assert_array_equal(target.data, numbered(3, 1, 4))
    deferred = SAMScan(path, mmap=True)
    target._assign(deferred)
    assert deferred.loaded and target.path == path
    np.testing.assert_array_equal(target.data, scan.data)


def test_load_file(scan, path):
    target = SAMScan.from_data(numbered(3, 1, 4), make_header(3, 1, 4))
    target._load_file(path)
    assert target.loaded and target.path == path and target.header == scan.header
    np.testing.assert_array_equal(target.data, scan.data)
    with pytest.raises(RuntimeError):
        target._load_file(path + ".missing.h5sam")
    np.testing.assert_array_equal(target.data, scan.data)  # unchanged after a failure


@pytest.mark.parametrize(
    "replace",
    [
        lambda s, p: s._assign(SAMScan.from_data(numbered(1, 1, 2), make_header(1, 1, 2))),
        lambda s, p: s._load_file(p),
        lambda s, p: setattr(s, "samlabels", SAMLabels([2] * 6, ["healthy", "a", "b"])),
    ],
)
def test_views_survive_replacement(tmp_path, scan, replace):
    other = str(tmp_path / "other.h5sam")
    io.write_h5sam(other, np.full((6, 5), 3, np.int8), make_header(), SAMLabels([1] * 6, ["healthy", "a"]))
    views = [scan.data, scan.labels, scan[1], scan[1:3], scan[::2], scan.scan(2), scan[(1, 0)], scan.scan(1, 1)]
    before = [v.copy() for v in views]
    replace(scan, other)
    gc.collect()
    for _ in range(3):  # churn the allocator so freed memory would be reused
        np.ones((6, 5), np.int8) * 9
    for view, old in zip(views, before):
        np.testing.assert_array_equal(view, old)
    for view in views:
        view[...] = 1  # still writable memory


def test_views_outlive_the_scan(scan):
    data, labels, row = scan.data, scan.labels, scan[2]
    del scan
    gc.collect()
    np.testing.assert_array_equal(data, numbered())
    assert labels.tolist() == [0, 1, 1, -1, 0, 2]
    np.testing.assert_array_equal(row, numbered()[2])


# ---- geometry that no longer matches the signals ----

def test_header_claiming_more_lines(scan):
    header = scan.header.copy()
    header.nlines = 5
    scan.header = header
    for access in (lambda s: s[(4, 0)], lambda s: s[(2, 2)], lambda s: s.scan(3, 1)):
        with pytest.raises(ValueError) as info:
            access(scan)
        assert str(info.value) == MISMATCH
    # Signal-index access relies on the matrix only.
    np.testing.assert_array_equal(scan[5], numbered()[5])
    assert scan.data.shape == (6, 5)


def test_header_with_other_scanlen(scan):
    scan.header.scanlen = 500
    with pytest.raises(ValueError) as info:
        scan[(0, 0)]
    assert str(info.value) == MISMATCH
    assert scan[0].shape == (5,)  # the row length of the matrix, never the header's


def test_starts_setter_mismatch(scan):
    scan.starts = [1, 2, 3]
    with pytest.raises(ValueError) as info:
        scan[(1, 1)]
    assert str(info.value) == STARTS_MISMATCH
    np.testing.assert_array_equal(scan.time(2), scan.header.time(3, 8))
    with pytest.raises(ValueError):
        scan.time(3)


def test_file_whose_data_disagrees_is_refused_by_both_modes(tmp_path):
    p = str(tmp_path / "odd.h5sam")
    io.write_h5sam(p, numbered(2, 3, 5), make_header(4, 3, 5), SAMLabels([0] * 6))  # header says 12 signals
    grid = "the header grid (nlines 4 x scanspline 3 A-scans of scanlen 5 samples) does not describe 'data' of shape (6, 5)"
    for mmap, operation in ((False, "read_h5sam"), (True, "read_h5sam_lazy")):
        with pytest.raises(RuntimeError) as info:
            SAMScan(p, mmap=mmap)
        assert str(info.value) == f"{operation}({p}): {grid}"


# ---- saving ----

def test_to_h5sam_round_trip(tmp_path, scan):
    p = str(tmp_path / "x.h5sam")
    scan.to_h5sam(p)
    back = SAMScan(p)
    np.testing.assert_array_equal(back.data, scan.data)
    assert back.header == scan.header and back.starts.tolist() == scan.starts.tolist()
    assert back.labels.tolist() == scan.labels.tolist() and back.label_names == scan.label_names


@pytest.mark.parametrize("name", ["x.h5", "x.H5SAM", "x"])
def test_to_h5sam_extension(tmp_path, scan, name):
    with pytest.raises(ValueError) as info:
        scan.to_h5sam(str(tmp_path / name))
    assert str(info.value) == "Output path must end with .h5sam"


# ---- published texts ----

def test_docstrings_and_signatures():
    assert SAMScan.__doc__.startswith(
        "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and "
        "optional per-scan start indices.\n")
    for name in ("data", "header", "samlabels", "starts", "path"):
        assert f"\n{name} : " in SAMScan.__doc__
    assert SAMScan.data.__doc__ == "Signal data as an (n_signals, scanlen) int8 array."
    assert SAMScan.to_h5sam.__doc__.endswith("Write the scan (data, header, labels, starts) to a .h5sam file.")
    signatures = {
        SAMScan.from_data: "from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
        "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | "
        "None = None) -> SAMScan",
        SAMScan.handler_from_data: "handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
        "starts: numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: "
        "SAMLabels | None = None) -> SAMScan",
        SAMScan.time: "time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]",
        SAMScan.normalized_data: "normalized_data(self) -> numpy.typing.NDArray[numpy.float32]",
        SAMScan.set_labels: "set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
        "collections.abc.Sequence[str] = []) -> None",
        SAMScan.timescale.fget: "timescale(self) -> numpy.typing.NDArray[numpy.float64]",
    }
    for fn, text in signatures.items():
        assert fn.__doc__.splitlines()[0] == text


def test_to_h5sam_refuses_a_header_that_no_longer_matches(tmp_path):
    s = SAMScan.from_data(np.zeros((4, 3), np.int8), SAMHeader(2, 2, 3, 100.0, 0, 1.0))
    for change in ("nlines", "scanspline", "scanlen"):
        header = s.header.copy()
        setattr(s.header, change, 5)
        with pytest.raises(ValueError, match=MISMATCH):
            s.to_h5sam(str(tmp_path / "x.h5sam"))
        assert list(tmp_path.iterdir()) == []  # not even a temporary file
        s.header = header
    s.to_h5sam(str(tmp_path / "x.h5sam"))
    assert SAMScan(str(tmp_path / "x.h5sam")).header == s.header


INVALID_START = "Start indices must be -1 (no gate crossing) or non-negative."


@pytest.mark.parametrize("starts", [[0, 1, -2, 3, 4, 5], np.array([-7] * 6, np.int32), [-(2**31)] * 6])
def test_starts_below_minus_one_are_refused(scan, starts):
    with pytest.raises(ValueError, match=re.escape(INVALID_START)):
        scan.starts = starts
    assert scan.starts.tolist() == [0, 5, -1, 2, 0, 1]
    with pytest.raises(ValueError, match=re.escape(INVALID_START)):
        SAMScan.from_data(numbered(), make_header(), starts)
    scan.starts = [-1, 0, 1, 2, 3, 4]
    assert scan.starts.tolist() == [-1, 0, 1, 2, 3, 4]


@pytest.mark.parametrize("mmap", [False, True])
def test_starts_below_minus_one_in_a_file_are_refused_when_read(tmp_path, mmap):
    # -1 alone means "no crossing"; the readers refuse the rest, so gating never meets them.
    path = str(tmp_path / "s.h5sam")
    io.write_h5sam(path, numbered(), make_header(), SAMLabels.create_unlabeled(6), [0, -2, 1, 1, 1, 1])
    with pytest.raises(RuntimeError, match=r"\): starts holds -2 at index 1, expected -1 or 0 to "):
        SAMScan(path, mmap=mmap)

"""Files that contradict themselves, declare what they do not store, or are
not files at all. Each case is built with h5py from a valid file; every
reader (eager, deferred, the converter's input, the dataset reader) must end
in one error that names the file and says what was expected and found,
before it allocates anything the file does not back.

Two HDF5 builds share this process (ours and h5py's), so only paths cross
between them and every file is closed in one before the other opens it.
"""

import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from _ondavex import SAMDataset, SAMHeader, SAMLabels, SAMScan, io
from file_checks import DATASET_READERS, SCAN_READERS, check_refused

GRID = 20  # A-scans of the base scan: 4 lines of 5, 8 samples each


def write_base_scan(path):
    header = SAMHeader(5, 4, 8, 100.0, 0, 1.0, mode="pulse", extra={"op": "x"})
    labels = SAMLabels([1] * GRID, ["healthy", "a"])
    io.write_h5sam(path, np.zeros((GRID, 8), np.int8), header, labels, [0] * GRID)


def replace(name, value=None, **options):
    def edit(f):
        del f[name]
        f.create_dataset(name, data=value, **options)
    return edit


def set_attr(key, value):
    def edit(f):
        attrs = f["header"].attrs
        if key in attrs:
            del attrs[key]
        if value is not None:
            attrs[key] = value
    return edit


def set_attrs(**values):
    edits = [set_attr(k, v) for k, v in values.items()]
    return lambda f: [edit(f) for edit in edits]


def not_utf8(key):
    def edit(f):
        del f["header"].attrs[key]
        f["header"].attrs.create(key, b"\xff\xfe", dtype=h5py.string_dtype("utf-8", 2))
    return edit


def declare(name, shape, dtype, **options):
    """`name` declared with a shape whose values the file never stores."""
    def edit(f):
        if name in f:
            del f[name]
        f.create_dataset(name, shape=shape, dtype=dtype, **options)
    return edit


UNWRITTEN = "'labels' declares values that the file does not store"

SCAN_CASES = {  # id: (edit of the base file, error type, what the message says after the file)
    "labels_19": (replace("labels", np.ones(19, "i1")), RuntimeError, "labels has 19 values, the grid has 20 A-scans"),
    "label_beyond_names": (replace("labels", np.full(GRID, 50, "i1")), RuntimeError,
                           "labels holds 50 at index 0, but label_names has 2 names"),
    "label_-5": (replace("labels", np.full(GRID, -5, "i1")), RuntimeError,
                 "labels holds -5 at index 0, below -1 (unlabeled)"),
    "duplicate_names": (replace("label_names", np.array([b"healthy", b"healthy"])), RuntimeError,
                        "label_names holds 'healthy' twice"),
    "name_not_utf8": (replace("label_names", np.array([b"healthy", b"\xc3"])), RuntimeError,
                      "label name 1 is not valid UTF-8"),
    "labels_int16_300": (replace("labels", np.full(GRID, 300, "i2")), RuntimeError,
                         "labels holds 300 at index 0, not an int8 label"),
    "labels_float_half": (replace("labels", np.full(GRID, 0.5)), RuntimeError, "labels holds 0.5 at index 0, not an int8 label"),
    "starts_19": (replace("starts", np.zeros(19, "i4")), RuntimeError, "starts has 19 values, the grid has 20 A-scans"),
    "starts_-9": (replace("starts", np.full(GRID, -9, "i4")), RuntimeError, "starts holds -9 at index 0, expected -1 or 0 to"),
    "nlines_missing": (set_attr("nlines", None), RuntimeError,
                       "the header grid (nlines 0 x scanspline 5 A-scans of scanlen 8 samples) "
                       "does not describe 'data' of shape (20, 8)"),
    "grid_of_another_shape": (set_attrs(nlines=np.int64(3), scanspline=np.int64(5)), RuntimeError,
                              "the header grid (nlines 3 x scanspline 5 A-scans of scanlen 8 samples) "
                              "does not describe 'data' of shape (20, 8)"),
    "nlines_string": (set_attr("nlines", "4"), RuntimeError, "header 'nlines' must be a number, found a string"),
    "negative_pair": (set_attrs(nlines=np.int64(-4), scanspline=np.int64(-5)), RuntimeError,
                      "header 'nlines' must not be negative, found -4"),
    "scanlen_fraction": (set_attr("scanlen", 8.7), RuntimeError,
                         "header 'scanlen' must be a whole number, found 8.7 (8 would be read)"),
    "samplerate_string": (set_attr("samplerate", "250.0"), RuntimeError,
                          "header 'samplerate' must be a number, found a string"),
    "samplerate_nan": (set_attr("samplerate", float("nan")), RuntimeError,
                       "header 'samplerate' must be a positive finite number of MHz, found nan"),
    "samplerate_negative": (set_attr("samplerate", -250.0), RuntimeError,
                            "header 'samplerate' must be a positive finite number of MHz, found -250"),
    "samplerate_missing": (set_attr("samplerate", None), RuntimeError,
                           "header 'samplerate' must be a positive finite number of MHz, found 0"),
    "resolution_inf": (set_attr("resolution", float("inf")), RuntimeError,
                       "header 'resolution' must be a finite number >= 0, found inf"),
    "downsample_0": (set_attr("downsample_factor", np.int64(0)), RuntimeError,
                     "header 'downsample_factor' must be at least 1, found 0"),
    "downsample_string": (set_attr("downsample_factor", "8"), RuntimeError,
                          "header 'downsample_factor' must be a number, found a string"),
    "tzero_beyond_int64": (set_attr("tzero", np.uint64(2**64 - 1)), ValueError,
                           "header attribute 'tzero' does not fit a 64-bit integer"),
    "mode_not_utf8": (not_utf8("mode"), RuntimeError, "header field 'mode' is not valid UTF-8"),
    "extra_not_utf8": (not_utf8("op"), RuntimeError, "header extra value 'op' is not valid UTF-8"),
    "cellid_with_null": (set_attr("cellid", np.bytes_(b"ab\x00cd")), RuntimeError, "header field 'cellid' contains a null byte"),
    "data_float64": (replace("data", np.array([[1000.0, -1000.0, np.nan, 0.9] * 2] * GRID)), RuntimeError,
                     "'data' must be stored as int8 values; its stored type would change them"),
    "data_uint64": (replace("data", np.full((GRID, 8), 2**63, "u8")), RuntimeError, "'data' must be stored as int8"),
    "data_int16": (replace("data", np.full((GRID, 8), 300, "i2")), RuntimeError, "'data' must be stored as int8"),
    "data_2e9_rows_unwritten": (lambda f: (declare("data", (2 * 10**9, 1), "i1", chunks=(1, 1))(f),
                                           set_attrs(nlines=np.int64(2 * 10**9), scanspline=np.int64(1),
                                                     scanlen=np.int64(1))(f)),
                                RuntimeError, "damaged size of dataset /data: more than its file holds"),
    "data_2**62_rows": (declare("data", (2**62, 4), "i1", chunks=(1, 1)), RuntimeError,
                        "the header grid (nlines 4 x scanspline 5 A-scans of scanlen 8 samples) "
                        "does not describe 'data' of shape (4611686018427387904, 4)"),
    "labels_never_written": (declare("labels", (GRID,), "i1", fillvalue=2), RuntimeError, UNWRITTEN),
    "labels_1e9_declared": (declare("labels", (10**9,), "i1", fillvalue=1), RuntimeError,
                            "damaged size of dataset /labels: more than its file holds"),
    "starts_3e8_declared": (declare("starts", (3 * 10**8,), "i4", fillvalue=7), RuntimeError,
                            "damaged size of dataset /starts: more than its file holds"),
}

# The converter reads its inputs as read_h5sam does, and writes nothing from a refused one.
SCAN_AND_CONVERTER = SCAN_READERS + [(lambda p: io.convert_h5sam_to_h5samd([p], p + "d"), "read_h5sam")]


@pytest.fixture(scope="module")
def base_scan(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("base") / "base.h5sam")
    write_base_scan(path)
    return path


def edited_copy(base, folder, edit):
    path = str(folder / "case.h5sam")
    with open(base, "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with h5py.File(path, "r+") as f:
        edit(f)
    return path


@pytest.mark.parametrize("case", SCAN_CASES)
def test_hostile_scan_files_are_refused_by_every_reader(tmp_path, base_scan, case):
    edit, error, message = SCAN_CASES[case]
    path = edited_copy(base_scan, tmp_path, edit)
    check_refused(path, message, SCAN_AND_CONVERTER, error, whole=False)
    assert os.listdir(tmp_path) == ["case.h5sam"]  # the converter wrote nothing


def test_the_base_scan_is_read(base_scan):
    data, header, labels, starts = io.read_h5sam(base_scan)
    assert data.shape == (GRID, 8) and header.extra == {"op": "x"} and len(labels) == GRID and len(starts) == GRID


def write_base_dataset(path):
    scan = SAMScan.from_data(np.ones((GRID, 8), np.int8), SAMHeader(5, 4, 8, 100.0, 0, 1.0),
                             samlabels=SAMLabels([0] * GRID))
    SAMDataset([scan, scan]).save(path)  # X (40, 8), cube_shapes [(4, 5), (4, 5)]


DATASET_CASES = {
    "empty_hdf5_file": (None, "'X' is missing: not a dataset file"),
    "X_missing": (lambda f: f.__delitem__("X"), "'X' is missing: not a dataset file"),
    "labels_39": (replace("labels", np.zeros(39, "i1")), "labels has 39 values, 'X' has 40 rows"),
    "label_beyond_names": (replace("labels", np.full(40, 3, "i1")), "labels holds 3 at index 0, but label_names has 1 names"),
    "cube_shapes_sum_44": (lambda f: f["cube_shapes"].__setitem__(slice(None), [[4, 5], [4, 6]]),
                           "cube_shapes describe 44 A-scans, 'X' has 40 rows"),
    "cube_shapes_negative": (lambda f: f["cube_shapes"].__setitem__(slice(None), [[-4, -5], [4, 5]]),
                             "cube_shapes holds (-4, -5) for cube 0, expected sizes >= 0"),
    "scanlens_beyond_X": (lambda f: f["scanlens"].__setitem__(slice(None), [999, -1]),
                          "scanlens holds 999 for cube 0, expected 0 to the width of 'X' (8)"),
    "resolution_nan": (lambda f: f["cube_resolutions"].__setitem__(slice(None), [np.nan, 1.0]),
                       "cube_resolutions holds nan for cube 0, expected a finite number >= 0"),
    "resolutions_4e8_declared": (declare("cube_resolutions", (4 * 10**8,), "f8", fillvalue=1.0),
                                 "damaged size of dataset /cube_resolutions: more than its file holds"),
    "labels_never_written": (declare("labels", (40,), "i1", fillvalue=0), UNWRITTEN),
}


@pytest.mark.parametrize("case", DATASET_CASES)
def test_hostile_dataset_files_are_refused(tmp_path, case):
    edit, message = DATASET_CASES[case]
    path = str(tmp_path / "case.h5samd")
    if edit is None:
        h5py.File(path, "w").close()
    else:
        write_base_dataset(path)
        with h5py.File(path, "r+") as f:
            edit(f)
    check_refused(path, message, DATASET_READERS)


def test_the_base_dataset_is_read(tmp_path):
    path = str(tmp_path / "base.h5samd")
    write_base_dataset(path)
    ds = SAMDataset.load(path)
    assert ds.X.shape == (40, 8) and ds.cube_shapes == [(4, 5), (4, 5)] and len(ds.labels) == 40


# ---- what is not an HDF5 file, or not a file ----

def make_text(path):
    with open(path, "w") as f:
        f.write("not an HDF5 file\n" * 100)


def make_empty(path):
    open(path, "w").close()


READERS_BY_EXTENSION = {".h5sam": SCAN_READERS, ".h5samd": DATASET_READERS}


@pytest.mark.timeout(60)  # a FIFO used to block the open for ever
@pytest.mark.parametrize("extension", READERS_BY_EXTENSION)
@pytest.mark.parametrize("make, message", [(make_text, "not an HDF5 file"), (make_empty, "not an HDF5 file"),
                                           (os.mkfifo, "not a regular file"), (os.mkdir, "not a regular file")],
                         ids=["text", "empty", "fifo", "folder"])
def test_what_is_not_an_hdf5_file_is_named_so(tmp_path, extension, make, message):
    path = str(tmp_path / ("x" + extension))
    make(path)
    check_refused(path, message, READERS_BY_EXTENSION[extension])


# ---- cost bounded by what the file stores ----

def test_a_declared_size_costs_no_memory(tmp_path, base_scan):
    """2e9 declared rows in a 16 KB file: refused with the process's peak
    memory a few MB above what it was before the open."""
    path = edited_copy(base_scan, tmp_path, SCAN_CASES["data_2e9_rows_unwritten"][0])
    script = textwrap.dedent("""
        import sys
        from _ondavex import SAMScan
        def peak_kib():
            return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1])
        before = peak_kib()
        for mmap in (True, False):
            try:
                SAMScan(sys.argv[1], mmap=mmap)
            except RuntimeError:
                pass
        print(peak_kib() - before)
    """)
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 16 * 1024  # KiB; the labels alone would be 1.9 GB


# ---- attribute values decoded as HDF5 itself reads them ----

INTEGER_TYPES = [np.dtype(t).newbyteorder(order) for t in ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8") for order in "<>"]
ATTRIBUTES = {
    "f4": np.float32(1.25), "f4be": np.array(-2.5, ">f4"), "f8": 0.1, "f8be": np.array(1e300, ">f8"),
    "f2": np.float16(0.5), "u8max": np.uint64(2**63 - 1),
    "fixed": np.bytes_(b"fixed text"), "fixed_padded": np.array(b"ab", "S6"), "vlen": "variable \u00e9",
}


def write_attributes(path, libver):
    with h5py.File(path, "w", libver=libver) as f:
        g = f.create_group("header")
        g.attrs.update({"nlines": 1, "scanspline": 2, "scanlen": 3, "samplerate": 50.0, **ATTRIBUTES})
        for i, dtype in enumerate(INTEGER_TYPES):
            g.attrs.create(f"int{i}", -3 if dtype.kind == "i" else 200, dtype=dtype)
        g.attrs.create("vlen_ascii", "plain", dtype=h5py.string_dtype("ascii"))
        if libver == "earliest":  # HDF5 1.10 cannot iterate h5py's enums in dense storage
            g.attrs["bool"] = np.bool_(True)
        for i in range(300):  # many more: compact or dense storage
            g.attrs[f"n{i:03d}"] = i if i % 3 else f"s{i}"
        f["data"] = np.zeros((2, 3), np.int8)
    with h5py.File(path, "r") as f:
        return {k: v for k, v in f["header"].attrs.items() if k not in ("nlines", "scanspline", "scanlen", "samplerate")}


def as_extra(value):
    """What the header's extra map holds for a value as h5py reads it."""
    if isinstance(value, (bytes, np.bytes_)):
        return value.rstrip(b"\0").decode()
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)) or np.issubdtype(np.asarray(value).dtype, np.integer):
        return int(value)
    return float(value)


@pytest.mark.parametrize("libver", ["earliest", "latest"])
def test_attribute_values_of_every_encoding_read_as_hdf5_reads_them(tmp_path, libver):
    path = str(tmp_path / "attrs.h5sam")
    expected = {k: as_extra(v) for k, v in write_attributes(path, libver).items()}
    header = io.read_h5sam(path)[1]
    assert header.extra == expected
    assert SAMScan(path, mmap=True).header.extra == expected

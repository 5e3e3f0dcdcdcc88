"""The .h5samd dataset file and the streaming converter: our layout checked
with h5py, files other tools write read by us, conversion against building
the dataset in memory, atomic replacement, and files whose items disagree.

Two HDF5 builds share this process (ours and h5py's), so only paths cross
between them and every file is closed in one before the other opens it.
"""

import json
import os
import subprocess
import sys
import zlib

import h5py
import numpy as np
import pytest

from _ondavex import SAMDataset, SAMHeader, SAMLabels, SAMScan, io
from file_checks import DATASET_READERS, check_refused

ITEMS = ["X", "labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens", "unsupervised"]
UNSUPERVISED_MESSAGE = ("Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all "
                        "cubes have labels.")


def signals(n, scanlen, seed):
    return np.random.default_rng(seed).integers(-128, 128, size=(n, scanlen), dtype=np.int8)


def write_scan(path, nlines, cols, scanlen, labels=None, names=(), seed=0, resolution=2.5):
    n = nlines * cols
    header = SAMHeader(cols, nlines, scanlen, 100.0, 0, resolution)
    samlabels = SAMLabels([-1] * n if labels is None else labels, list(names))
    io.write_h5sam(path, signals(n, scanlen, seed), header, samlabels)
    return path


@pytest.fixture
def scan_files(tmp_path):
    """Three labeled scans of different lengths whose label names overlap."""
    return [
        write_scan(str(tmp_path / "a.h5sam"), 2, 3, 100, [0, 1, 1, 0, 1, 0], ["healthy", "crack"], seed=1,
                   resolution=2.5),
        write_scan(str(tmp_path / "b.h5sam"), 4, 5, 80, [i % 3 for i in range(20)], ["healthy", "void", "crack"],
                   seed=2, resolution=1.0),
        write_scan(str(tmp_path / "c.h5sam"), 1, 2, 120, [1, 0], ["healthy", "void"], seed=3, resolution=4.0),
    ]


def dataset_of(paths, **kw):
    return SAMDataset([SAMScan(p) for p in paths], **kw)


def creation_order(f):
    """Names by object header address: HDF5 allocates headers in creation order in a fresh file."""
    return sorted(f, key=lambda name: h5py.h5o.get_info(f[name].id).addr)


def folder_listing(path):
    return sorted(os.listdir(os.path.dirname(path)))


# ---- our layout, seen by h5py ----

def test_layout_seen_by_h5py(tmp_path, scan_files):
    ds = dataset_of(scan_files)
    ds.Z = np.ones((28, 3), np.float32)
    ds.V = np.ones((5, 2), np.float32)
    path = str(tmp_path / "ds.h5samd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert creation_order(f) == ITEMS + ["Z", "V"]
        assert len(f.attrs) == 0
        expected = {  # name: (dtype, shape, chunks, compressed)
            "X": (np.float32, (28, 120), (28, 120), True),
            "labels": (np.int8, (28,), (28,), True),
            "label_names": (np.dtype("S7"), (3,), (3,), True),  # names chunked by about 64 KiB
            "cube_shapes": (np.int32, (3, 2), None, False),
            "cube_resolutions": (np.float64, (3,), None, False),
            "scanlens": (np.int32, (3,), None, False),
            "unsupervised": (np.uint8, (), None, False),
            "Z": (np.float32, (28, 3), (28, 3), True),
            "V": (np.float32, (5, 2), (5, 2), True),
        }
        for name, (dtype, shape, chunks, compressed) in expected.items():
            item = f[name]
            assert (item.dtype, item.shape, item.chunks) == (dtype, shape, chunks), name
            assert (item.compression, item.compression_opts) == (("gzip", 3) if compressed else (None, None)), name
        names_type = f["label_names"].id.get_type()
        assert not names_type.is_variable_str()
        assert names_type.get_strpad() == h5py.h5t.STR_NULLTERM
        assert names_type.get_cset() == h5py.h5t.CSET_ASCII
        assert f["label_names"][...].tobytes() == b"healthycrack\0\0void\0\0\0"
        assert f["unsupervised"][()] == 0
        assert f["cube_shapes"][...].tolist() == [[2, 3], [4, 5], [1, 2]]
        assert f["cube_resolutions"][...].tolist() == [2.5, 1.0, 4.0]
        assert f["scanlens"][...].tolist() == [100, 80, 120]
        np.testing.assert_array_equal(f["X"][...], ds.X)
        np.testing.assert_array_equal(f["labels"][...], ds.labels.labels)


@pytest.mark.parametrize(
    "shape, chunks",
    [
        ((5000, 1000), (262, 1000)),     # as many whole rows as fit in 1 MiB
        ((3, 4), (3, 4)),                # never more rows than the matrix has
        ((2, 262144), (1, 262144)),      # a row of exactly 1 MiB
        ((2, 300000), (1, 300000)),      # a row over 1 MiB: one row per chunk
        ((0, 5), None),                  # zero-sized: stored unchunked
        ((5, 0), None),
    ],
)
def test_matrix_chunks(tmp_path, scan_files, shape, chunks):
    ds = dataset_of(scan_files[:1])
    ds.Z = np.zeros(shape, np.float32)
    path = str(tmp_path / "c.h5samd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert (f["Z"].shape, f["Z"].chunks) == (shape, chunks)
    assert SAMDataset.load(path).Z.shape == shape


def test_unsupervised_layout(tmp_path, scan_files):
    path = str(tmp_path / "u.h5samd")
    dataset_of(scan_files, unsupervised=True).save(path)
    with h5py.File(path, "r") as f:
        assert f["labels"][...].tolist() == [-1] * 28
        assert (f["label_names"].shape, f["label_names"].dtype, f["label_names"].chunks) == ((0,), np.dtype("S1"), None)
        assert f["unsupervised"].shape == () and f["unsupervised"][()] == 1
        assert "Z" not in f and "V" not in f
    back = SAMDataset.load(path)
    assert back.unsupervised and back.labels is None


def test_round_trip_keeps_stored_fields_and_resets_the_rest(tmp_path, scan_files):
    ds = dataset_of(scan_files, pad_value=-3.0)
    ds.Z = np.arange(28 * 4, dtype=np.float32).reshape(28, 4)
    ds.train_indices, ds.test_indices, ds.shuffled = [3, 1], [0], True
    path = str(tmp_path / "r.h5samd")
    ds.save(path)
    for back in (SAMDataset.load(path), io.read_h5samd(path)):
        np.testing.assert_array_equal(back.X, ds.X)
        assert back.X.dtype == np.float32 and back.X[6, 85] == -3.0
        assert back.labels.labels.tolist() == ds.labels.labels.tolist()
        assert back.dataset_label_names == ds.dataset_label_names == ["healthy", "crack", "void"]
        assert (back.cube_shapes, back.cube_resolutions, back.scanlens) == (
            ds.cube_shapes, ds.cube_resolutions, ds.scanlens)
        np.testing.assert_array_equal(back.Z, ds.Z)
        assert back.V is None and not back.unsupervised
        assert (back.pad_value, back.shuffled) == (0.0, False)
        assert list(back.train_indices) == list(range(28)) and list(back.test_indices) == []
    ds.Z = None
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert "Z" not in f
    assert SAMDataset.load(path).Z is None


# ---- files other tools write ----

def write_foreign(path, X=None, labels=None, names=None, shapes=((2, 3),), resolutions=(2.5,), **items):
    """A .h5samd the way another tool might write it: vlen names, float64 X,
    no scanlens, no Z/V, no unsupervised flag unless given."""
    with h5py.File(path, "w") as f:
        f["X"] = np.arange(6 * 4, dtype=np.float64).reshape(6, 4) * 0.25 if X is None else X
        if labels is not None:
            f["labels"] = np.asarray(labels, np.int8)
        if names is not None:
            f.create_dataset("label_names", data=names, dtype=h5py.string_dtype())
        if shapes is not None:
            f["cube_shapes"] = np.asarray(shapes, np.int64).reshape(-1, 2) if len(shapes) else np.zeros((0, 2))
        if resolutions is not None:
            f["cube_resolutions"] = np.asarray(resolutions)
        for name, value in items.items():
            f[name] = value


def test_foreign_file(tmp_path):
    path = str(tmp_path / "f.h5samd")
    write_foreign(path, labels=[0, 1, 1, 2, -1, 0], names=["healthy", "crack", "void"])
    ds = SAMDataset.load(path)
    assert ds.X.dtype == np.float32
    np.testing.assert_array_equal(ds.X, np.arange(24, dtype=np.float32).reshape(6, 4) * 0.25)
    assert ds.labels.labels.tolist() == [0, 1, 1, 2, -1, 0]
    assert ds.dataset_label_names == ["healthy", "crack", "void"]
    assert (ds.cube_shapes, ds.cube_resolutions, ds.scanlens) == ([(2, 3)], [2.5], [4])  # scanlens: X's width
    assert not ds.unsupervised and ds.Z is None and ds.V is None


@pytest.mark.timeout(20)  # walking or filling 2**31 declared lines or columns took 2 to 40 s
@pytest.mark.parametrize("empty", [(2**31 - 1, 0), (0, 2**31 - 1)], ids=["lines", "columns"])
def test_cube_without_rows_of_many_lines_or_columns(tmp_path, empty):
    # No rows, however many lines or columns it declares: nothing is walked or allocated for it.
    path = str(tmp_path / "f.h5samd")
    write_foreign(path, shapes=(empty, (2, 3)), resolutions=(1.0, 2.5))
    spatial = SAMDataset.load(path).spatial
    assert spatial.idx.tolist() == [1] * 6
    np.testing.assert_allclose(spatial.x, np.tile([0.0, 0.0025, 0.005], 2), rtol=1e-6)
    np.testing.assert_allclose(spatial.y, np.repeat([0.0, 0.0025], 3), rtol=1e-6)


@pytest.mark.parametrize(
    "flag, labels, unsupervised, labeled",
    [
        (None, [0, 1, 0, 0, 0, 0], False, True),
        (np.uint8(0), [], False, False),            # no label values: no labels, still supervised
        (np.uint8(0), None, False, False),
        (True, [0, 1, 0, 0, 0, 0], True, False),    # h5py's bool (an enum) is read as a number
        (np.array([1], np.int64), [0] * 6, True, False),  # one value of any shape
    ],
)
def test_foreign_unsupervised_flag(tmp_path, flag, labels, unsupervised, labeled):
    path = str(tmp_path / "f.h5samd")
    items = {} if flag is None else {"unsupervised": flag}
    write_foreign(path, labels=labels, names=["healthy", "crack"], **items)
    ds = SAMDataset.load(path)
    assert ds.unsupervised == unsupervised
    assert (ds.labels is not None) == labeled


def test_foreign_fixed_length_names_keep_inner_zero_bytes(tmp_path):
    path = str(tmp_path / "f.h5samd")
    write_foreign(path, labels=[0, 1, 2, 0, 0, 0])
    with h5py.File(path, "a") as f:
        f["label_names"] = np.array([b"healthy", b"a\0b", b"c\0\0"], dtype="S9")
    assert SAMDataset.load(path).dataset_label_names == ["healthy", "a\0b", "c"]


def test_an_empty_hdf5_file_is_not_an_empty_dataset(tmp_path):
    path = str(tmp_path / "e.h5samd")
    h5py.File(path, "w").close()
    check_refused(path, "'X' is missing: not a dataset file", DATASET_READERS)


def test_an_empty_dataset_round_trips(tmp_path):
    path = str(tmp_path / "e.h5samd")
    write_foreign(path, X=np.zeros((0, 0), np.float32), shapes=(), resolutions=())
    ds = SAMDataset.load(path)
    assert ds.X.shape == (0, 0) and ds.labels is None and not ds.unsupervised
    assert (ds.cube_shapes, ds.scanlens, list(ds.train_indices)) == ([], [], [])


# ---- files whose items disagree ----

@pytest.mark.parametrize(
    "items, message",
    [
        ({"labels": [0, 1, 1]}, "labels has 3 values, 'X' has 6 rows"),
        ({"shapes": [(2, 3), (5, 5)]}, "cube_shapes describe 31 A-scans, 'X' has 6 rows"),
        ({"shapes": [(2, 3), (0, 1)], "resolutions": [1.0]}, "cube_resolutions has 1 values, cube_shapes has 2 cubes"),
        ({"scanlens": np.array([4, 4, 4], np.int32)}, "scanlens has 3 values, cube_shapes has 1 cubes"),
    ],
)
def test_disagreeing_items_are_refused(tmp_path, items, message):
    path = str(tmp_path / "d.h5samd")
    write_foreign(path, labels=items.pop("labels", [0] * 6), **items)
    check_refused(path, message, DATASET_READERS)


@pytest.mark.parametrize(
    "items, check",
    [
        ({"Z": np.ones((2, 3), np.float32)}, lambda ds: ds.Z.shape == (2, 3)),
        ({"V": np.ones((9, 1), np.float32)}, lambda ds: ds.V.shape == (9, 1)),
    ],
)
def test_derived_matrices_of_any_shape_are_read_as_stored(tmp_path, items, check):
    path = str(tmp_path / "d.h5samd")
    write_foreign(path, labels=items.pop("labels", [0] * 6), **items)
    ds = SAMDataset.load(path)
    assert check(ds)
    again = str(tmp_path / "again.h5samd")
    ds.save(again)  # written back as it is, nothing read outside its arrays
    assert check(SAMDataset.load(again))


@pytest.mark.parametrize(
    "items, message",
    [
        ({"shapes": None, "cube_shapes": np.ones((2, 3), np.int32)}, "'cube_shapes' dataset must have 2 columns"),
        ({"shapes": None, "cube_shapes": np.ones(4, np.int32)}, "'cube_shapes' dataset must be 2-D"),
        ({"unsupervised": np.array([1, 0], np.uint8)}, "'unsupervised' dataset must hold a single value"),
        ({"unsupervised": np.zeros(0, np.uint8)}, "'unsupervised' dataset must hold a single value"),
        ({"X": np.zeros((2, 3, 4))}, "expected a 2-D dataset"),
        ({"Z": np.zeros(4, np.float32)}, "expected a 2-D dataset"),
        ({"label_names": np.arange(3)}, "expected a string dataset"),
    ],
)
def test_malformed_items(tmp_path, items, message):
    path = str(tmp_path / "m.h5samd")
    write_foreign(path, labels=[0] * 6, **items)
    with pytest.raises(RuntimeError) as info:
        SAMDataset.load(path)
    assert str(info.value) == f"read_h5samd({path}): {message}"


def test_declared_sizes_are_checked_before_allocating(tmp_path):
    path = str(tmp_path / "huge.h5samd")
    cases = [  # declared, never written: costs nothing on disk
        ((2**20, 2**40), (1, 1024), "damaged size of dataset /X: more than its file holds"),
        ((2**33, 2**33), (1, 1024), "element count of dataset /X overflows"),
        ((2**45, 0), None, "cube_shapes describe 0 A-scans, 'X' has 35184372088832 rows"),  # a row index each
    ]
    for shape, chunks, message in cases:
        with h5py.File(path, "w") as f:
            f.create_dataset("X", shape=shape, dtype=np.float32, chunks=chunks)
        check_refused(path, message, DATASET_READERS)


def damage_chunk(path, name, damage):
    """Overwrites the second chunk of `name`."""
    with h5py.File(path, "r") as f:
        row = f[name].chunks[0]
        info = f[name].id.get_chunk_info_by_coord((row, 0))
        stored = f[name].id.read_direct_chunk((row, 0))[1]
    replacement = {
        "flip": stored[:len(stored) // 2] + bytes([stored[len(stored) // 2] ^ 0xFF]) + stored[len(stored) // 2 + 1:],
        "truncate": stored[:-200] + bytes(200),
        "too short": zlib.compress(bytes(len(zlib.decompress(stored)) - 4)),
    }[damage]
    assert len(replacement) <= info.size
    with open(path, "r+b") as f:
        f.seek(info.byte_offset)
        f.write(replacement)


def unwrite_chunk(path, name):
    """Rewrites `name` with every chunk but the second."""
    with h5py.File(path, "a") as f:
        values, chunks = f[name][...], f[name].chunks
        row = chunks[0]
        del f[name]
        item = f.create_dataset(name, shape=values.shape, dtype=values.dtype, chunks=chunks, compression="gzip",
                                compression_opts=3)
        for first in range(0, len(values), chunks[0]):
            if not first <= row < first + chunks[0]:
                item[first:first + chunks[0]] = values[first:first + chunks[0]]


@pytest.mark.parametrize(
    "writer, name, damage, message",
    [
        ("save", "X", "flip", "damaged chunk storage of dataset /X"),
        ("convert", "X", "flip", "damaged chunk storage of dataset /X"),
        ("convert", "X", "truncate", "damaged chunk storage of dataset /X"),
        ("convert", "X", "too short", "damaged chunk storage of dataset /X"),
        ("save", "X", "unwritten", "'X' declares values that the file does not store"),
        ("convert", "X", "unwritten", "'X' declares values that the file does not store"),
        ("save", "Z", "flip", "damaged chunk storage of dataset /Z"),
        ("save", "Z", "unwritten", "'Z' declares values that the file does not store"),
    ],
)
def test_damaged_matrix_chunks(tmp_path, writer, name, damage, message):
    """One bad chunk among many, decoded in parallel, is a clear error naming the file."""
    paths = [write_scan(str(tmp_path / f"{i}.h5sam"), 2, 5, 50000, [0] * 10, seed=i) for i in range(3)]
    path = str(tmp_path / "d.h5samd")
    if writer == "save":
        ds = dataset_of(paths)
        ds.Z = np.repeat(ds.X[:, :1000], 20, axis=0)  # (600, 1000): chunks of 262 rows
        ds.save(path)
    else:
        io.convert_h5sam_to_h5samd(paths, path)
    if damage == "unwritten":
        unwrite_chunk(path, name)
    else:
        damage_chunk(path, name, damage)
    check_refused(path, message, DATASET_READERS)


def test_string_width_beyond_the_file_is_refused_before_allocating(tmp_path):
    path = str(tmp_path / "wide.h5samd")
    write_foreign(path, labels=[0, 1, 0, 0, 1, 0], label_names=np.array([b"healthy", b"defghij"]))
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    sig = bytes([0x13, 1, 0, 0, 7, 0, 0, 0])  # null-padded string of 7 bytes, declared 2.7 GB wide
    assert raw.count(sig) == 1
    at = raw.index(sig) + 4
    raw[at:at + 4] = (2_700_000_000).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(raw)
    with pytest.raises(RuntimeError) as info:
        io.read_h5samd(path)
    assert str(info.value) == f"read_h5samd({path}): damaged size of dataset /label_names: more than its file holds"


def test_root_group_with_a_huge_local_heap_is_refused(tmp_path):
    path = str(tmp_path / "heap.h5samd")
    write_foreign(path, labels=[0] * 6)
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    at = raw.index(b"HEAP")  # the root group's local heap declares all-ones bytes
    raw[at + 8:at + 16] = b"\xff" * 8
    with open(path, "wb") as f:
        f.write(raw)
    with pytest.raises(RuntimeError) as info:
        io.read_h5samd(path)
    assert str(info.value) == f"read_h5samd({path}): damaged local heap of group /"


# ---- paths and errors ----

@pytest.mark.parametrize("name", ["x.h5sam", "x.H5SAMD", ".h5samd", "x.h5samd.bak", "x.h5samd/y"])
def test_path_must_end_with_h5samd(tmp_path, scan_files, name):
    path = str(tmp_path / name)
    ds = dataset_of(scan_files[:1])
    before = folder_listing(path) if os.path.isdir(os.path.dirname(path)) else None
    for call in (ds.save, SAMDataset.load, io.read_h5samd):
        with pytest.raises(ValueError) as info:
            call(path)
        assert str(info.value) == "Path must end with .h5samd"
    if before is not None:
        assert folder_listing(path) == before


def test_missing_file(tmp_path):
    path = str(tmp_path / "missing.h5samd")
    for call in (SAMDataset.load, io.read_h5samd):
        with pytest.raises(RuntimeError) as info:
            call(path)
        assert str(info.value).startswith(f"read_h5samd({path}): ")


def test_not_hdf5(tmp_path):
    path = str(tmp_path / "text.h5samd")
    with open(path, "w") as f:
        f.write("not an HDF5 file\n" * 100)
    with pytest.raises(RuntimeError, match=r"^read_h5samd\("):
        SAMDataset.load(path)


# ---- conversion ----

def read_items(path):
    """Every item of a .h5samd file: values, dtype, shape, chunks, filter."""
    with h5py.File(path, "r") as f:
        return {name: (f[name][()], f[name].dtype, f[name].shape, f[name].chunks, f[name].compression_opts)
                for name in f}, creation_order(f)


@pytest.mark.parametrize("pad_value", [0.0, -1.0, 0.1])
@pytest.mark.parametrize("count", [1, 2, 3])
def test_conversion_equals_building_and_saving(tmp_path, scan_files, pad_value, count):
    paths = scan_files[:count]
    converted, built = str(tmp_path / "conv.h5samd"), str(tmp_path / "built.h5samd")
    assert io.convert_h5sam_to_h5samd(paths, converted, pad_value=pad_value) is None
    dataset_of(paths, pad_value=pad_value).save(built)
    (ours, order), (reference, reference_order) = read_items(converted), read_items(built)
    assert order == reference_order == ITEMS
    for name in ITEMS:
        value, *layout = ours[name]
        ref_value, *ref_layout = reference[name]
        assert layout == ref_layout, name
        np.testing.assert_array_equal(value, ref_value, err_msg=name)


# Scans of 50000 samples: "X" is chunked 5 rows at a time, so chunks straddle
# inputs, and small inputs end inside a chunk without completing it.
@pytest.mark.parametrize(
    "shapes",
    [
        [(2, 3, 50000), (4, 5, 40000), (1, 2, 45000)],   # 6, 20, 2 rows: 28, an edge chunk of 3
        [(1, 2, 50000), (1, 1, 3), (1, 7, 50000)],        # 2, 1, 7 rows: the first chunk spans all three
        [(1, 5, 50000), (2, 5, 50000)],                   # inputs end on chunk boundaries
    ],
)
def test_conversion_writes_the_chunks_save_writes(tmp_path, shapes):
    paths = [write_scan(str(tmp_path / f"{i}.h5sam"), nlines, cols, scanlen, [0] * (nlines * cols), seed=i)
             for i, (nlines, cols, scanlen) in enumerate(shapes)]
    converted, built = str(tmp_path / "conv.h5samd"), str(tmp_path / "built.h5samd")
    io.convert_h5sam_to_h5samd(paths, converted, pad_value=-1.0)
    dataset_of(paths, pad_value=-1.0).save(built)
    expected = np.concatenate([np.pad(signals(nlines * cols, scanlen, i).astype(np.float32),
                                      ((0, 0), (0, 50000 - scanlen)), constant_values=-1.0)
                               for i, (nlines, cols, scanlen) in enumerate(shapes)])
    with h5py.File(converted, "r") as f, h5py.File(built, "r") as g:
        X = f["X"]
        assert (X.shape, X.dtype, X.chunks) == (expected.shape, np.float32, (5, 50000))
        assert (X.compression, X.compression_opts, X.shuffle, X.fletcher32) == ("gzip", 3, False, False)
        np.testing.assert_array_equal(X[...], expected)
        assert X.id.get_num_chunks() == -(-len(expected) // 5)
        for first in range(0, len(expected), 5):
            mask, stored = X.id.read_direct_chunk((first, 0))
            chunk = np.zeros((5, 50000), np.float32)  # the edge chunk stored whole, zero-filled
            chunk[:len(expected) - first] = expected[first:first + 5]
            assert mask == 0 and zlib.decompress(stored) == chunk.tobytes()
            assert stored == g["X"].id.read_direct_chunk((first, 0))[1]  # the very bytes save writes
    np.testing.assert_array_equal(SAMDataset.load(converted).X, expected)


def test_conversion_of_an_unsupervised_set_keeps_the_merged_labels(tmp_path, scan_files):
    """The listed difference: save writes -1 and no names, the converter the merged set."""
    converted, built = str(tmp_path / "conv.h5samd"), str(tmp_path / "built.h5samd")
    io.convert_h5sam_to_h5samd(scan_files, converted, unsupervised=True)
    dataset_of(scan_files, unsupervised=True).save(built)
    ours, reference = read_items(converted)[0], read_items(built)[0]
    merged = dataset_of(scan_files).labels
    assert ours["labels"][0].tolist() == merged.labels.tolist()
    assert [n.decode() for n in ours["label_names"][0]] == merged.label_names
    assert reference["labels"][0].tolist() == [-1] * 28 and reference["label_names"][2] == (0,)
    for name in ("X", "cube_shapes", "cube_resolutions", "scanlens", "unsupervised"):
        np.testing.assert_array_equal(ours[name][0], reference[name][0], err_msg=name)
    assert SAMDataset.load(converted).labels is None


def test_convert_from_paths_pads_with_the_value_but_does_not_store_it(tmp_path):
    a = write_scan(str(tmp_path / "a.h5sam"), 2, 3, 100, [0] * 6, seed=4)
    b = write_scan(str(tmp_path / "b.h5sam"), 4, 5, 80, [1] * 20, ["healthy", "crack"], seed=5)
    out = str(tmp_path / "out.h5samd")
    ds = SAMDataset.convert_from_paths([a, b], out, pad_value=-1.0)
    assert ds.X.shape == (26, 100) and ds.pad_value == 0.0
    assert (ds.X[6:, 80:] == -1.0).all()
    np.testing.assert_array_equal(ds.X[6:, :80], signals(20, 80, 5))
    assert ds.scanlens == [100, 80] and ds.cube_shapes == [(2, 3), (4, 5)]
    assert ds.labels.labels.tolist() == [0] * 6 + [1] * 20


def test_one_input_keeps_its_labels(tmp_path):
    path = write_scan(str(tmp_path / "a.h5sam"), 1, 4, 10, [2, 0, 2, -1], ["healthy", "x", "void"])
    out = str(tmp_path / "o.h5samd")
    ds = SAMDataset.convert_from_paths([path], out)
    assert ds.labels.labels.tolist() == [2, 0, 2, -1]
    assert ds.dataset_label_names == ["healthy", "x", "void"]  # not compacted by a merge


def test_labeled_and_unlabeled_inputs(tmp_path, scan_files):
    unlabeled = write_scan(str(tmp_path / "u.h5sam"), 1, 3, 50)
    paths, out = [scan_files[0], unlabeled], str(tmp_path / "o.h5samd")
    ds = SAMDataset.convert_from_paths(paths, out)
    assert ds.unsupervised and ds.labels is None
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == 1
        assert f["labels"][...].tolist() == [0, 1, 1, 0, 1, 0, -1, -1, -1]
    os.remove(out)
    with pytest.raises(ValueError) as info:
        io.convert_h5sam_to_h5samd(paths, out, unsupervised=False)
    assert str(info.value) == UNSUPERVISED_MESSAGE
    assert not os.path.exists(out)


@pytest.mark.parametrize(
    "inputs, output, message",
    [
        (["a.h5sam"], "o.h5sam", "Output path must end with .h5samd"),
        ([], "o.H5SAMD", "Output path must end with .h5samd"),  # output first
        ([], "o.h5samd", "At least one input path is required."),
        (["a.h5sam", "b.h5samd"], "o.h5samd", "Input path must be a .h5sam file: {}/b.h5samd"),
        (["a.H5SAM"], "o.h5samd", "Input path must be a .h5sam file: {}/a.H5SAM"),
        (["missing.h5sam"], "o.h5samd", None),  # the checks pass; reading fails
    ],
)
def test_conversion_checks(tmp_path, inputs, output, message):
    write_scan(str(tmp_path / "a.h5sam"), 1, 2, 4)
    os.replace(tmp_path / "a.h5sam", tmp_path / "a.H5SAM")  # the file exists, its name is refused
    inputs = [str(tmp_path / p) for p in inputs]
    for convert in (io.convert_h5sam_to_h5samd, SAMDataset.convert_from_paths):
        if message is None:
            with pytest.raises(RuntimeError, match=rf"^read_h5sam\({tmp_path}/missing.h5sam\): "):
                convert(inputs, str(tmp_path / output))
        else:
            with pytest.raises(ValueError) as info:
                convert(inputs, str(tmp_path / output))
            assert str(info.value) == message.format(tmp_path)
    assert os.listdir(tmp_path) == ["a.H5SAM"]


@pytest.mark.parametrize("field", ["nlines", "scanspline"])
def test_conversion_refuses_geometry_beyond_int32(tmp_path, field):
    path = str(tmp_path / "wide.h5sam")
    header = SAMHeader(0, 0, 4, 100.0, 0, 1.0)
    setattr(header, field, 2**31)  # a grid of 2**31 x 0 A-scans: no signal at all
    io.write_h5sam(path, signals(0, 4, 0), header, SAMLabels([0]))
    out = str(tmp_path / "o.h5samd")
    with pytest.raises(RuntimeError) as info:
        io.convert_h5sam_to_h5samd([path], out)
    assert str(info.value) == f"nlines, scanspline and scan length must fit in int32: {path}"
    assert not os.path.exists(out)


def test_conversion_reads_no_signal_before_writing(tmp_path, scan_files):
    """Pass 1 reads metadata only: damaged signals fail in pass 2, leaving an existing output whole."""
    damaged = str(tmp_path / "damaged.h5sam")
    write_scan(damaged, 1, 4, 8, [0, 1, 0, 0], ["healthy", "crack"])
    with h5py.File(damaged, "a") as f:
        del f["data"]
        f.create_dataset("data", shape=(4, 8), dtype=np.int8, chunks=(4, 8), compression="gzip")
        f["data"].id.write_direct_chunk((0, 0), b"not deflate")
    out = str(tmp_path / "out.h5samd")
    io.convert_h5sam_to_h5samd(scan_files, out)
    with open(out, "rb") as f:
        before = f.read()
    listing = folder_listing(out)
    with pytest.raises(RuntimeError, match=rf"^read_h5sam\({damaged}\): "):
        io.convert_h5sam_to_h5samd(scan_files + [damaged], out)
    with open(out, "rb") as f:
        assert f.read() == before
    assert folder_listing(out) == listing  # no temporary left behind


# ---- atomic replacement ----

# Runs in its own mount namespace: a tiny tmpfs holds the old file, and the
# new one does not fit. The mount vanishes with the process, so the child
# reports what it saw.
FULL_DISK = """
import json, os, shutil, subprocess, sys
from _ondavex import SAMDataset, io
operation, source, old, folder, *inputs = sys.argv[1:]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160k", "tmpfs", folder], check=True)
target = os.path.join(folder, "target.h5samd")
shutil.copy(old, target)
before = open(target, "rb").read()
try:
    if operation == "save":
        SAMDataset.load(source).save(target)
    else:
        io.convert_h5sam_to_h5samd(inputs, target)
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps({"error": error, "target": target, "kept": open(target, "rb").read() == before,
                  "listing": os.listdir(folder)}))
"""


def run_on_full_disk(args):
    try:
        result = subprocess.run(["unshare", "--mount", sys.executable, "-c", FULL_DISK, *args],
                                capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        pytest.skip("unshare is not available")
    if result.returncode != 0 and ("unshare" in result.stderr or "mount" in result.stderr):
        pytest.skip("cannot mount a private tmpfs here")
    return result


@pytest.mark.parametrize("operation, prefix", [("save", "write_h5samd"), ("convert", "convert_h5sam_to_h5samd")])
def test_failed_write_keeps_the_old_file(tmp_path, scan_files, operation, prefix):
    big = [write_scan(str(tmp_path / "big.h5sam"), 10, 20, 500, [0] * 200, seed=6)]  # random: incompressible
    source, old = str(tmp_path / "source.h5samd"), str(tmp_path / "old.h5samd")
    io.convert_h5sam_to_h5samd(big, source)
    io.convert_h5sam_to_h5samd(scan_files[:1], old)
    (tmp_path / "small").mkdir()
    result = run_on_full_disk([operation, source, old, str(tmp_path / "small"), *big])
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # nothing printed by the library, no crash at exit
    seen = json.loads(result.stdout)
    assert seen["error"].startswith(f"{prefix}({seen['target']}): ")
    assert seen["kept"] and seen["listing"] == ["target.h5samd"]  # no temporary left behind


def test_save_into_a_missing_folder(tmp_path, scan_files):
    path = str(tmp_path / "no" / "x.h5samd")
    with pytest.raises(RuntimeError, match=rf"^write_h5samd\({path}\): "):
        dataset_of(scan_files[:1]).save(path)


def test_save_over_a_folder_leaves_no_temporary(tmp_path, scan_files):
    path = tmp_path / "x.h5samd"
    path.mkdir()
    (path / "keep").write_text("")
    with pytest.raises(RuntimeError, match=rf"^write_h5samd\({path}\): "):
        dataset_of(scan_files[:1]).save(str(path))
    assert sorted(os.listdir(tmp_path)) == sorted(["a.h5sam", "b.h5sam", "c.h5sam", "x.h5samd"])


def test_overwrite_the_loaded_file(tmp_path, scan_files):
    path = str(tmp_path / "x.h5samd")
    dataset_of(scan_files).save(path)
    ds = SAMDataset.load(path)
    ds.Z = np.ones((2, 2), np.float32)
    ds.save(path)
    assert SAMDataset.load(path).Z.shape == (2, 2)


# ---- the Python surface ----

def test_published_surface():
    assert [name for name in vars(io) if not name.startswith("_")] == [
        "read_h5sam", "write_h5sam", "read_h5samd", "convert_h5sam_to_h5samd"]
    published = {  # callable: (signature, docstring or its beginning)
        io.read_h5samd: ("def read_h5samd(path: str) -> SAMDataset", "Read a .h5samd file as a :class:`SAMDataset`."),
        SAMDataset.load: ("def load(path: str) -> SAMDataset", "Load a dataset from a .h5samd file."),
        SAMDataset.save: ("def save(self, path: str) -> None", "Save the dataset to a .h5samd file."),
        io.convert_h5sam_to_h5samd: (
            "def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
            "pad_value: float = 0.0, unsupervised: bool | None = None) -> None",
            "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.\n"),
        SAMDataset.convert_from_paths: (
            "def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, "
            "pad_value: float = 0.0, unsupervised: bool | None = None) -> SAMDataset",
            "Convert multiple .h5sam files into a single .h5samd file.\n\nReads headers and labels from all files "
            "first to pre-size the output, then streams signal data one file at a time to bound memory usage.\n"),
    }
    for function, (signature, doc) in published.items():
        [(sig, text, _)] = function.__nb_signature__
        assert sig == signature
        assert text == doc if not doc.endswith("\n") else text.startswith(doc) and "Parameters" in text


def test_conversion_arguments(tmp_path, scan_files):
    out = str(tmp_path / "o.h5samd")
    ds = SAMDataset.convert_from_paths(tuple(scan_files[:1]), out, 1, unsupervised=True)  # any sequence, int for float
    assert ds.unsupervised and ds.X.shape == (6, 100)
    for bad in [dict(input_paths=scan_files[0]), dict(unsupervised=1), dict(pad_value="0")]:
        with pytest.raises(TypeError):
            io.convert_h5sam_to_h5samd(**{"input_paths": scan_files[:1], "output_path": out, **bad})


DATASET_PATH_ENTRY_POINTS = {
    "save": lambda files, p: dataset_of(files).save(p),
    "load": lambda files, p: SAMDataset.load(p),
    "read_h5samd": lambda files, p: io.read_h5samd(p),
    "convert output": lambda files, p: io.convert_h5sam_to_h5samd(files, p),
    "convert input": lambda files, p: io.convert_h5sam_to_h5samd(
        [files[0], p[: -len(".h5samd")] + ".h5sam"], p.replace("\x00", "")),
    "convert_from_paths": lambda files, p: SAMDataset.convert_from_paths(files, p),
}


@pytest.mark.parametrize("entry", DATASET_PATH_ENTRY_POINTS)
def test_dataset_paths_with_a_null_byte_are_refused(tmp_path, scan_files, entry):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        DATASET_PATH_ENTRY_POINTS[entry](scan_files, str(tmp_path / "victim\x00.h5samd"))
    assert victim.read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == before

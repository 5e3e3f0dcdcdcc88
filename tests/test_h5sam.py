"""The .h5sam file format: our writer checked with h5py, files made by other
tools read by us, damaged and hostile files, atomic replacement.

Two HDF5 builds share this process (ours and h5py's), so only paths cross
between them and every file is closed in one before the other opens it.
"""

import os
import random
import socket
import subprocess
import sys
import textwrap
import time
import zlib

import h5py
import numpy as np
import pytest

from _ondavex import SAMDataset, SAMHeader, SAMLabels, SAMScan, io
from file_checks import SCAN_READERS, check_refused

READ_ERRORS = (ValueError, RuntimeError, MemoryError, OverflowError, IndexError)


def make_header(nlines=2, cols=3, scanlen=5, **kw):
    return SAMHeader(cols, nlines, scanlen, 100.0, 40, 2.5, **kw)


def signals(n, scanlen, seed=0):
    return np.random.default_rng(seed).integers(-128, 128, size=(n, scanlen), dtype=np.int8)


@pytest.fixture
def scan_file(tmp_path):
    """A 2 x 3 scan with labels, names of lengths 3 and 7, starts and extra entries."""
    path = str(tmp_path / "scan.h5sam")
    header = make_header(mode="echo", cellid="c-7")
    header.extra = {"i": 1, "f": 2.5, "b": True, "s": "text"}
    labels = SAMLabels([0, 1, 2, 2, -1, 0], ["healthy", "abc", "defghij"])
    io.write_h5sam(path, signals(6, 5), header, labels, [0, 1, 2, 3, 4, -1])
    return path


def test_round_trip(scan_file):
    data, header, labels, starts = io.read_h5sam(scan_file)
    np.testing.assert_array_equal(data, signals(6, 5))
    assert data.dtype == np.int8 and data.flags.c_contiguous
    assert (header.nlines, header.scanspline, header.scanlen) == (2, 3, 5)
    assert (header.samplerate, header.tzero, header.resolution) == (100.0, 40, 2.5)
    assert (header.mode, header.cellid, header.quality, header.interpolated) == ("echo", "c-7", True, False)
    # The bool entry is stored as uint8 and reads back as the int 1.
    assert header.extra == {"b": 1, "f": 2.5, "i": 1, "s": "text"}
    assert isinstance(header.extra["b"], int) and not isinstance(header.extra["b"], bool)
    assert labels.labels.tolist() == [0, 1, 2, 2, -1, 0]
    assert labels.label_names == ["healthy", "abc", "defghij"]
    assert starts.dtype == np.int32 and starts.tolist() == [0, 1, 2, 3, 4, -1]


def test_layout_seen_by_h5py(scan_file):
    with h5py.File(scan_file, "r") as f:
        assert set(f) == {"header", "data", "labels", "label_names", "starts"}
        assert len(f.attrs) == 0
        expected = {  # name: (dtype, shape, chunks)
            "data": (np.int8, (6, 5), (6, 5)),
            "labels": (np.int8, (6,), (6,)),
            "starts": (np.int32, (6,), (6,)),
            "label_names": (np.dtype("S7"), (3,), (3,)),  # names chunked by about 64 KiB
        }
        for name, (dtype, shape, chunks) in expected.items():
            ds = f[name]
            assert (ds.dtype, ds.shape, ds.chunks) == (dtype, shape, chunks), name
            assert (ds.compression, ds.compression_opts) == ("gzip", 3), name
        names_type = f["label_names"].id.get_type()
        assert not names_type.is_variable_str()
        assert names_type.get_strpad() == h5py.h5t.STR_NULLTERM
        assert names_type.get_cset() == h5py.h5t.CSET_ASCII
        # The 3-byte name sits in a 7-byte slot filled with zero bytes.
        raw = f["label_names"][...]
        assert raw.tolist() == [b"healthy", b"abc", b"defghij"]
        assert raw.tobytes() == b"healthyabc\0\0\0\0defghij"

        attrs = f["header"].attrs
        kinds = {}
        for name in attrs:
            t = attrs.get_id(name).get_type()
            assert attrs.get_id(name).shape == (), name
            if isinstance(t, h5py.h5t.TypeStringID):
                assert t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_UTF8, name
                kinds[name] = "str"
            else:
                kinds[name] = np.dtype(attrs[name].dtype).name
        assert kinds == {
            "scanspline": "int64", "nlines": "int64", "interpolated": "uint8", "scanlen": "int64",
            "samplerate": "float64", "tzero": "int64", "quality": "uint8", "resolution": "float64",
            "mode": "str", "transducer_in": "str", "transducer_through": "str", "cellid": "str",
            "downsample_factor": "int64", "i": "int64", "f": "float64", "b": "uint8", "s": "str",
        }
        assert {k: attrs[k] for k in ("nlines", "scanspline", "scanlen", "tzero", "quality", "b")} == {
            "nlines": 2, "scanspline": 3, "scanlen": 5, "tzero": 40, "quality": 1, "b": 1}
        assert (attrs["mode"], attrs["cellid"], attrs["s"]) == ("echo", "c-7", "text")


@pytest.mark.parametrize(
    "n, scanlen, chunks",
    [
        (5000, 1000, (1048, 1000)),   # as many whole A-scans as fit in 1 MiB
        (3, 1000, (3, 1000)),         # never more rows than the data has
        (2, 2_000_000, (1, 2_000_000)),  # one A-scan over 1 MiB: one row per chunk
        (70000, 1, (70000, 1)),
    ],
)
def test_data_chunks(tmp_path, n, scanlen, chunks):
    path = str(tmp_path / "c.h5sam")
    io.write_h5sam(path, np.zeros((n, scanlen), np.int8), make_header(1, n, scanlen), SAMLabels([-1] * n))
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == chunks
        assert f["labels"].chunks == (min(n, 65536),)


# ---- chunks compressed and decoded on all cores ----

def sam_like(n, scanlen, seed=0):
    """Echo bursts over noise: compresses like real A-scans."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen)
    burst = np.exp(-(((t - rng.uniform(0, scanlen, (n, 1))) / 12.0) ** 2)) * np.sin(t * 0.9)
    return np.clip(100 * burst + rng.normal(0, 3, (n, scanlen)), -128, 127).astype(np.int8)


WRITERS = {
    "write_h5sam": lambda path, data: io.write_h5sam(path, data, make_header(1, len(data), data.shape[1]),
                                                     SAMLabels([-1] * len(data))),
    "to_h5sam": lambda path, data: SAMScan.from_data(data, make_header(1, len(data), data.shape[1])).to_h5sam(path),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("n, scanlen", [(2500, 1000), (1048, 1000), (5, 300_000), (1, 7)])
def test_chunks_as_hdf5_writes_them(tmp_path, writer, n, scanlen):
    """Our parallel writer keeps HDF5's layout: h5py reads the values, and
    every stored chunk is a zlib stream of the whole chunk, the rows past the
    end of the matrix zero."""
    path = str(tmp_path / "c.h5sam")
    data = sam_like(n, scanlen)
    WRITERS[writer](path, data)
    with h5py.File(path, "r") as f:
        ds = f["data"]
        np.testing.assert_array_equal(ds[...], data)
        assert (ds.compression, ds.compression_opts, ds.shuffle, ds.fletcher32) == ("gzip", 3, False, False)
        rows = ds.chunks[0]
        assert ds.id.get_num_chunks() == -(-n // rows)
        for first in range(0, n, rows):
            mask, stored = ds.id.read_direct_chunk((first, 0))
            assert mask == 0
            chunk = np.zeros((rows, scanlen), np.int8)
            chunk[:min(rows, n - first)] = data[first:first + rows]
            assert zlib.decompress(stored) == chunk.tobytes()
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


def test_files_no_larger_than_hdf5_writes(tmp_path):
    data = sam_like(3000, 1000)
    ours, peer = str(tmp_path / "ours.h5sam"), str(tmp_path / "peer.h5")
    WRITERS["write_h5sam"](ours, data)
    with h5py.File(peer, "w") as f:
        f.create_dataset("data", data=data, chunks=(1048, 1000), compression="gzip", compression_opts=3)
    with h5py.File(ours, "r") as f, h5py.File(peer, "r") as g:
        assert f["data"].id.get_storage_size() <= g["data"].id.get_storage_size()


@pytest.mark.parametrize(
    "options",
    [
        dict(chunks=(700, 300), compression="gzip"),  # whole rows, edge chunk: decoded directly
        dict(chunks=(64, 300)),                       # unfiltered
        dict(chunks=(128, 64), compression="gzip"),   # rows cut into several chunks
        dict(chunks=(100, 300), compression="gzip", shuffle=True),  # HDF5 decodes the rest
        dict(chunks=(100, 300), compression="gzip", fletcher32=True),
        dict(chunks=(2000, 300), maxshape=(None, 300), compression="gzip"),  # chunk taller than the data
    ],
    ids=["whole-rows", "unfiltered", "tiles", "shuffle", "fletcher32", "tall-chunk"],
)
@pytest.mark.parametrize("userblock", [0, 1024], ids=["", "userblock"])  # chunk addresses count from its end
def test_reading_chunk_layouts_of_other_tools(tmp_path, options, userblock):
    path = str(tmp_path / "f.h5sam")
    data = sam_like(1500, 300, seed=4)
    options = dict(options)
    write_foreign(path, {"nlines": 30, "scanspline": 50, "scanlen": 300}, userblock=userblock)
    with h5py.File(path, "a") as f:
        del f["data"]
        f.create_dataset("data", data=data, **options)
        f.create_dataset("labels", data=np.arange(1500) % 2, dtype=np.int8, chunks=(64,), compression="gzip")
    with open(path, "r+b") as f:
        f.write(b"\xa5" * userblock)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)
    scan = SAMScan(path, mmap=True)
    np.testing.assert_array_equal(scan.data, data)
    np.testing.assert_array_equal(scan.labels, np.arange(1500) % 2)


def test_checksum_inside_the_deflated_chunk(tmp_path):
    """Filters in the other order (checksum, then deflate): the inflated
    chunk carries its checksum."""
    path = str(tmp_path / "f.h5sam")
    data = sam_like(200, 50)
    write_foreign(path, {"nlines": 20, "scanspline": 10, "scanlen": 50})
    with h5py.File(path, "a") as f:
        del f["data"]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((64, 50))
        dcpl.set_fletcher32()
        dcpl.set_deflate(3)
        space = h5py.h5s.create_simple(data.shape)
        h5py.h5d.create(f.id, b"data", h5py.h5t.STD_I8LE, space, dcpl=dcpl).write(h5py.h5s.ALL, h5py.h5s.ALL, data)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


@pytest.mark.parametrize("damage", ["flip", "truncate", "one-byte-longer", "one-byte-shorter"])
def test_damaged_deflate_chunk_among_many(tmp_path, damage):
    """One bad chunk in the middle of a parallel decode is a clear error; a
    valid stream of any other size than the chunk's is damage too."""
    path = str(tmp_path / "d.h5sam")
    data = sam_like(4000, 1000)
    WRITERS["write_h5sam"](path, data)
    with h5py.File(path, "r") as f:
        info = f["data"].id.get_chunk_info_by_coord((1048, 0))
        stored = f["data"].id.read_direct_chunk((1048, 0))[1]
    chunk_bytes = 1048 * 1000
    replacement = {
        "flip": stored[:len(stored) // 2] + bytes([stored[len(stored) // 2] ^ 0xFF]) + stored[len(stored) // 2 + 1:],
        "truncate": stored[:-200] + bytes(200),
        "one-byte-longer": zlib.compress(bytes(chunk_bytes + 1)),
        "one-byte-shorter": zlib.compress(bytes(chunk_bytes - 1)),
    }[damage]
    assert len(replacement) <= info.size

    def edit(raw):
        raw[info.byte_offset:info.byte_offset + len(replacement)] = replacement
    patch(path, edit)
    for read, operation in ((io.read_h5sam, "read_h5sam"), (lambda p: SAMScan(p, mmap=True).load(), "load")):
        with pytest.raises(RuntimeError) as exc:
            read(path)
        assert str(exc.value) == f"{operation}({path}): damaged chunk storage of dataset /data"


def test_empty_matrices_are_stored_contiguously(tmp_path):
    path = str(tmp_path / "e.h5sam")
    io.write_h5sam(path, np.zeros((0, 7), np.int8), make_header(0, 0, 7), SAMLabels([-1]), [])
    with h5py.File(path, "r") as f:
        assert f["data"].shape == (0, 7) and f["data"].chunks is None
        assert f["starts"].shape == (0,) and f["starts"].chunks is None
        assert f["label_names"].shape == (0,) and f["label_names"].dtype == np.dtype("S1")
        assert f["label_names"].chunks is None
    data, header, labels, starts = io.read_h5sam(path)
    assert data.shape == (0, 7) and labels.labels.tolist() == [-1] and starts.tolist() == []


def test_without_starts_no_dataset(tmp_path):
    path = str(tmp_path / "n.h5sam")
    io.write_h5sam(path, signals(6, 5), make_header(), SAMLabels([0] * 6))
    with h5py.File(path, "r") as f:
        assert "starts" not in f
    assert io.read_h5sam(path)[3] is None
    assert SAMScan(path).starts is None


# ---- files made by other tools ----

def write_foreign(path, attrs=None, data=None, labels=None, names=None, starts=None, userblock=0):
    """Writes a .h5sam the way another tool might, then closes it."""
    with h5py.File(path, "w", **({"userblock_size": userblock} if userblock else {})) as f:
        g = f.create_group("header")
        base = {"nlines": 2, "scanspline": 3, "scanlen": 4, "samplerate": 100.0}
        for k, v in {**base, **(attrs or {})}.items():
            g.attrs[k] = v
        f["data"] = np.arange(24, dtype=np.int8).reshape(6, 4) if data is None else data
        if labels is not None:
            f["labels"] = np.asarray(labels, np.int8)
        if names is not None:
            f.create_dataset("label_names", data=names, dtype=h5py.string_dtype())
        if starts is not None:
            f["starts"] = np.asarray(starts, np.int32)


@pytest.mark.parametrize(
    "attrs, field, expected",
    [
        ({"samplerate": 100}, "samplerate", 100.0),                # integer attribute into a double field
        ({"scanlen": np.float32(4.0)}, "scanlen", 4),              # a whole float for a count
        ({"tzero": -3.7}, "tzero", -3),                            # double into an integer: toward zero
        ({"mode": 5}, "mode", ""),                                 # a number for a string field is ignored
        ({"mode": "through"}, "mode", "through"),
        ({"mode": np.bytes_(b"echo")}, "mode", "echo"),            # fixed-length string
        ({"interpolated": np.uint8(1)}, "interpolated", True),
        ({"interpolated": np.bool_(True)}, "interpolated", True),  # h5py stores bools as an enum
        ({"quality": 0.4}, "quality", False),                      # truncated to 0 first
        ({"quality": -1.5}, "quality", True),
        ({"downsample_factor": np.int16(4)}, "downsample_factor", 4),
        ({"resolution": np.float32(0.5)}, "resolution", 0.5),
        ({"nlines": np.array([2])}, "nlines", 2),                  # a one-element array is one value
    ],
)
def test_foreign_header_attributes(tmp_path, attrs, field, expected):
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, attrs)
    header = io.read_h5sam(path)[1]
    assert getattr(header, field) == expected
    assert header.extra == {}


def test_foreign_file_defaults_and_extra(tmp_path):
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, {"version": "1.2", "headerlen": 512, "bytes_p_sample": 1, "gain": np.int32(7),
                         "temp": 21.5, "operator": "bob", "flag": np.bool_(False)})
    data, header, labels, starts = io.read_h5sam(path)
    assert header.extra == {"flag": 0, "gain": 7, "operator": "bob", "temp": 21.5}
    assert (header.quality, header.interpolated, header.downsample_factor, header.samplerate) == (True, False, 1, 100.0)
    assert labels.labels.tolist() == [-1] * 6 and labels.label_names == ["healthy"]
    assert starts is None
    assert data.shape == (6, 4)


def test_foreign_variable_length_label_names(tmp_path):
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, labels=[0, 1, 1, 2, -1, 0], names=["healthy", "crack", "void"], starts=[3] * 6)
    scan = SAMScan(path)
    assert scan.label_names == ["healthy", "crack", "void"]
    assert scan.labels.tolist() == [0, 1, 1, 2, -1, 0]
    assert scan.starts.tolist() == [3] * 6


def test_foreign_fixed_length_names_keep_inner_zero_bytes(tmp_path):
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, labels=[0, 1, 2, 0, 0, 0])
    with h5py.File(path, "a") as f:
        f["label_names"] = np.array([b"healthy", b"a\0b", b"c\0\0"], dtype="S9")
    assert io.read_h5sam(path)[2].label_names == ["healthy", "a\0b", "c"]


def test_foreign_converted_label_dtypes(tmp_path):
    # Labels of a wider type are converted; `data` must be int8 (other
    # types are refused, see test_hostile_files.py).
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, labels=np.zeros(6, np.int64))
    data, _, labels, _ = io.read_h5sam(path)
    assert data.dtype == np.int8 and data.tolist() == np.arange(24).reshape(6, 4).tolist()
    assert labels.labels.tolist() == [0] * 6


@pytest.mark.parametrize("libver", [("earliest", "v110"), ("v108", "v110"), ("v110", "v110")])
def test_foreign_newer_file_formats(tmp_path, libver):
    """Link messages instead of symbol tables, version 2 object headers,
    dense attributes and growable chunk indexes read like the oldest format."""
    path = str(tmp_path / "f.h5sam")
    data = sam_like(60, 40)
    with h5py.File(path, "w", libver=libver, track_order=True) as f:
        g = f.create_group("header", track_order=True)
        g.attrs.update({"nlines": 6, "scanspline": 10, "scanlen": 40, "samplerate": 100.0,
                        **{f"x{i}": i for i in range(30)}})
        f.create_dataset("data", data=data, chunks=(16, 40), maxshape=(None, 40), compression="gzip")
        f.create_dataset("labels", data=np.arange(60) % 2, dtype=np.int8, chunks=(7,), maxshape=(None,))
        f.create_dataset("label_names", data=["healthy", "a"], dtype=h5py.string_dtype())
        f["starts"] = np.arange(60, dtype=np.int32)
    for scan in (SAMScan(path), SAMScan(path, mmap=True)):
        np.testing.assert_array_equal(scan.data, data)
        assert scan.labels.tolist() == (np.arange(60) % 2).tolist() and scan.label_names == ["healthy", "a"]
        assert scan.starts.tolist() == list(range(60)) and len(scan.header.extra) == 30


@pytest.mark.parametrize("dtype", [np.float16, np.longdouble])
def test_foreign_float_attributes_of_other_widths(tmp_path, dtype):
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, {"samplerate": dtype(12.5), "tzero": dtype(-3.75), "gain": dtype(0.5)})
    header = io.read_h5sam(path)[1]
    assert (header.samplerate, header.tzero, header.extra) == (12.5, -3, {"gain": 0.5})


def test_foreign_float16_labels(tmp_path):
    path = str(tmp_path / "f.h5sam")
    data = np.arange(-12, 12).reshape(6, 4)
    write_foreign(path, data=data.astype(np.int8))
    with h5py.File(path, "a") as f:
        f["labels"] = np.array([0, 1, 1, 0, -1, 0], np.float16)
    for scan in (SAMScan(path), SAMScan(path, mmap=True)):
        np.testing.assert_array_equal(scan.data, data)
        assert scan.labels.tolist() == [0, 1, 1, 0, -1, 0]


def test_empty_labels_dataset_means_unlabeled(tmp_path):
    path = str(tmp_path / "f.h5sam")
    write_foreign(path, labels=[])
    assert io.read_h5sam(path)[2].labels.tolist() == [-1] * 6


# ---- errors ----

@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize(
    "kind, exc, message",
    [
        ("3d", RuntimeError, "'data' dataset must be 2-D"),
        ("names_not_strings", RuntimeError, "expected a string dataset"),
        ("array_attribute", ValueError, "header attribute 'scanlen' must hold a single value"),
        ("huge_tzero", ValueError, "header attribute 'tzero' does not fit a 64-bit integer"),
        ("nan_nlines", ValueError, "header attribute 'nlines' does not fit a 64-bit integer"),
    ],
)
def test_malformed_contents(tmp_path, mmap, kind, exc, message):
    path = str(tmp_path / "bad.h5sam")
    if kind == "3d":
        write_foreign(path, data=np.zeros((2, 3, 4), np.int8))
    elif kind == "names_not_strings":
        write_foreign(path, labels=[0] * 6)
        with h5py.File(path, "a") as f:
            f["label_names"] = np.arange(3)
    elif kind == "array_attribute":
        write_foreign(path, {"scanlen": np.array([4, 5])})
    elif kind == "huge_tzero":
        write_foreign(path, {"tzero": 1e300})
    else:
        write_foreign(path, {"nlines": float("nan")})
    with pytest.raises(exc) as info:
        SAMScan(path, mmap=mmap)
    # The file is named: in a batch of thousands the user sees which one failed.
    assert str(info.value) == f"{'read_h5sam_lazy' if mmap else 'read_h5sam'}({path}): {message}"


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda p: io.read_h5sam(p), "read_h5sam"),
        (lambda p: SAMScan(p), "read_h5sam"),
        (lambda p: SAMScan(p, mmap=True), "read_h5sam_lazy"),
    ],
)
def test_missing_file(tmp_path, call, prefix):
    path = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError) as info:
        call(path)
    assert str(info.value).startswith(f"{prefix}({path}): ")


def test_write_into_missing_folder(tmp_path):
    path = str(tmp_path / "no" / "such" / "x.h5sam")
    with pytest.raises(RuntimeError, match=r"^write_h5sam\("):
        io.write_h5sam(path, signals(6, 5), make_header(), SAMLabels([0] * 6))


@pytest.mark.parametrize("name", ["x.H5SAM", "x.H5sam", "x.h5sam"])
def test_reader_extension_any_case(tmp_path, scan_file, name):
    path = str(tmp_path / name)
    os.replace(scan_file, path)
    assert io.read_h5sam(path)[0].shape == (6, 5)


@pytest.mark.parametrize("name", ["x.h5", "x.h5samd", "x", "h5sam", "dir.h5sam/x"])
def test_unsupported_extension(tmp_path, name):
    path = str(tmp_path / name)
    message = f"Unsupported file extension for path: {path}"
    with pytest.raises(ValueError) as info:
        io.read_h5sam(path)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        io.write_h5sam(path, signals(6, 5), make_header(), SAMLabels([0] * 6))
    assert str(info.value) == message


def test_write_does_not_check_consistency_but_every_reader_does(tmp_path):
    path = str(tmp_path / "x.h5sam")
    io.write_h5sam(path, signals(4, 5), make_header(), SAMLabels([0, 0]), [1])
    with h5py.File(path, "r") as f:
        assert (f["data"].shape, f["labels"].shape, f["starts"].shape) == ((4, 5), (2,), (1,))
    grid = "the header grid (nlines 2 x scanspline 3 A-scans of scanlen 5 samples) does not describe 'data' of shape (4, 5)"
    check_refused(path, grid, SCAN_READERS)


@pytest.mark.parametrize("data", [np.full((6, 5), 7.0), np.asfortranarray(signals(6, 5)), signals(12, 10)[::2, ::2]])
def test_write_converts_arrays(tmp_path, data):
    path = str(tmp_path / "x.h5sam")
    io.write_h5sam(path, data, make_header(), SAMLabels([0] * 6))
    np.testing.assert_array_equal(io.read_h5sam(path)[0], np.ascontiguousarray(data).astype(np.int8))


def test_write_rejects_wrong_dimensions(tmp_path):
    with pytest.raises(TypeError):
        io.write_h5sam(str(tmp_path / "x.h5sam"), np.zeros(6, np.int8), make_header(), SAMLabels([0] * 6))


# ---- damaged and hostile files ----

def test_not_hdf5(tmp_path):
    path = str(tmp_path / "text.h5sam")
    with open(path, "w") as f:
        f.write("not an HDF5 file\n" * 100)
    for call in (io.read_h5sam, SAMScan, lambda p: SAMScan(p, mmap=True)):
        with pytest.raises(RuntimeError):
            call(path)


@pytest.mark.parametrize("keep", [0.1, 0.5, 0.9, 0.99])
def test_truncated(tmp_path, keep):
    path = str(tmp_path / "t.h5sam")
    io.write_h5sam(path, signals(600, 500), make_header(20, 30, 500), SAMLabels([0] * 600))
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(int(size * keep))
    with pytest.raises(RuntimeError):
        io.read_h5sam(path)
    with pytest.raises(RuntimeError):
        SAMScan(path, mmap=True).load()


UNWRITTEN = "'data' declares values that the file does not store"


def header_group(f, rows, cols):
    """A `header` group that describes `rows` A-scans of `cols` samples."""
    f.create_group("header").attrs.update({"nlines": rows, "scanspline": 1, "scanlen": cols, "samplerate": 100.0})


def declare_data(path, shape, labels=None):
    """A `data` dataset of any declared size that holds no chunks on disk."""
    with h5py.File(path, "w") as f:
        header_group(f, *shape)
        f.create_dataset("data", shape=shape, dtype=np.int8, chunks=(1024, 1024))
        if labels is not None:
            f["labels"] = np.asarray(labels, np.int8)


@pytest.mark.parametrize(
    "shape, message",
    [
        ((2**20, 2**42), "damaged size of dataset /data: more than its file holds"),
        ((2**33, 2**33), "element count of dataset /data overflows"),
    ],
)
def test_absurd_declared_size_is_refused_at_open(tmp_path, shape, message):
    # Refused before anything is sized by it, by the lazy open too: the
    # file is named, whatever the declared size.
    path = str(tmp_path / "huge.h5sam")
    declare_data(path, shape, labels=[0])
    check_refused(path, message, SCAN_READERS)


def mutations(data, count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        buf = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            pos = rng.randrange(len(buf))
            buf[pos] = rng.randrange(256) if rng.random() < 0.7 else buf[pos] ^ (1 << rng.randrange(8))
        yield bytes(buf)


def h5samd_of(scan_file, path):
    """A dataset file with every item, Z and V included, pooled from the scan."""
    ds = SAMDataset([SAMScan(scan_file)])
    ds.Z = np.arange(12, dtype=np.float32).reshape(6, 2)
    ds.V = np.ones((6, 1), np.float32)
    ds.save(path)
    return path


def use_dataset(path):
    """Load, then touch what indexes the stored arrays by cube."""
    ds = SAMDataset.load(path)
    for touch in (lambda: ds.spatial, lambda: ds.get_cube_X(0), lambda: ds.get_cube_labels(0),
                  lambda: ds.handler_ids, lambda: ds.cube_counts):
        try:
            touch()
        except READ_ERRORS:
            pass


@pytest.mark.parametrize(
    "suffix, make, readers",
    [
        (".h5sam", lambda scan_file, path: scan_file, (io.read_h5sam, lambda p: SAMScan(p, mmap=True).load())),
        (".h5samd", h5samd_of, (io.read_h5samd, use_dataset)),
    ],
)
def test_fuzzed_files_never_crash(tmp_path, scan_file, suffix, make, readers):
    with open(make(scan_file, str(tmp_path / ("source" + suffix))), "rb") as f:
        original = f.read()
    path = str(tmp_path / ("fuzz" + suffix))
    outcomes = {"ok": 0, "error": 0}
    for mutated in mutations(original, 200, seed=1234):
        with open(path, "wb") as f:
            f.write(mutated)
        for read in readers:
            try:
                read(path)
                outcomes["ok"] += 1
            except READ_ERRORS:
                outcomes["error"] += 1
    assert outcomes["ok"] > 0 and outcomes["error"] > 0


# ---- atomic replacement ----

def test_failed_write_keeps_old_file(tmp_path, scan_file):
    with open(scan_file, "rb") as f:
        before = f.read()
    header = make_header()
    header.extra = {"nlines": 9}  # clashes with the fixed attribute of that name
    with pytest.raises(RuntimeError) as info:
        io.write_h5sam(scan_file, signals(6, 5, seed=9), header, SAMLabels([0] * 6))
    assert str(info.value).startswith(f"write_h5sam({scan_file}): ")
    with open(scan_file, "rb") as f:
        assert f.read() == before
    assert os.listdir(tmp_path) == ["scan.h5sam"]  # no temporary left behind


KILLED_WRITER = """
import sys
import numpy as np
from _ondavex import SAMHeader, SAMLabels, io
rows = int(sys.argv[2])
data = np.random.default_rng(1).integers(-128, 128, size=(rows, 4096), dtype=np.int8)  # slow to deflate
io.write_h5sam(sys.argv[1], data, SAMHeader(rows, 1, 4096, 100.0, 0, 1.0), SAMLabels([0] * rows))
"""


def temporaries(folder, name):
    return [n for n in os.listdir(folder) if n.startswith(f".{name}.ondavex-tmp.")]


def killed_writer_leaves_temporary(target):
    """Kills a writer of `target` while its temporary exists; returns the temporary's name."""
    folder, name = os.path.split(target)
    for rows in (16384, 65536):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, target, str(rows)])
        while child.poll() is None and not temporaries(folder, name):
            time.sleep(0.001)
        child.kill()
        child.wait()
        left = temporaries(folder, name)
        if left:
            return left[0], child.pid
    pytest.skip("the writer finished before its temporary was seen")


def test_temporary_of_a_killed_writer_is_removed_by_the_next_write(tmp_path):
    target = str(tmp_path / "x.h5sam")
    left, pid = killed_writer_leaves_temporary(target)
    assert left.startswith(f".x.h5sam.ondavex-tmp.{socket.gethostname()}.{pid}.")  # recognisable: whose it was
    io.write_h5sam(target, signals(6, 5), make_header(), SAMLabels([0] * 6))
    assert os.listdir(tmp_path) == ["x.h5sam"]


DURABLE_WRITE = """
import sys
import numpy as np
from _ondavex import SAMHeader, SAMLabels, io
io.write_h5sam(sys.argv[1], np.zeros((6, 5), np.int8), SAMHeader(3, 2, 5, 100.0, 0, 1.0), SAMLabels([0] * 6))
"""


def test_the_new_file_reaches_the_disk_before_its_name_and_the_name_after(tmp_path):
    # What a power loss can undo: the content must be flushed before the rename that publishes it,
    # and the folder after it. The order is read from the system calls the writer makes.
    target, log = str(tmp_path / "x.h5sam"), str(tmp_path / "calls")
    try:
        done = subprocess.run(["strace", "-f", "-o", log, "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                               sys.executable, "-c", DURABLE_WRITE, target], capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        pytest.skip("strace is not available")
    if done.returncode != 0 and not os.path.exists(target):
        pytest.skip("cannot trace here: " + done.stderr[-200:])
    calls = [line.split(None, 1)[1] for line in open(log) if "ENOENT" not in line]
    fds = {}  # descriptor -> path it was opened for, as the calls go
    events = []
    for call in calls:
        if call.startswith("openat(") and " = " in call and call.rsplit(" = ", 1)[1].strip().isdigit():
            fds[call.rsplit(" = ", 1)[1].strip()] = call.split('"')[1].rstrip("/")
        elif call.startswith(("fsync(", "fdatasync(")):
            events.append(("sync", fds.get(call[call.index("(") + 1:call.index(")")])))
        elif call.startswith("rename"):
            events.append(("rename", call.split('"')[1]))
    temporary = next(path for kind, path in events if kind == "rename")
    assert os.path.basename(temporary).startswith(".x.h5sam.ondavex-tmp.")
    rename = events.index(("rename", temporary))
    assert ("sync", temporary) in events[:rename]
    assert ("sync", str(tmp_path)) in events[rename:]
    assert sorted(os.listdir(tmp_path)) == ["calls", "x.h5sam"]


def test_only_temporaries_of_processes_known_to_be_gone_are_removed(tmp_path):
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead, host = int(gone.stdout), socket.gethostname()
    names = {
        f".x.h5sam.ondavex-tmp.{host}.{dead}.00ff": False,          # removed: its writer is gone
        f".x.h5sam.ondavex-tmp.{host}.{os.getpid()}.00ff": True,    # a writer still at work
        f".x.h5sam.ondavex-tmp.other-host.{dead}.00ff": True,       # another host's process: unknown here
        f".y.h5sam.ondavex-tmp.{host}.{dead}.00ff": True,           # another target's
        f".x.h5sam.{dead}.tmp": True,                               # not ours
    }
    for name in names:
        (tmp_path / name).write_bytes(b"")
    io.write_h5sam(str(tmp_path / "x.h5sam"), signals(6, 5), make_header(), SAMLabels([0] * 6))
    assert sorted(os.listdir(tmp_path)) == sorted(["x.h5sam"] + [n for n, kept in names.items() if kept])


def test_overwrite_while_deferred_scan_reads_old_content(tmp_path, scan_file):
    deferred = SAMScan(scan_file, mmap=True)
    io.write_h5sam(scan_file, signals(6, 5, seed=9), make_header(), SAMLabels([0] * 6))
    np.testing.assert_array_equal(deferred.data, signals(6, 5))  # the old inode stays open
    np.testing.assert_array_equal(io.read_h5sam(scan_file)[0], signals(6, 5, seed=9))
    assert os.listdir(tmp_path) == ["scan.h5sam"]


def test_overwrite_own_source_file(tmp_path, scan_file):
    deferred = SAMScan(scan_file, mmap=True)
    deferred.header.cellid = "rewritten"
    deferred.to_h5sam(scan_file)  # loads, then replaces the file it had open
    assert SAMScan(scan_file).header.cellid == "rewritten"


def test_file_mode(tmp_path, scan_file):
    umask = os.umask(0)
    os.umask(umask)
    fresh = str(tmp_path / "fresh.h5sam")
    io.write_h5sam(fresh, signals(6, 5), make_header(), SAMLabels([0] * 6))
    assert os.stat(fresh).st_mode & 0o777 == 0o666 & ~umask
    os.chmod(scan_file, 0o640)
    io.write_h5sam(scan_file, signals(6, 5), make_header(), SAMLabels([0] * 6))
    assert os.stat(scan_file).st_mode & 0o777 == 0o640


def test_write_through_symlink(tmp_path, scan_file):
    link = str(tmp_path / "link.h5sam")
    os.symlink(scan_file, link)
    io.write_h5sam(link, signals(6, 5, seed=9), make_header(), SAMLabels([0] * 6))
    assert os.path.islink(link)
    np.testing.assert_array_equal(io.read_h5sam(scan_file)[0], signals(6, 5, seed=9))


# ---- damage that HDF5 1.10 itself would not survive ----

def test_damaged_heap_reference(tmp_path, scan_file):
    """Variable-length strings whose heap objects vanished are refused."""
    with open(scan_file, "rb") as f:
        raw = bytearray(f.read())
    heap = raw.index(b"GCOL")
    # The first object header follows the 16-byte collection header; give it
    # an index no reference uses, so every reference to index 1 dangles.
    raw[heap + 16:heap + 18] = (999).to_bytes(2, "little")
    path = str(tmp_path / "heap.h5sam")
    with open(path, "wb") as f:
        f.write(raw)
    for read, operation in ((io.read_h5sam, "read_h5sam"), (lambda p: SAMScan(p, mmap=True), "read_h5sam_lazy")):
        with pytest.raises(RuntimeError) as info:
            read(path)
        assert str(info.value) == f"{operation}({path}): damaged variable-length data"


@pytest.mark.parametrize("compression, payload", [(None, b"abc"), ("gzip", b"x\x9c\x03\x00")])
def test_string_chunk_that_cannot_hold_its_size(tmp_path, compression, payload):
    path = str(tmp_path / "chunk.h5sam")
    write_foreign(path, labels=[0] * 6)
    with h5py.File(path, "a") as f:
        ds = f.create_dataset("label_names", shape=(1,), dtype="S60000", chunks=(1,), compression=compression)
        ds.id.write_direct_chunk((0,), payload)  # 60000 bytes declared, far fewer stored
    check_refused(path, "damaged chunk storage of dataset /label_names", SCAN_READERS)


def test_non_standard_number_type(tmp_path):
    path = str(tmp_path / "odd.h5sam")
    write_foreign(path)
    with h5py.File(path, "a") as f:
        odd = h5py.h5t.STD_I16LE.copy()
        odd.set_precision(12)  # valid HDF5, but not an encoding we read
        space = h5py.h5s.create_simple((6,))
        h5py.h5d.create(f.id, b"labels", odd, space).write(h5py.h5s.ALL, h5py.h5s.ALL, np.zeros(6, np.int16))
    with pytest.raises(RuntimeError) as info:
        io.read_h5sam(path)
    assert str(info.value) == f"read_h5sam({path}): unsupported number type in dataset /labels"


def test_many_small_chunks_read_in_slabs(tmp_path):
    """More chunks than one read may touch: read slab by slab, same values."""
    path = str(tmp_path / "slabs.h5sam")
    data = signals(4000, 10, seed=5)
    labels = np.arange(40000, dtype=np.int64) % 3
    write_foreign(path, {"nlines": 40, "scanspline": 100, "scanlen": 10})
    with h5py.File(path, "a") as f:
        del f["data"]
        f.create_dataset("data", data=data, chunks=(1, 4))  # 12000 chunks
        f.create_dataset("labels", data=labels[:4000].astype(np.int8), chunks=(1,))
        f.create_dataset("starts", data=np.arange(4000, dtype=np.int32), chunks=(1,))  # 4000 chunks
    for mmap in (False, True):
        scan = SAMScan(path, mmap=mmap)
        np.testing.assert_array_equal(scan.data, data)
        np.testing.assert_array_equal(scan.labels, labels[:4000])
        np.testing.assert_array_equal(scan.starts, np.arange(4000))


def test_damaged_attribute_datatype(tmp_path):
    """An enum whose base type claims megabytes per value is refused before HDF5 decodes it."""
    path = str(tmp_path / "enum.h5sam")
    write_foreign(path, {"flag": np.bool_(True)})  # h5py stores bools as an int8 enum FALSE/TRUE
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    names = raw.index(b"FALSE\0\0\0TRUE")
    base = names - 12  # the base integer type: 8-byte header and 4 bytes of properties
    raw[base + 4:base + 8] = (0xA00001).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(raw)
    for read, operation in ((io.read_h5sam, "read_h5sam"), (lambda p: SAMScan(p, mmap=True), "read_h5sam_lazy")):
        with pytest.raises(RuntimeError) as info:
            read(path)
        assert str(info.value) == f"{operation}({path}): damaged object header of /header"


# ---- null bytes: a C path or an HDF5 string ends at the first one ----

PATH_ENTRY_POINTS = {
    "read_h5sam": lambda p: io.read_h5sam(p),
    "write_h5sam": lambda p: io.write_h5sam(p, signals(6, 5), make_header(), SAMLabels.create_unlabeled(6)),
    "SAMScan": lambda p: SAMScan(p),
    "SAMScan mmap": lambda p: SAMScan(p, mmap=True),
    "from_file": lambda p: SAMScan.from_file(p),
    "_load_file": lambda p: SAMScan()._load_file(p),
    "to_h5sam": lambda p: SAMScan.from_data(signals(6, 5), make_header()).to_h5sam(p),
}


@pytest.mark.parametrize("entry", PATH_ENTRY_POINTS)
@pytest.mark.parametrize("name", ["victim\x00.h5sam", "victim\x00zz.h5sam", "victim.h5sam\x00"])
def test_paths_with_a_null_byte_are_refused(tmp_path, scan_file, entry, name):
    victim = tmp_path / "victim"
    os.link(scan_file, victim)  # a real file where the cut-off path would lead
    before = victim.read_bytes()
    (tmp_path / "victim.h5sam").write_bytes(before)
    with pytest.raises(ValueError, match="embedded null byte"):
        PATH_ENTRY_POINTS[entry](str(tmp_path / name))
    assert victim.read_bytes() == before
    assert (tmp_path / "victim.h5sam").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["scan.h5sam", "victim", "victim.h5sam"]


@pytest.mark.parametrize(
    "change",
    [
        {"cellid": "A\x00B"}, {"mode": "\x00"}, {"transducer_in": "x\x00"}, {"transducer_through": "\x00y"},
        {"extra": {"k": "a\x00b"}}, {"extra": {"k\x00": 1}},
    ],
)
@pytest.mark.parametrize("writer", ["to_h5sam", "write_h5sam"])
def test_header_text_with_a_null_byte_is_not_written(tmp_path, change, writer):
    header = make_header()
    for field, value in change.items():
        setattr(header, field, value)
    path = str(tmp_path / "x.h5sam")
    with pytest.raises(ValueError, match=r"write_h5sam\(.*x\.h5sam\): header .* contains a null byte"):
        if writer == "to_h5sam":
            SAMScan.from_data(signals(6, 5), header).to_h5sam(path)
        else:
            io.write_h5sam(path, signals(6, 5), header, SAMLabels.create_unlabeled(6))
    assert os.listdir(tmp_path) == []


# ---- HDF5 features these files never use, and stored sizes that lie ----
# Each maker writes a small file and patches the bytes HDF5 1.10 would
# trust. Every reader must end in a runtime error naming the file, before
# HDF5 reads outside a buffer, recurses, loops or fills declared memory.

def patch(path, edit):
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    edit(raw)
    with open(path, "wb") as f:
        f.write(raw)


def write_ours(path, labels=SAMLabels([0] * 6), data=None):
    data = np.arange(30, dtype=np.int8).reshape(6, 5) if data is None else data
    io.write_h5sam(path, data, SAMHeader(3, 2, data.shape[1], 100.0, 40, 2.5), labels)


def virtual_data(path, source, fillvalue=3):
    with h5py.File(path, "w") as f:
        f.create_group("header")
        layout = h5py.VirtualLayout(shape=(6, 4), dtype="i1")
        layout[...] = h5py.VirtualSource(source, "data", shape=(6, 4))
        f.create_virtual_dataset("data", layout, fillvalue=fillvalue)


def make_vds_self(path):
    virtual_data(path, path)


def make_vds_missing(path):
    virtual_data(path, "missing.h5")


def make_vds_heap_loop(path):
    virtual_data(path, "missing.h5")

    def edit(raw):  # first global heap object: index 0 and size 0, which 1.10 never steps past
        first = raw.index(b"GCOL") + 16
        raw[first:first + 2] = b"\0\0"
        raw[first + 8:first + 16] = bytes(8)
    patch(path, edit)


def root_symbol_table(raw):
    """Offset of the root group's symbol table message body (superblock 0, object header 1)."""
    root = int.from_bytes(raw[0x40:0x48], "little")
    at = root + 16
    for _ in range(int.from_bytes(raw[root + 2:root + 4], "little")):
        kind, size = int.from_bytes(raw[at:at + 2], "little"), int.from_bytes(raw[at + 2:at + 4], "little")
        if kind == 0x11:
            return at + 8
        at += 8 + size
    raise AssertionError("no symbol table message")


def make_undefined_heap(path):
    write_ours(path)

    def edit(raw):
        at = root_symbol_table(raw)
        raw[at + 8:at + 16] = b"\xff" * 8
    patch(path, edit)


def make_huge_heap(path):
    write_ours(path)

    def edit(raw):
        at = raw.index(b"HEAP")
        raw[at + 8:at + 16] = b"\xff" * 8
    patch(path, edit)


def make_looping_heap_free_list(path):
    write_ours(path)

    def edit(raw):  # the first free block names itself as the next
        at = raw.index(b"HEAP")
        head = int.from_bytes(raw[at + 16:at + 24], "little")
        block = int.from_bytes(raw[at + 24:at + 32], "little") + head
        assert head != 1
        raw[block:block + 8] = head.to_bytes(8, "little")
    patch(path, edit)


def v1_message(raw, header, kind):
    """Offset of the first message body of `kind` in a version 1 object header."""
    at = header + 16
    for _ in range(int.from_bytes(raw[header + 2:header + 4], "little")):
        if int.from_bytes(raw[at:at + 2], "little") == kind:
            return at + 8
        at += 8 + int.from_bytes(raw[at + 2:at + 4], "little")
    raise AssertionError(f"no message {kind:#x}")


def make_unknown_layout_version(path):
    write_foreign(path, labels=[0] * 6)
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f["data"].id).addr

    def edit(raw):  # HDF5 decodes the filters before it refuses the layout, and loses them
        raw[v1_message(raw, address, 0x0008)] = 5
    patch(path, edit)


def write_latest(path, name="header"):
    """A .h5sam in HDF5's newest format, whose object headers carry checksums; returns the
    offset of the checksum of `name`'s first header chunk."""
    with h5py.File(path, "w", libver="latest") as f:
        f.create_group("header")
        f["data"] = np.arange(24, dtype=np.int8).reshape(6, 4)
        address = h5py.h5o.get_info(f[name].id).addr
    with open(path, "rb") as f:
        raw = f.read()
    assert raw[address:address + 5] == b"OHDR\x02"
    flags = raw[address + 5]
    at = address + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
    width = 1 << (flags & 0x03)
    return at + width + int.from_bytes(raw[at:at + width], "little")


def make_bad_header_checksum(path):
    checksum = write_latest(path, "header")

    def edit(raw):  # 1.10 loses the header it loaded when the checksum fails
        raw[checksum] ^= 0xFF
    patch(path, edit)


def make_bad_root_checksum(path):
    checksum = write_latest(path, "/")

    def edit(raw):  # the root group's header is loaded while the file is opened
        raw[checksum] ^= 0xFF
    patch(path, edit)


def make_compact_without_data(path):
    write_foreign(path)
    with h5py.File(path, "a") as f:
        del f["data"]
        f["data"] = np.arange(24, dtype=np.int8).reshape(6, 4)  # contiguous
        offset = f["data"].id.get_offset()

    def edit(raw):  # layout class contiguous -> compact, whose 2-byte size reads as 0
        at = raw.index(bytes([3, 1]) + offset.to_bytes(8, "little") + (24).to_bytes(8, "little"))
        raw[at + 1:at + 4] = b"\0\0\0"
    patch(path, edit)


def make_empty_external_link(path):
    write_foreign(path, labels=[0] * 6)
    with h5py.File(path, "a") as f:
        f["starts"] = h5py.ExternalLink("other.h5", "/x")

    def edit(raw):
        at = raw.index(b"\x06starts\x0d\x00")  # name length, name, value length 13 -> 0
        raw[at + 7] = 0
    patch(path, edit)


def make_soft_link(path):
    write_foreign(path, labels=[0] * 6)
    with h5py.File(path, "a") as f:
        f["starts"] = h5py.SoftLink("/labels")


def make_huge_object_header(path):
    write_ours(path)
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f["header"].id).addr

    def edit(raw):  # version 1 header of `header`: its chunk claims 4 GiB
        assert raw[address] == 1
        raw[address + 8:address + 12] = b"\xf0\xff\xff\xff"
    patch(path, edit)


def make_external_storage(path):
    write_foreign(path)
    with h5py.File(path, "a") as f:
        del f["data"]
        f.create_dataset("data", shape=(6, 4), dtype=np.int8, external=[(path + ".raw", 0, 24)])
    with open(path + ".raw", "wb") as f:
        f.write(bytes(24))


def make_wide_names(path):
    write_ours(path, SAMLabels([0, 1, 2, 2, -1, 0], ["healthy", "abc", "defghij"]))

    def edit(raw):  # fixed string of 7 bytes declared 169 wide; chunks still inflate to 7
        sig = bytes([0x13, 0, 0, 0, 7, 0, 0, 0])
        assert raw.count(sig) == 1
        raw[raw.index(sig) + 4] = 169
    patch(path, edit)


def make_wide_vlen_characters(path):
    write_foreign(path, {"mode": "pulse"})

    def edit(raw):  # variable-length string whose 1-byte characters are declared 4 GB wide
        sig = bytes([0x19, 0x01, 0x01, 0x00, 16, 0, 0, 0])
        assert raw.count(sig) == 1
        base = raw.index(sig) + 8
        assert raw[base] & 0x0F == 0 and raw[base + 4:base + 8] == (1).to_bytes(4, "little")
        raw[base + 4:base + 8] = (0xFFFF0001).to_bytes(4, "little")
    patch(path, edit)


def make_bad_filter_message(path):
    write_ours(path)
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f["data"].id).addr

    def edit(raw):  # filter pipeline message of `data` (version 1 header): version 1 -> 9
        at = address + 16
        for _ in range(int.from_bytes(raw[address + 2:address + 4], "little")):
            kind, size = int.from_bytes(raw[at:at + 2], "little"), int.from_bytes(raw[at + 2:at + 4], "little")
            if kind == 0x0B:
                raw[at + 8] = 9
                return
            at += 8 + size
        raise AssertionError("no filter pipeline message")
    patch(path, edit)


def make_huge_names_width(path):
    write_ours(path, SAMLabels([0, 1, 2, 2, -1, 0], ["healthy", "abc", "defghij"]))

    def edit(raw):  # fixed string of 7 bytes declared 2.7 GB wide: nothing may be allocated for it
        sig = bytes([0x13, 0, 0, 0, 7, 0, 0, 0])
        assert raw.count(sig) == 1
        at = raw.index(sig) + 4
        raw[at:at + 4] = (2_700_000_000).to_bytes(4, "little")
    patch(path, edit)


def make_short_vlen_attribute(path):
    write_foreign(path, {"mode": "pulse"})

    def edit(raw):  # variable-length string of 16 stored bytes declared 12: the value is kept as 12 bytes
        sig = bytes([0x19, 0x01, 0x01, 0x00, 16, 0, 0, 0])
        assert raw.count(sig) == 1
        raw[raw.index(sig) + 4] = 12
    patch(path, edit)


def make_widened_data(path):
    write_ours(path)

    def edit(raw):  # dataspace and chunk of `data` from 5 to 50 columns; the chunk inflates to 30 bytes
        space = raw.index((6).to_bytes(8, "little") + (5).to_bytes(8, "little"))
        raw[space + 8:space + 16] = (50).to_bytes(8, "little")
        if raw[space - 6] & 1:  # maximum dimensions follow
            raw[space + 24:space + 32] = (50).to_bytes(8, "little")
        chunk = raw.index(b"".join(n.to_bytes(4, "little") for n in (6, 5, 1)))
        raw[chunk + 4:chunk + 8] = (50).to_bytes(4, "little")
    patch(path, edit)
    with h5py.File(path, "r+") as f:  # the header agrees: only the stored chunk is short
        f["header"].attrs.modify("scanlen", np.int64(50))


def make_empty_unfiltered_chunk(path):
    with h5py.File(path, "w", libver=("v108", "v110")) as f:
        header_group(f, 40, 16)
        f["data"] = np.zeros((40, 16), np.int8)
        f.create_dataset("labels", data=np.zeros(40, np.int8), chunks=(10,))
    with h5py.File(path, "r") as f:
        info = f["labels"].id.get_chunk_info(3)

    def edit(raw):  # B-tree key of the last chunk: stored size 10 -> 0
        key = info.size.to_bytes(4, "little") + bytes(4) + (30).to_bytes(8, "little") + bytes(8)
        at = raw.index(key + info.byte_offset.to_bytes(8, "little"))
        raw[at] = 0
    patch(path, edit)


def make_unwritten_chunks(path):
    with h5py.File(path, "w") as f:
        header_group(f, 8192, 8192)
        f.create_dataset("data", shape=(8192, 8192), dtype=np.int8, chunks=(1024, 1024))  # 64 MiB, nothing stored
        f["labels"] = np.zeros(1, np.int8)


def make_partly_written(path):
    with h5py.File(path, "w") as f:
        header_group(f, 8, 4)
        ds = f.create_dataset("data", shape=(8, 4), dtype=np.int8, chunks=(4, 4), compression="gzip")
        ds[:4] = 1  # the second chunk is never written


def make_unallocated_contiguous(path):
    with h5py.File(path, "w") as f:
        header_group(f, 6, 4)
        f.create_dataset("data", shape=(6, 4), dtype=np.int8)


def write_tall_chunk_claim(path, rows):
    """`data` of 6 x 4 in one stored chunk of 8 x 4, whose layout then claims `rows` rows."""
    write_foreign(path)
    with h5py.File(path, "a") as f:
        del f["data"]
        f.create_dataset("data", data=np.arange(24, dtype=np.int8).reshape(6, 4), chunks=(8, 4),
                         maxshape=(None, 4), compression="gzip")

    def edit(raw):  # chunk dimensions (rows, columns, element size)
        dims = b"".join(n.to_bytes(4, "little") for n in (8, 4, 1))
        assert raw.count(dims) == 1
        at = raw.index(dims)
        raw[at:at + 4] = rows.to_bytes(4, "little")
    patch(path, edit)


def make_chunk_outside_the_grid(path):
    write_tall_chunk_claim(path, 8)

    def edit(raw):  # the chunk index's only chunk moves from column 0 to column 2**55
        at = raw.index(b"TREE\x01")  # the B-tree of raw data chunks
        key = at + 24                 # signature, type, level, entries, two siblings
        assert raw[key + 8:key + 32] == bytes(24)
        raw[key + 16:key + 24] = (2**55).to_bytes(8, "little")
    patch(path, edit)


def make_chunk_claiming_a_gigabyte(path):
    write_tall_chunk_claim(path, 2**28)


def make_chunk_of_4_gib(path):  # 1.10 refuses it only after it decoded the filters, which it loses
    write_tall_chunk_claim(path, 2**30)


def make_dataset_without_layout(path):
    write_foreign(path, labels=[0] * 6)
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f["labels"].id).addr

    def edit(raw):  # the layout message becomes a null message
        at = v1_message(raw, address, 0x0008) - 8
        raw[at:at + 2] = (0).to_bytes(2, "little")
    patch(path, edit)


def make_unterminated_filter_name(path):
    write_ours(path)

    def edit(raw):  # the filter's name fills its 8 bytes: 1.10 reads on past them
        assert raw.count(b"deflate\0") == 2
        for _ in range(2):
            at = raw.index(b"deflate\0")
            raw[at + 7] = ord("d")
    patch(path, edit)


DAMAGED = {  # maker: (message, the step of a deferred scan that refuses it)
    make_vds_self: ("damaged layout of dataset /data", "open"),
    make_vds_missing: ("damaged layout of dataset /data", "open"),
    make_vds_heap_loop: ("damaged layout of dataset /data", "open"),
    make_undefined_heap: ("damaged local heap of group /", "open"),
    make_huge_heap: ("damaged local heap of group /", "open"),
    make_looping_heap_free_list: ("damaged local heap of group /", "open"),
    make_unknown_layout_version: ("damaged layout of dataset /data", "open"),
    make_bad_header_checksum: ("damaged object header of /header", "open"),
    make_bad_root_checksum: ("damaged object header of /", "open"),
    make_chunk_of_4_gib: ("damaged layout of dataset /data", "open"),
    make_chunk_outside_the_grid: (UNWRITTEN, "open"),
    make_dataset_without_layout: ("damaged object header of /labels", "open"),
    make_unterminated_filter_name: ("damaged object header of /data", "open"),
    make_compact_without_data: ("damaged layout of dataset /data", "load"),
    make_empty_external_link: ("damaged link /starts", "open"),
    make_soft_link: ("damaged link /starts", "open"),
    make_huge_object_header: ("damaged object header of /header", "open"),
    make_external_storage: ("damaged layout of dataset /data", "open"),
    make_wide_names: ("damaged chunk storage of dataset /label_names", "open"),
    make_wide_vlen_characters: ("damaged variable-length data", "open"),
    make_bad_filter_message: ("damaged object header of /data", "open"),
    make_huge_names_width: ("damaged layout of dataset /label_names", "open"),  # 3 names a chunk: over 4 GiB
    make_short_vlen_attribute: ("damaged variable-length data", "open"),
    make_widened_data: ("damaged chunk storage of dataset /data", "load"),
    make_empty_unfiltered_chunk: ("damaged chunk storage of dataset /labels", "open"),
    make_unwritten_chunks: ("damaged size of dataset /data: more than its file holds", "open"),
    make_partly_written: (UNWRITTEN, "open"),
    make_unallocated_contiguous: (UNWRITTEN, "open"),
}


# Under AddressSanitizer an address-space limit starves the sanitizer's own allocator.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limit under ASan")
def test_chunk_larger_than_its_stored_bytes_can_inflate_to_is_refused_before_allocating(tmp_path):
    # A few stored bytes cannot inflate to the 1 GiB the chunk claims: damage, found before the
    # chunk is allocated (here, beyond the address space the reader is given).
    path = str(tmp_path / "claim.h5sam")
    make_chunk_claiming_a_gigabyte(path)
    script = textwrap.dedent("""
        import resource, sys
        from _ondavex import io
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        limit = size + 256 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            io.read_h5sam(sys.argv[1])
        except Exception as e:
            print(type(e).__name__, str(e).split(": ", 1)[1])
    """)
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "RuntimeError damaged chunk storage of dataset /data", done.stderr


@pytest.mark.parametrize("maker", DAMAGED, ids=lambda m: m.__name__[5:])
def test_damaged_files_are_refused(tmp_path, maker):
    path = str(tmp_path / "damaged.h5sam")
    maker(path)
    message, deferred_step = DAMAGED[maker]
    for read in (io.read_h5sam, SAMScan):
        with pytest.raises(RuntimeError) as info:
            read(path)
        assert str(info.value) == f"read_h5sam({path}): {message}"
    with pytest.raises(RuntimeError) as info:
        SAMScan(path, mmap=True).load()
    operation = "read_h5sam_lazy" if deferred_step == "open" else "load"
    assert str(info.value) == f"{operation}({path}): {message}"

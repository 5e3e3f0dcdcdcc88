"""Dask arrays and xarray objects over lazy scans: the same values as the
loaded cube, reading only the blocks asked for."""

import importlib.metadata
import pickle

import numpy as np
import pytest

import ondavex
from ondavex import _dask

from test_blocks import COLS, LAYOUTS, LINES, SAMPLES, make_scan

da = pytest.importorskip("dask.array")
xr = pytest.importorskip("xarray")
from ondavex._xarray import OndavexBackendEntrypoint  # noqa: E402

LAYOUT_SUBSET = ["ours", "odd_chunks_deflate", "contiguous"]


@pytest.fixture(params=LAYOUT_SUBSET)
def stored(request, tmp_path):
    path = str(tmp_path / "s.h5sam")
    cube = make_scan(path, LAYOUTS[request.param])
    return path, cube


@pytest.fixture
def counted(monkeypatch):
    """Rows read by the region reader, summed over every read."""
    reads = []
    real = _dask.read_rows

    def counting(reader, starts, stops, samples, progress=None):
        reads.append((sum(b - a for a, b in zip(starts, stops)), samples))
        return real(reader, starts, stops, samples, progress)

    monkeypatch.setattr(_dask, "read_rows", counting)
    return reads


@pytest.mark.parametrize("chunks", [None, (2, 3, 7), (4, COLS, 11), (1, 1, SAMPLES)])
def test_to_dask_computes_the_loaded_cube(stored, chunks):
    path, cube = stored
    with ondavex.open(path) as lazy:
        array = lazy.to_dask(chunks=chunks)
        assert array.shape == cube.shape and array.dtype == np.int8
        np.testing.assert_array_equal(array.compute(scheduler="threads"), cube)
        np.testing.assert_array_equal(array[1:8:3, ::-2, 5:33].compute(), cube[1:8:3, ::-2, 5:33])
        np.testing.assert_array_equal(array[-1, 2].compute(), cube[-1, 2])
        assert not lazy.loaded


def test_a_slice_reads_only_its_blocks(stored, counted):
    path, cube = stored
    with ondavex.open(path) as lazy:
        array = lazy.to_dask(chunks=(2, 3, 8))
        part = array[3:5, 4:6, 10:20].compute(scheduler="sync")
        assert not lazy.loaded
    np.testing.assert_array_equal(part, cube[3:5, 4:6, 10:20])
    # At most the 2 x 2 x 2 chunks that meet the slice, each read alone.
    assert 0 < len(counted) <= 8
    assert sum(rows for rows, _ in counted) <= 4 * 2 * 3
    assert all(stop - start <= 8 for _, (start, stop) in counted)


def test_the_graph_pickles_and_computes_elsewhere(stored):
    path, cube = stored
    array = ondavex.open(path).to_dask(chunks=(3, 4, 16))
    graph = pickle.dumps(array)
    assert len(graph) < 50_000  # the path travels, not the signals
    np.testing.assert_array_equal(pickle.loads(graph).compute(scheduler="sync"), cube)


def test_in_memory_scan_wraps_the_cube(stored):
    path, cube = stored
    scan = ondavex.open(path, lazy=False)
    array = scan.to_dask(chunks=(4, 4, 4))
    assert array.chunks[0] == (4, 4, 1)
    np.testing.assert_array_equal(array.compute(), cube)


def test_default_chunks_are_whole_lines():
    assert _dask.default_chunks((4000, 4000, 2048)) == (8, 4000, 2048)
    assert _dask.default_chunks((3, 5, 7)) == (3, 5, 7)
    assert _dask.default_chunks((10, 0, 0)) == (10, 0, 0)


def test_to_xarray_with_chunks_is_lazy_and_equal(stored):
    path, _ = stored
    expected = ondavex.open(path, lazy=False).to_xarray()
    with ondavex.open(path) as lazy:
        chunked = lazy.to_xarray(chunks=(4, COLS, SAMPLES))
        assert isinstance(chunked.data, da.Array) and not lazy.loaded
        xr.testing.assert_identical(chunked.compute(), expected)
        assert not lazy.loaded


def assert_same_as_to_xarray(opened, expected):
    assert opened.name == expected.name and opened.attrs == expected.attrs
    xr.testing.assert_identical(opened.load(), expected)


def test_backend_opens_lazily_with_the_coords_of_to_xarray(stored, counted):
    path, cube = stored
    expected = ondavex.open(path, lazy=False).to_xarray()
    with xr.open_dataarray(path, engine=OndavexBackendEntrypoint) as opened:
        assert counted == []  # opening reads no signals
        part = opened.isel(y=slice(2, 5), x=3, t=slice(7, 30, 2))
        np.testing.assert_array_equal(part.values, cube[2:5, 3, 7:30:2])
        assert sum(rows for rows, _ in counted) == 3
        np.testing.assert_array_equal(opened.isel(y=[0, 4], x=[1, 6]).values, cube[[0, 4]][:, [1, 6]])
        assert_same_as_to_xarray(opened, expected)
    with xr.open_dataset(path, engine=OndavexBackendEntrypoint, chunks={"y": 2}) as dataset:
        assert isinstance(dataset["amplitude"].data, da.Array)
        np.testing.assert_array_equal(dataset["label"].values, expected["label"].values)
        assert_same_as_to_xarray(dataset["amplitude"], expected)


def test_backend_guesses_only_scan_files(tmp_path):
    backend = OndavexBackendEntrypoint()
    assert backend.guess_can_open(str(tmp_path / "part.h5sam"))
    assert backend.guess_can_open(tmp_path / "PART.H5SAM")
    for other in ["part.h5samd", "part.h5", "part.nc", "h5sam.zarr"]:
        assert not backend.guess_can_open(str(tmp_path / other))
    assert not backend.guess_can_open(b"\x89HDF")


def test_engine_name_resolves_when_installed(tmp_path):
    names = {ep.name: ep.value for ep in importlib.metadata.entry_points(group="xarray.backends")}
    if names.get("ondavex") != "ondavex._xarray:OndavexBackendEntrypoint":
        pytest.skip("ondavex is not installed with its xarray entry point")
    path = str(tmp_path / "s.h5sam")
    cube = make_scan(path)
    with xr.open_dataarray(path, engine="ondavex") as opened:
        np.testing.assert_array_equal(opened.values, cube)

import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _ondavex
from _ondavex import SAMHeader, SAMScan, io, preprocessing, utils


def test_module_docstring():
    assert _ondavex.__doc__ == "ondavex: C++ (libondavex) backend for SAM data processing"


def test_submodules_in_order():
    assert _ondavex.preprocessing.__doc__.startswith("Signal preprocessing primitives")
    assert _ondavex.utils.__doc__ == "Utility functions for signal analysis."
    assert _ondavex.io.__doc__ == "Reading and writing .h5sam / .h5samd files."


def test_type_stubs_are_installed_next_to_the_module():
    site = pathlib.Path(_ondavex.__file__).parent
    top = (site / "_ondavex.pyi").read_text()
    assert "class SAMLabels" in top and "class SAMHeader" in top
    assert "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]" in top
    stubs = site / "_ondavex-stubs"
    assert (stubs / "py.typed").exists()
    for sub in ("__init__", "preprocessing", "utils", "io"):
        assert (stubs / f"{sub}.pyi").exists()


def test_native_error_kinds_map_to_python_exceptions():
    labels = _ondavex.SAMLabels([0, 1, -1], ["healthy", "a"])
    with pytest.raises(KeyError, match="Label name not found: zzz"):
        labels.relabel({"zzz": 1})
    with pytest.raises(IndexError, match="label index out of range"):
        labels[3]
    with pytest.raises(ValueError, match="Labels array cannot be empty."):
        _ondavex.SAMLabels([])
    with pytest.raises(TypeError):
        _ondavex.SAMLabels([0, 1000])


# ---- array arguments ----

def _int8_entry_points(tmp_path):
    """Every call that converts an array argument to int8, as f(array)."""
    def from_data(a):
        return SAMScan.from_data(a.reshape(-1, 1), SAMHeader(1, a.size, 1, 100.0, 0, 1.0)).data.ravel()

    def handler_from_data(a):
        return SAMScan.handler_from_data(a.reshape(-1, 1), SAMHeader(1, a.size, 1, 100.0, 0, 1.0)).data.ravel()

    def write(a):
        path = str(tmp_path / "x.h5sam")
        scan = SAMScan.from_data(np.zeros((a.size, 1), np.int8), SAMHeader(1, a.size, 1, 100.0, 0, 1.0))
        io.write_h5sam(path, a.reshape(-1, 1), scan.header, scan.samlabels)
        return io.read_h5sam(path)[0].ravel()

    def set_labels(a):
        scan = SAMScan.from_data(np.zeros((a.size, 1), np.int8), SAMHeader(1, a.size, 1, 100.0, 0, 1.0))
        scan.set_labels(a, ["healthy"] + [f"c{i}" for i in range(1, 128)])
        return scan.labels.copy()

    return [from_data, handler_from_data, write, set_labels]


@pytest.mark.parametrize("entry", range(4))
@pytest.mark.parametrize(
    "values, bad",
    [
        (np.array([0.5, 300.0]), "0.5"),
        (np.array([1.0, 300.0]), "300.0"),
        (np.array([3, 300], np.int16), "300"),
        (np.array([5, 200], np.uint8), "200"),
        (np.array([2.0, np.nan]), "nan"),
        (np.array([1e10, 1.0]), "10000000000.0"),
        (np.array([-129, 0], np.int64), "-129"),
        (np.array([0.0, -np.inf], np.float32), "-inf"),
    ],
)
def test_int8_conversion_refuses_values_that_change(tmp_path, entry, values, bad):
    f = _int8_entry_points(tmp_path)[entry]
    with pytest.raises(ValueError, match=f"cannot convert {bad} to int8"):
        f(values)


@pytest.mark.parametrize("entry", range(4))
@pytest.mark.parametrize(
    "values",
    [np.array([-1.0, 127.0, 0.0, -0.0, 3.0]), np.array([-1, 127, 1, 2, 3], ">i4"),  # labels stay >= -1
     np.array([0, 127, 1, 2, 3], np.uint64), np.array([True, False, True, True, False])],
)
def test_int8_conversion_keeps_values_that_fit(tmp_path, entry, values):
    got = _int8_entry_points(tmp_path)[entry](values)
    assert got.dtype == np.int8
    np.testing.assert_array_equal(got, values.astype(np.int64))


@pytest.mark.parametrize("dtype", [">f4", ">f8", "<f8", ">i2", ">u2"])
def test_byte_swapped_arrays_are_converted(dtype):
    x = (np.arange(16).reshape(2, 8) % 5).astype(dtype)
    native = x.astype(np.float32)
    np.testing.assert_array_equal(preprocessing.detrend(x), preprocessing.detrend(native))
    np.testing.assert_array_equal(utils.kurt(x), utils.kurt(native))
    np.testing.assert_array_equal(utils.fft_spec(x[0])[0], utils.fft_spec(native[0])[0])
    got = SAMScan.from_data(x, SAMHeader(1, 2, 8, 100.0, 0, 1.0)).data
    np.testing.assert_array_equal(got, native.astype(np.int8))


@pytest.mark.parametrize("arg", [[[1.0, 2.0]], np.zeros(3, np.float32), np.zeros((2, 2), np.complex64),
                                 np.array([["a", "b"]])])
def test_non_arrays_and_other_kinds_do_not_match(arg):
    with pytest.raises(TypeError):
        preprocessing.detrend(arg)


# ---- the shipped type stubs ----

def test_stubs_match_the_module(tmp_path):
    allowlist = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_ondavex", "--allowlist", str(allowlist),
                           "--ignore-disjoint-bases", "--ignore-unused-allowlist"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_type_the_results_of_read_h5sam(tmp_path):
    snippet = tmp_path / "use.py"
    snippet.write_text(
        "from _ondavex import io\n"
        "data, header, labels, starts = io.read_h5sam('x.h5sam')\n"
        "reveal_type(data)\nreveal_type(header)\nreveal_type(labels)\nreveal_type(starts)\n"
        "n: int = header.nlines + labels.num_classes\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--disallow-any-expr", str(snippet)],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    revealed = [line.split("Revealed type is ")[1] for line in done.stdout.splitlines() if "Revealed type" in line]
    assert revealed[1:3] == ['"_ondavex.SAMHeader"', '"_ondavex.SAMLabels"']
    assert "_8Bit" in revealed[0] and "_32Bit" in revealed[3] and "None" in revealed[3]

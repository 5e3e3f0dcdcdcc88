import _ondavex


def test_module_docstring():
    assert _ondavex.__doc__ == "ondavex: C++ (libondavex) backend for SAM data processing"


def test_submodules_in_order():
    assert _ondavex.preprocessing.__doc__.startswith("Signal preprocessing primitives")
    assert _ondavex.utils.__doc__ == "Utility functions for signal analysis."
    assert _ondavex.io.__doc__ == "Reading and writing .h5sam / .h5samd files."


def test_type_stubs_are_installed_next_to_the_module():
    import pathlib

    site = pathlib.Path(_ondavex.__file__).parent
    top = (site / "_ondavex.pyi").read_text()
    assert "class SAMLabels" in top and "class SAMHeader" in top
    assert "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]" in top
    stubs = site / "_ondavex-stubs"
    assert (stubs / "py.typed").exists()
    for sub in ("__init__", "preprocessing", "utils", "io"):
        assert (stubs / f"{sub}.pyi").exists()


def test_native_error_kinds_map_to_python_exceptions():
    import pytest

    labels = _ondavex.SAMLabels([0, 1, -1], ["healthy", "a"])
    with pytest.raises(KeyError, match="Label name not found: zzz"):
        labels.relabel({"zzz": 1})
    with pytest.raises(IndexError, match="label index out of range"):
        labels[3]
    with pytest.raises(ValueError, match="Labels array cannot be empty."):
        _ondavex.SAMLabels([])
    with pytest.raises(TypeError):
        _ondavex.SAMLabels([0, 1000])

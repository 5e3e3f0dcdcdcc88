import _ondavex


def test_module_docstring():
    assert _ondavex.__doc__ == "ondavex: C++ (libondavex) backend for SAM data processing"


def test_submodules_in_order():
    assert _ondavex.preprocessing.__doc__.startswith("Signal preprocessing primitives")
    assert _ondavex.utils.__doc__ == "Utility functions for signal analysis."
    assert _ondavex.io.__doc__ == "Reading and writing .h5sam / .h5samd files."

"""The examples in the public docstrings run and print what they show."""

import doctest
import importlib

import pytest

MODULES = ["ondavex", "ondavex.scan", "ondavex.dataset", "ondavex.preprocessing", "ondavex.utils", "ondavex.plot",
           "ondavex.regions",
           "ondavex.batch"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    if name == "ondavex.plot":
        pytest.importorskip("matplotlib")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0
    if name == "ondavex.plot":
        import matplotlib.pyplot as plt
        plt.close("all")

"""The examples in the public docstrings run and print what they show."""

import doctest
import importlib
import re

import numpy as np
import pytest
import scipy.signal

from ondavex import Scan, preprocessing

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


def documented_scipy_call(method):
    """The ``scipy.signal.NAME(...)`` call a docstring says the method equals."""
    text = " ".join(method.__doc__.split())
    found = re.findall(r"``(scipy\.signal\.\w+\(.*?\))``", text)
    assert len(found) == 1, f"{method.__name__} names no single SciPy call"
    return found[0]


@pytest.mark.parametrize("name", ["psd", "spectrogram", "stft"])
@pytest.mark.parametrize("nperseg, noverlap", [(64, 32), (40, 7), (None, None)])
def test_spectra_equal_the_scipy_call_their_docstring_names(name, nperseg, noverlap):
    rng = np.random.default_rng(5)
    cube = rng.integers(-100, 100, size=(2, 3, 300)) + np.linspace(0, 25, 300).astype(int)  # a trend
    scan = Scan.from_array(cube, 400.0, tzero=13).window(14.0, 700.0)  # origin 15.5 ns
    assert scan.tzero == 15.5
    method = getattr(scan, name)
    ours = method(nperseg, noverlap)
    nperseg = nperseg or min(256, scan.shape[2])
    noverlap = nperseg // 2 if noverlap is None else noverlap
    namespace = {"scipy": scipy, "x": scan.data.astype(np.float64), "fs": scan.samplerate,
                 "nperseg": nperseg, "noverlap": noverlap}
    theirs = eval(documented_scipy_call(getattr(Scan, name)), namespace)  # noqa: S307 - our own docstring
    # With fs in MHz SciPy's times are in us; ours are in ns, stft's from tzero.
    if name == "spectrogram":
        theirs = (theirs[0], theirs[1] * 1e3, theirs[2])
    if name == "stft":
        theirs = (theirs[0], theirs[1] * 1e3 + scan.tzero, theirs[2])
    for a, b in zip(ours, theirs):
        np.testing.assert_allclose(a, b, rtol=2e-4, atol=1e-4 * np.abs(b).max())


def test_gate_returns_a_new_array_as_its_docstring_says():
    signals = np.arange(24, dtype=np.float32).reshape(2, 12)
    before = signals.copy()
    kept = preprocessing.gate(signals, 3, 8)
    np.testing.assert_array_equal(kept, before[:, 3:8])
    np.testing.assert_array_equal(signals, before)
    assert "in place" not in preprocessing.gate.__doc__ and "new" in preprocessing.gate.__doc__

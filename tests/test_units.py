"""One unit system: sample counts only where a name says _samples; the old gate keywords still work."""

import numpy as np
import pytest

import ondavex


@pytest.fixture
def scan():
    cube = np.zeros((1, 3, 50), np.int8)
    cube[0, 0, 20] = cube[0, 1, 30] = 100
    return ondavex.Scan.from_array(cube, samplerate=100.0)


def test_old_gate_keywords_warn_and_agree(scan):
    expected = scan.gate(0.5, length_samples=10, pre_samples=2)
    with pytest.warns(DeprecationWarning, match="pre_samples"):
        old = scan.gate(0.5, 10, pre=2)
    with pytest.warns(DeprecationWarning, match="length_samples"):
        older = scan.gate(0.5, length=10, pre_samples=2)
    for result in (old, older):
        np.testing.assert_array_equal(result.data, expected.data)
        np.testing.assert_array_equal(result.starts, expected.starts)


@pytest.mark.parametrize("kwargs", [{"length_samples": 10, "length": 10}, {"length_samples": 10, "pre_samples": 1,
                                                                            "pre": 1}, {}])
def test_gate_lengths_given_twice_or_not_at_all(scan, kwargs):
    with pytest.raises(TypeError):
        scan.gate(0.5, **kwargs)

import os
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import signal

import _ondavex
from _ondavex import SAMHeader, SAMScan

SAMPLERATE = 250.0  # MHz


def make_scan(nlines, cols, scanlen, samplerate=SAMPLERATE, tzero=0, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = SAMHeader(cols, nlines, scanlen, samplerate, tzero, 1.0)
    return SAMScan.from_data(data, header), data


def assert_float32_close(ours, reference):
    """float32 arithmetic against a float64 reference: errors scale with the largest value."""
    scale = np.abs(reference).max() if reference.size else 0.0
    assert_allclose(ours, reference, rtol=5e-6, atol=1e-6 * scale)


# (nlines, cols, scanlen, nperseg, noverlap)
CASES = [
    pytest.param(2, 3, 64, 16, 8, id="even"),
    pytest.param(1, 5, 100, 33, 10, id="odd"),
    pytest.param(3, 4, 129, 128, 64, id="one-frame-tail-ignored"),
    pytest.param(1, 2, 50, 50, 0, id="nperseg=scanlen"),
    pytest.param(1, 3, 40, 7, 6, id="step-1-odd"),
    pytest.param(1, 2, 10, 2, 1, id="nperseg=2"),
    pytest.param(24, 25, 160, 32, 16, id="600-signals-three-batches"),
]


def reference_args(nperseg, noverlap):
    return dict(fs=SAMPLERATE * 1e6, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False, axis=-1)


@pytest.mark.parametrize("nlines, cols, scanlen, nperseg, noverlap", CASES)
def test_psd_matches_scipy_welch(nlines, cols, scanlen, nperseg, noverlap):
    scan, data = make_scan(nlines, cols, scanlen, seed=nperseg)
    freqs, psd = scan.psd(nperseg, noverlap)
    ref_f, ref_p = signal.welch(data.astype(np.float64), scaling="density", average="mean",
                                **reference_args(nperseg, noverlap))
    assert freqs.dtype == np.float32 and psd.dtype == np.float32
    assert psd.shape == (nlines * cols, nperseg // 2 + 1)
    assert_allclose(freqs, ref_f, rtol=1e-6)
    assert_float32_close(psd, ref_p)


@pytest.mark.parametrize("nlines, cols, scanlen, nperseg, noverlap", CASES)
def test_power_spectrogram_matches_scipy(nlines, cols, scanlen, nperseg, noverlap):
    scan, data = make_scan(nlines, cols, scanlen, tzero=500, seed=nperseg + 1)
    freqs, time, sxx = scan.power_spectrogram(nperseg, noverlap)
    ref_f, ref_t, ref_s = signal.spectrogram(data.astype(np.float64), scaling="density", mode="psd",
                                             **reference_args(nperseg, noverlap))
    assert freqs.dtype == time.dtype == sxx.dtype == np.float32
    assert sxx.shape == ref_s.shape
    assert_allclose(freqs, ref_f, rtol=1e-6)
    assert_allclose(time, ref_t, rtol=1e-6)  # no start-time shift
    assert_float32_close(sxx, ref_s)


@pytest.mark.parametrize("nlines, cols, scanlen, nperseg, noverlap", CASES)
def test_compute_stft_matches_scipy(nlines, cols, scanlen, nperseg, noverlap):
    tzero = 1234  # ns
    scan, data = make_scan(nlines, cols, scanlen, tzero=tzero, seed=nperseg + 2)
    freqs, time, zxx = scan._compute_stft(nperseg, noverlap)
    ref_f, ref_t, ref_z = signal.stft(data.astype(np.float64), boundary=None, padded=False, scaling="spectrum",
                                      return_onesided=True, **reference_args(nperseg, noverlap))
    assert freqs.dtype == time.dtype == np.float32 and zxx.dtype == np.complex64
    assert zxx.shape == ref_z.shape
    assert_allclose(freqs, ref_f, rtol=1e-6)
    assert_allclose(time, ref_t + tzero * 1e-9, rtol=1e-6)
    assert_float32_close(zxx, ref_z)


def test_default_segment_parameters():
    scan, data = make_scan(2, 2, 600)
    freqs, psd = scan.psd()
    assert psd.shape == (4, 129)
    assert_float32_close(psd, signal.welch(data.astype(np.float64), **reference_args(256, 128))[1])
    assert scan._compute_stft()[2].shape == (4, 129, 3)
    assert scan.power_spectrogram()[2].shape == (4, 129, 3)


def test_odd_and_even_last_bin():
    # Against the two-sided density: an odd length doubles its last bin, an even one (Nyquist) does not.
    scan, data = make_scan(1, 1, 64, seed=3)
    for nperseg in (15, 16):
        psd = scan.psd(nperseg, 0)[1][0]
        one_sided = signal.welch(data.astype(np.float64), return_onesided=False, **reference_args(nperseg, 0))[1][0]
        last = nperseg // 2
        factor = 2.0 if nperseg % 2 else 1.0
        assert_allclose(psd[0], one_sided[0], rtol=1e-5)
        assert_allclose(psd[last], factor * one_sided[last], rtol=1e-5)


def test_stft_time_is_shifted_by_start_time():
    scan, _ = make_scan(1, 2, 300, tzero=1000)
    stft_time = scan._compute_stft(64, 32)[1]
    spec_time = scan.power_spectrogram(64, 32)[1]
    assert_array_equal(stft_time, spec_time + np.float32(1e-6))
    assert spec_time[0] == np.float32(32 / (SAMPLERATE * 1e6))


def test_lazy_scan_is_loaded_first(tmp_path):
    scan, _ = make_scan(3, 4, 80, tzero=20)
    path = str(tmp_path / "scan.h5sam")
    scan.to_h5sam(path)
    lazy = SAMScan(path, mmap=True)
    assert not lazy.loaded
    freqs, psd = lazy.psd(32, 16)
    assert lazy.loaded
    assert_array_equal(psd, scan.psd(32, 16)[1])
    lazy = SAMScan(path, mmap=True)
    assert_array_equal(lazy._compute_stft(32, 16)[2], scan._compute_stft(32, 16)[2])


def test_scan_is_not_modified():
    scan, data = make_scan(2, 2, 50)
    scan.psd(16, 8)
    scan._compute_stft(16, 8)
    scan.power_spectrogram(16, 8)
    assert_array_equal(scan.data, data)


METHODS = [
    pytest.param("_compute_stft", "stft", id="stft"),
    pytest.param("psd", "welch_psd", id="psd"),
    pytest.param("power_spectrogram", "spectrogram_psd", id="spectrogram"),
]

# (nperseg, noverlap, samplerate, message after the native name)
INVALID = [
    pytest.param(0, 0, SAMPLERATE, "invalid nperseg/noverlap", id="nperseg=0"),
    pytest.param(16, 16, SAMPLERATE, "invalid nperseg/noverlap", id="noverlap=nperseg"),
    pytest.param(41, 50, SAMPLERATE, "invalid nperseg/noverlap", id="pair-checked-first"),
    pytest.param(41, 8, SAMPLERATE, "nperseg cannot be greater than the length of the signals.", id="too-long"),
    pytest.param(1, 0, SAMPLERATE, "nperseg must be at least 2.", id="nperseg=1"),
    pytest.param(16, 8, 0.0, "samplerate must be positive and finite.", id="samplerate=0"),
    pytest.param(16, 8, -5.0, "samplerate must be positive and finite.", id="negative-samplerate"),
    pytest.param(16, 8, float("nan"), "samplerate must be positive and finite.", id="nan-samplerate"),
]


@pytest.mark.parametrize("method, native", METHODS)
@pytest.mark.parametrize("nperseg, noverlap, samplerate, message", INVALID)
def test_invalid_arguments(method, native, nperseg, noverlap, samplerate, message):
    scan, _ = make_scan(2, 2, 40, samplerate=samplerate)
    with pytest.raises(ValueError) as err:
        getattr(scan, method)(nperseg, noverlap)
    assert str(err.value) == f"{native}: {message}"


@pytest.mark.parametrize("method, native", METHODS)
def test_negative_arguments_fail_conversion(method, native):
    scan, _ = make_scan(1, 1, 40)
    with pytest.raises(TypeError):
        getattr(scan, method)(-16, 8)
    with pytest.raises(TypeError):
        getattr(scan, method)(16, -1)


@pytest.mark.parametrize("method, native", METHODS)
def test_inconsistent_geometry_is_rejected(method, native):
    scan, _ = make_scan(2, 2, 40)
    scan.header = SAMHeader(2, 3, 40, SAMPLERATE, 0, 1.0)  # six signals claimed, four stored
    with pytest.raises(ValueError, match="^Data mismatch with header.$"):
        getattr(scan, method)(16, 8)


@pytest.mark.parametrize("method, signature", [
    ("_compute_stft", "_compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                      "numpy.typing.NDArray[numpy.complex64]]"),
    ("psd", "psd(self, nperseg: int = 256, noverlap: int = 128) -> "
            "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
    ("power_spectrogram", "power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                          "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                          "numpy.typing.NDArray[numpy.float32]]"),
])
def test_signatures(method, signature):
    assert getattr(SAMScan, method).__doc__.startswith(signature + "\n\n")


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
from _ondavex import SAMHeader, SAMScan
data = np.random.default_rng(5).integers(-128, 128, size=(600, 300), dtype=np.int8)
scan = SAMScan.from_data(data, SAMHeader(20, 30, 300, 100.0, 40, 1.0))
h = hashlib.sha256()
for n, o in ((64, 32), (33, 7)):
    for r in (*scan._compute_stft(n, o), *scan.psd(n, o), *scan.power_spectrogram(n, o)):
        h.update(r.tobytes())
sys.stdout.write(h.hexdigest())
"""


def run_with_threads(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
    return subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, check=True, capture_output=True,
                          text=True).stdout


def test_results_do_not_depend_on_thread_count():
    assert run_with_threads(1) == run_with_threads(2) == run_with_threads(3)

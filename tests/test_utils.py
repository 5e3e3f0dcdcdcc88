import os
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats

import _ondavex

utils = _ondavex.utils
RTOL = 1e-6  # float32 inputs, double accumulation


def random_rows(rows, cols, seed=0, low=0.0):
    rng = np.random.default_rng(seed)
    if low >= 0.0:
        return rng.gamma(2.0, 3.0, size=(rows, cols)).astype(np.float32)  # PSD-like, positive
    return (rng.standard_normal((rows, cols)) * 40.0 + 3.0).astype(np.float32)


SHAPES = [(1, 5), (3, 2), (9, 1024), (300, 17)]  # 9 and 300 rows run in parallel


# ---- kurt ------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
def test_kurt_matches_scipy(shape):
    x = random_rows(*shape, seed=1, low=-1.0)
    expected = stats.kurtosis(x.astype(np.float64), axis=1, fisher=False, bias=True)
    got = utils.kurt(x)
    assert got.dtype == np.float64 and got.shape == (shape[0],)
    assert_allclose(got, expected, rtol=RTOL)


def test_kurt_small_and_degenerate_rows():
    x = np.array([[1, 2, 3, 4], [5, 5, 5, 5]], np.float32)
    got = utils.kurt(x)
    assert_allclose(got[0], 1.64, rtol=1e-12)
    assert np.isnan(got[1])
    assert np.isnan(utils.kurt(np.zeros((3, 0), np.float32))).all()
    assert utils.kurt(np.zeros((0, 4), np.float32)).shape == (0,)


@pytest.mark.parametrize("cols", [1, 7, 8, 9, 61, 1024])
def test_kurt_of_many_rows_is_bitwise_kurt_of_each_row(cols):
    # Rows are reduced eight at a time where the CPU allows; every row must
    # keep the bits it has when reduced alone.
    x = random_rows(19, cols, seed=3, low=-1.0)
    x[2] = 7.25  # constant rows: NaN
    x[5] = 0.1
    x[9, 0] = np.nan
    x[11, -1] = np.inf
    x[13] *= 1e30  # large moments
    whole = utils.kurt(x)
    alone = np.array([utils.kurt(x[i:i + 1])[0] for i in range(x.shape[0])])
    assert_array_equal(whole, alone)
    assert np.isnan(whole[[2, 5, 9, 11]]).all()


def test_kurt_converts_other_dtypes_without_touching_them():
    x = np.random.default_rng(2).standard_normal((10, 20))  # float64, converted
    before = x.copy()
    assert_allclose(utils.kurt(x), utils.kurt(x.astype(np.float32)), rtol=0)
    assert_array_equal(x, before)
    with pytest.raises(TypeError):
        utils.kurt(x[0])  # 1-D
    with pytest.raises(TypeError):
        utils.kurt([[1.0, 2.0]])  # no array protocol


# ---- time_index ------------------------------------------------------------

@pytest.mark.parametrize("tzero, delta_t, num, expected", [
    (0.0, 10.0, 3, [0.0, 5.0, 10.0]),
    (7.0, 1.0, 1, [7.0]),
    (0.0, 1.0, 0, []),
    (-2.5, 1.0, 2, [-2.5, -1.5]),
])
def test_time_index_cases(tzero, delta_t, num, expected):
    got = utils.time_index(tzero, delta_t, num)
    assert got.dtype == np.float64
    assert_array_equal(got, np.array(expected, np.float64))


@pytest.mark.parametrize("tzero, delta_t, num", [(1.5e-6, 2e-6, 1000), (100.0, 33.3, 17)])
def test_time_index_spreads_evenly(tzero, delta_t, num):
    assert_allclose(utils.time_index(tzero, delta_t, num), np.linspace(tzero, tzero + delta_t, num),
                    rtol=1e-14, atol=1e-14 * abs(delta_t))


def test_time_index_rejects_negative_count():
    with pytest.raises(TypeError):
        utils.time_index(0.0, 1.0, -1)


# ---- fft_spec --------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 7, 64, 1000, 1025])
@pytest.mark.parametrize("d", [1.0, 0.5, 1e-8])
def test_fft_spec_matches_numpy(n, d):
    x = random_rows(1, n, seed=n, low=-1.0)[0]
    magnitude, freqs = utils.fft_spec(x, d)
    expected = np.abs(np.fft.rfft(x.astype(np.float64)))
    assert magnitude.dtype == np.float64 and freqs.dtype == np.float64
    assert_allclose(magnitude, expected, rtol=1e-9, atol=1e-12 * expected.max())
    assert_allclose(freqs, np.fft.rfftfreq(n, d), rtol=1e-15)


def test_fft_spec_small_case_and_default_spacing():
    magnitude, freqs = utils.fft_spec(np.ones(4, np.float32), 0.5)
    assert_allclose(magnitude, [4.0, 0.0, 0.0], atol=1e-12)
    assert_array_equal(freqs, [0.0, 0.5, 1.0])
    assert_array_equal(utils.fft_spec(np.ones(4, np.float32))[1], [0.0, 0.25, 0.5])


def test_fft_spec_rejects_empty_signal():
    with pytest.raises(ValueError, match="^fft_spec: empty signal$"):
        utils.fft_spec(np.zeros(0, np.float32))


# ---- spectral features -----------------------------------------------------

def entropy_reference(p, base):
    p = p.astype(np.float64)
    total = p.sum(axis=1, keepdims=True)
    out = np.zeros(len(p))
    for i, (row, t) in enumerate(zip(p, total[:, 0])):
        if t != 0:
            q = row / t
            q = q[q > 0]
            out[i] = -(q * np.log(q)).sum() / np.log(base)
    return out


def flatness_reference(p):
    """Geometric over arithmetic mean; a zero bin makes the geometric mean 0."""
    p = p.astype(np.float64)
    if p.shape[1] == 0:
        return np.zeros(len(p))
    mean = p.mean(axis=1)
    safe = np.where(mean == 0, 1.0, mean)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(mean == 0, 0.0, np.exp(np.log(p).mean(axis=1)) / safe)


def centroid_reference(f, p):
    weighted = (p * f).astype(np.float64).sum(axis=1)  # products formed in float32
    power = p.astype(np.float64).sum(axis=1)
    return np.where(power == 0, 0.0, weighted / np.where(power == 0, 1.0, power))


def energy_ratio_reference(f, p, critical):
    upper_bins = critical <= f.astype(np.float64)
    upper = p[:, upper_bins].astype(np.float64).sum(axis=1)
    lower = p[:, ~upper_bins].astype(np.float64).sum(axis=1)
    return np.where(lower == 0, 0.0, upper / np.where(lower == 0, 1.0, lower))


def psd_with_silent_rows(shape, seed):
    p = random_rows(*shape, seed=seed)
    p[:, ::3] = 0.0  # empty bins
    if shape[0] > 2:
        p[1] = 0.0  # a silent row
    return p


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("base", [2.0, np.e, 10.0, 0.5])
def test_spectral_entropy_matches_formula(shape, base):
    p = psd_with_silent_rows(shape, seed=3)
    assert_allclose(utils.spectral_entropy(p, base), entropy_reference(p, base), rtol=RTOL, atol=1e-12)


@pytest.mark.parametrize("shape", SHAPES)
def test_spectral_flatness_matches_formula(shape):
    p = psd_with_silent_rows(shape, seed=4)
    assert_allclose(utils.spectral_flatness(p), flatness_reference(p), rtol=RTOL)


@pytest.mark.parametrize("cols", [15, 16, 17, 129, 4099])
def test_spectral_flatness_wide_range_and_unusual_bins(cols):
    # Bins from 1e-30 to 3e38 in every row; then rows with a negative, an
    # infinite, a NaN and a huge-but-finite bin.
    rng = np.random.default_rng(cols)
    p = (10.0 ** rng.uniform(-30, 38.5, size=(12, cols))).astype(np.float32)
    p[1, cols // 2] = -1.0
    p[2, 0] = np.inf
    p[3, -1] = np.nan
    p[4, :] = np.finfo(np.float32).max
    p[5, :] = 0.0
    p[5, -1] = 1e-38
    with np.errstate(invalid="ignore", over="ignore"):
        expected = flatness_reference(p)
    assert_allclose(utils.spectral_flatness(p), expected, rtol=1e-9)


@pytest.mark.parametrize("cols", [1, 15, 16, 17, 33, 129])
def test_spectral_flatness_of_many_rows_is_bitwise_flatness_of_each_row(cols):
    # Rows are reduced several at a time; a row must keep the bits it has
    # when reduced alone, whatever its neighbours hold.
    p = random_rows(11, cols, seed=cols) ** 3
    p[1, cols // 2] = np.nan
    p[4, 0] = -1.0
    p[6] = 0.0
    p[9, -1] = np.inf
    whole = utils.spectral_flatness(p)
    alone = np.array([utils.spectral_flatness(p[i:i + 1])[0] for i in range(p.shape[0])])
    assert_array_equal(whole, alone)


@pytest.mark.parametrize("shape", SHAPES)
def test_spectral_centroid_matches_formula(shape):
    p = psd_with_silent_rows(shape, seed=5)
    f = np.fft.rfftfreq(2 * shape[1] - 1, 1e-8).astype(np.float32)
    assert_allclose(utils.spectral_centroid(f, p), centroid_reference(f, p), rtol=RTOL)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("critical_quantile", [0.0, 0.3, 1.0])
def test_spectral_energy_ratio_matches_formula(shape, critical_quantile):
    p = psd_with_silent_rows(shape, seed=6)
    f = np.linspace(0.0, 5e7, shape[1]).astype(np.float32)
    critical = float(np.quantile(f, critical_quantile))
    assert_allclose(utils.spectral_energy_ratio(f, p, critical), energy_ratio_reference(f, p, critical),
                    rtol=RTOL)


def test_spectral_features_small_cases():
    flat4 = np.ones((1, 4), np.float32)
    assert_allclose(utils.spectral_entropy(flat4), [2.0])
    assert_allclose(utils.spectral_entropy(flat4, 4.0), [1.0])
    assert_array_equal(utils.spectral_entropy(np.array([[0, 3, 0, 0], [0, 0, 0, 0]], np.float32)), [0.0, 0.0])
    assert_allclose(utils.spectral_flatness(np.full((1, 5), 2.5, np.float32)), [1.0], rtol=1e-9)
    assert_array_equal(utils.spectral_flatness(np.zeros((1, 5), np.float32)), [0.0])


# Real PSD levels, down to float32 subnormals; rows of one bin and rows
# long enough for the vector lanes.
@pytest.mark.parametrize("level", [1.0, 1e-6, 1e-12, 1e-30, 1e-40, 1e30])
@pytest.mark.parametrize("cols", [1, 5, 129])
def test_spectral_flatness_of_a_flat_spectrum_is_one_at_any_level(level, cols):
    p = np.full((6, cols), level, np.float32)
    p[1] *= 3  # another level in a neighbouring row
    p[2, 0] = 0.0  # one empty bin: the geometric mean is 0
    flatness = utils.spectral_flatness(p)
    assert_allclose(np.delete(flatness, 2), 1.0, rtol=1e-9)
    assert flatness[2] == 0.0
    f3 = np.array([0, 1, 2], np.float32)
    assert_array_equal(utils.spectral_centroid(f3, np.array([[1, 0, 1], [0, 0, 0]], np.float32)), [1.0, 0.0])
    f4 = np.array([0, 1, 2, 3], np.float32)
    row = np.array([[1, 1, 2, 2]], np.float32)
    assert_array_equal(utils.spectral_energy_ratio(f4, row, 2.0), [2.0])  # the bin at 2 is upper
    assert_array_equal(utils.spectral_energy_ratio(f4, row, 0.0), [0.0])  # nothing below
    nan_freqs = np.array([np.nan, 1, 2, 3], np.float32)
    row = np.array([[3, 1, 2, 2]], np.float32)
    assert_array_equal(utils.spectral_energy_ratio(nan_freqs, row, 2.0), [1.0])  # NaN bin counts below


def test_spectral_features_on_rows_without_bins():
    p = np.zeros((3, 0), np.float32)
    f = np.zeros(0, np.float32)
    for got in (utils.spectral_entropy(p), utils.spectral_flatness(p), utils.spectral_centroid(f, p),
                utils.spectral_energy_ratio(f, p, 1.0)):
        assert got.dtype == np.float64
        assert_array_equal(got, np.zeros(3))


@pytest.mark.parametrize("name, call", [
    ("spectral_centroid", lambda f, p: utils.spectral_centroid(f, p)),
    ("spectral_energy_ratio", lambda f, p: utils.spectral_energy_ratio(f, p, 1.0)),
])
def test_frequency_length_mismatch(name, call):
    with pytest.raises(ValueError, match=f"^{name}: freqs/psd length mismatch$"):
        call(np.zeros(2, np.float32), np.ones((4, 3), np.float32))


@pytest.mark.parametrize("base", [1.0, 0.0, -2.0, np.nan])
def test_spectral_entropy_rejects_degenerate_base(base):
    with pytest.raises(ValueError, match="^spectral_entropy: base must be positive and different from 1$"):
        utils.spectral_entropy(np.ones((2, 4), np.float32), base)


# ---- surface ---------------------------------------------------------------

@pytest.mark.parametrize("name, signature", [
    ("kurt", "kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
    ("time_index", "time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"),
    ("fft_spec", "fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                 "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
    ("spectral_entropy", "spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                         "numpy.typing.NDArray[numpy.float64]"),
    ("spectral_flatness", "spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                          "numpy.typing.NDArray[numpy.float64]"),
    ("spectral_centroid", "spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
                          "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
    ("spectral_energy_ratio", "spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
                              "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
                              "numpy.typing.NDArray[numpy.float64]"),
])
def test_signatures(name, signature):
    assert getattr(utils, name).__doc__.startswith(signature + "\n\n")


def test_docstrings_say_what_the_values_are():
    assert "energy at or above ``critical_freq`` to the energy below it" in utils.spectral_energy_ratio.__doc__
    assert "from ``tzero`` to ``tzero + delta_t``" in utils.time_index.__doc__


def test_registration_order():
    names = [n for n in vars(utils) if not n.startswith("__")]
    assert names == ["kurt", "time_index", "fft_spec", "spectral_entropy", "spectral_flatness",
                     "spectral_centroid", "spectral_energy_ratio"]


# ---- thread independence ---------------------------------------------------

THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
import _ondavex
u = _ondavex.utils
rng = np.random.default_rng(7)
x = (rng.standard_normal((1001, 333)) * 20).astype(np.float32)
p = rng.gamma(2.0, 3.0, size=(1001, 333)).astype(np.float32)
f = np.linspace(0, 1e7, 333).astype(np.float32)
h = hashlib.sha256()
for r in (u.kurt(x), u.spectral_entropy(p), u.spectral_flatness(p), u.spectral_centroid(f, p),
          u.spectral_energy_ratio(f, p, 3e6)):
    h.update(r.tobytes())
sys.stdout.write(h.hexdigest())
"""


def run_with_threads(script, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
    return subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                          text=True).stdout


def test_results_do_not_depend_on_thread_count():
    assert run_with_threads(THREAD_SCRIPT, 1) == run_with_threads(THREAD_SCRIPT, 2) == \
        run_with_threads(THREAD_SCRIPT, 3)


# ---- the public layer: ns in, MHz out ----

@pytest.mark.parametrize("n, samplerate_mhz", [(1, 250.0), (64, 250.0), (101, 0.5), (256, 100_000.0)])
def test_public_fft_spec_gives_mhz(n, samplerate_mhz):
    from ondavex import utils as public
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    magnitude, freqs = public.fft_spec(x.tolist(), d=1e3 / samplerate_mhz)
    assert_allclose(magnitude, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-9, atol=1e-9)
    assert_allclose(freqs, np.fft.rfftfreq(n, 1.0 / samplerate_mhz), rtol=1e-12)


@pytest.mark.parametrize("signal, d, message", [
    (np.ones(8), 4e-9, "d=4e-09 looks like seconds: ondavex takes ns (4 ns if it is in seconds)"),
    (np.ones(8), 0.0, "d must be a positive number of ns"),
    (np.ones(8), float("nan"), "d must be a finite number of ns"),
    (np.ones(8), 1e7, "d=10000000.0 ns is above"),
    (np.ones((2, 8)), 4.0, "signal must be one signal of at least one sample, got shape (2, 8)"),
    (np.ones(0), 4.0, "signal must be one signal of at least one sample, got shape (0,)"),
])
def test_public_fft_spec_checks_its_arguments(signal, d, message):
    from ondavex import utils as public
    with pytest.raises(ValueError) as err:
        public.fft_spec(signal, d)
    assert str(err.value).startswith(message)

/*
 * Registers stand-alone signal statistics on the utils submodule: kurtosis, an evenly spaced time
 * axis, an FFT magnitude spectrum and four per-row PSD measures. Each lambda passes its numpy
 * inputs to the matching ondavex function as a data pointer plus extents, and wraps the returned
 * arrays with to_numpy. The array inputs are float32 and the results float64.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "dsp/signal_utils.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

namespace {

// Pearson kurtosis is the fourth central moment over the squared second moment. For [1, -1, 1, -1]
// the mean is 0 and both moments are 1, so the result is 1; a normal distribution gives 3.
constexpr const char* kurt_doc =
    "Kurtosis of each signal (rows of ``data``).\n\n"
    "Pearson kurtosis (bias-corrected = False, fisher = False), matching "
    "``scipy.stats.kurtosis(..., fisher=False)``.\n\n"
    "Parameters\n----------\n"
    "data : numpy.ndarray\n    Signals of shape (n_signals, scanlen).\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    float64 array of shape (n_signals,).";

// Example: tzero 0, delta_t 10, num 5 gives 0, 2.5, 5, 7.5, 10.
constexpr const char* time_index_doc =
    "Time axis of ``num`` samples spread evenly from ``tzero`` to ``tzero + delta_t``.\n\n"
    "Both ends are included, so the spacing is ``delta_t / (num - 1)``.\n\n"
    "Parameters\n----------\n"
    "tzero : float\n    Time of the first sample.\n"
    "delta_t : float\n    Time from the first to the last sample.\n"
    "num : int\n    Number of samples.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    float64 array of length ``num``.";

// With numpy rfft parity, 8 samples give 8 / 2 + 1 = 5 bins; at d = 1 their frequencies are 0,
// 0.125, 0.25, 0.375 and 0.5.
constexpr const char* fft_spec_doc =
    "Magnitude spectrum and frequencies of a single signal.\n\n"
    "Parameters\n----------\n"
    "scan : numpy.ndarray\n    One signal.\n"
    "d : float\n    Sample spacing (inverse of the sampling rate).\n\n"
    "Returns\n-------\n"
    "(magnitude, freqs)\n    The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).";

constexpr const char* spectral_entropy_doc =
    "Spectral entropy per row of a PSD matrix.\n\n"
    "Normalised Shannon entropy along the last axis; silent rows return 0.\n\n"
    "Parameters\n----------\n"
    "psd : numpy.ndarray\n    PSD of shape (n_signals, n_freqs).\n"
    "base : float\n    Logarithm base.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    float64 array of shape (n_signals,).";

// Examples: a row [2, 2, 2] has geometric and arithmetic means both 2, so flatness 1; a row [0, 4]
// has geometric mean 0, so flatness 0.
constexpr const char* spectral_flatness_doc =
    "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.\n\n"
    "A flat row gives 1 at any level; a row with an empty bin, or a silent row, gives 0.\n\n"
    "Parameters\n----------\n"
    "psd : numpy.ndarray\n    PSD of shape (n_signals, n_freqs).\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    float64 array of shape (n_signals,).";

// Example: freqs [1, 3] with a row [1, 1] weights both bins equally, so the centroid is 2.
constexpr const char* spectral_centroid_doc =
    "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n\n"
    "Parameters\n----------\n"
    "freqs : numpy.ndarray\n    Frequency bins (n_freqs,).\n"
    "psd : numpy.ndarray\n    PSD of shape (n_signals, n_freqs).\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    float64 array of shape (n_signals,).";

// Example: freqs [1, 2, 3], row [1, 1, 2], critical_freq 2. The bins at 2 and 3 sum to 3 and the
// bin at 1 sums to 1, so the ratio is 3.
constexpr const char* spectral_energy_ratio_doc =
    "Ratio of the energy at or above ``critical_freq`` to the energy below it, per row.\n\n"
    "Rows with zero below-critical energy return 0.\n\n"
    "Parameters\n----------\n"
    "freqs : numpy.ndarray\n    Frequency bins (n_freqs,).\n"
    "psd : numpy.ndarray\n    PSD of shape (n_signals, n_freqs).\n"
    "critical_freq : float\n    Frequency separating the two energy bands.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    float64 array of shape (n_signals,).";

}  // namespace

void register_utils(nb::module_& utils) {
    utils.def(
        "kurt",
        [](const input_2d<float>& data) { return to_numpy(ondavex::kurt(data.data(), data.shape(0), data.shape(1))); },
        nb::arg("data"),
        nb::sig("def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        kurt_doc);

    utils.def(
        "time_index",
        [](double tzero, double delta_t, std::uint64_t num) {
            // num arrives as an unsigned 64-bit int, so a negative count fails nanobind's argument
            // conversion.
            return to_numpy(ondavex::time_index(tzero, delta_t, num));
        },
        nb::arg("tzero"), nb::arg("delta_t"), nb::arg("num"),
        nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"),
        time_index_doc);

    utils.def(
        "fft_spec",
        [](const input_1d<float>& scan, double d) {
            // Both arrays are moved into to_numpy and returned as a std::pair, which Python sees
            // as a 2-tuple; the default d = 1.0 gives frequencies in cycles per sample.
            auto r = ondavex::fft_spec(scan.data(), scan.shape(0), d);
            return std::make_pair(to_numpy(std::move(r.magnitude)), to_numpy(std::move(r.freqs)));
        },
        nb::arg("scan"), nb::arg("d") = 1.0,
        nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
        fft_spec_doc);

    utils.def(
        "spectral_entropy",
        [](const input_2d<float>& psd, double base) {
            // The default base 2 measures the entropy in bits.
            return to_numpy(ondavex::spectral_entropy(psd.data(), psd.shape(0), psd.shape(1), base));
        },
        nb::arg("psd"), nb::arg("base") = 2.0,
        nb::sig("def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        spectral_entropy_doc);

    utils.def(
        "spectral_flatness",
        [](const input_2d<float>& psd) {
            return to_numpy(ondavex::spectral_flatness(psd.data(), psd.shape(0), psd.shape(1)));
        },
        nb::arg("psd"),
        nb::sig("def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        spectral_flatness_doc);

    utils.def(
        "spectral_centroid",
        [](const input_1d<float>& freqs, const input_2d<float>& psd) {
            // freqs' length and psd's column count are passed separately, alongside the row count,
            // so the core function sees both extents.
            return to_numpy(
                ondavex::spectral_centroid(freqs.data(), freqs.shape(0), psd.data(), psd.shape(0), psd.shape(1)));
        },
        nb::arg("freqs"), nb::arg("psd"),
        nb::sig("def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
                "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        spectral_centroid_doc);

    utils.def(
        "spectral_energy_ratio",
        [](const input_1d<float>& freqs, const input_2d<float>& psd, double critical_freq) {
            // Same argument layout as spectral_centroid, with critical_freq appended.
            return to_numpy(ondavex::spectral_energy_ratio(freqs.data(), freqs.shape(0), psd.data(), psd.shape(0),
                                                           psd.shape(1), critical_freq));
        },
        nb::arg("freqs"), nb::arg("psd"), nb::arg("critical_freq"),
        nb::sig("def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
                "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        spectral_energy_ratio_doc);
}

}  // namespace ondavex::bindings

/*
 * Adds SAMScan's spectral methods: STFT, Welch PSD and power spectrogram. Each takes a segment
 * length and an overlap and returns a tuple of numpy arrays built from the fields of the sam_scan
 * result. Their docstrings are assembled once into namespace-scope strings, whose c_str() pointers
 * are handed to nanobind.
 */
#include <complex>
#include <cstdint>
#include <string>
#include <tuple>

#include <nanobind/stl/tuple.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/scan_methods.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

namespace {

// The three methods share their parameters; docstrings live as long as the module.
std::string segment_docstring(const char* summary, const char* returns) {
    // Summary first, then the shared nperseg and noverlap entries, then the method's own Returns
    // text; adjacent literals are joined by the compiler and the rest by std::string operator+.
    return std::string(summary) +
           "\n\nParameters\n----------\n"
           "nperseg : int\n    Samples per segment.\n"
           "noverlap : int\n    Samples of overlap between segments.\n\n"
           "Returns\n-------\n" +
           returns;
}

const std::string compute_stft_doc = segment_docstring(
    "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\n"
    "SAM data is real-valued, so only positive-frequency bins are produced.",
    "(freqs, time, zxx)\n"
    "    Frequencies in Hz (n_freqs,), segment centres in seconds shifted by the scan's start time\n"
    "    (n_segments,), and the complex64 spectra of shape (n_signals, n_freqs, n_segments).");

const std::string psd_doc = segment_docstring(
    "Power spectral density of every A-scan via Welch's method.",
    "(freqs, psd)\n"
    "    Frequencies in Hz (n_freqs,) and the float32 densities of shape (n_signals, n_freqs).");

const std::string power_spectrogram_doc = segment_docstring(
    "Compute the power spectrogram of every A-scan.\n\n"
    "Uses the same window and segment parameters as the STFT.",
    "(freqs, time, sxx)\n"
    "    Frequencies in Hz (n_freqs,), segment centres in seconds (n_segments,), and the float32\n"
    "    power spectral densities of shape (n_signals, n_freqs, n_segments).");

}  // namespace

void add_scan_spectral_methods(scan_class& cls) {
    // The defaults of 256 samples per segment with 128 overlapping give segments that advance by
    // 256 - 128 = 128 samples.
    cls.def(
        "_compute_stft",
        [](sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
            // The result's arrays are moved, not copied, into to_numpy and packed in the order the
            // signature states: frequencies, segment times, spectra.
            auto r = scan.compute_stft(nperseg, noverlap);
            return std::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.time)),
                                   to_numpy(std::move(r.zxx)));
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.complex64]]"),
        compute_stft_doc.c_str());

    cls.def(
        "psd",
        [](sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
            // Welch's method averages over segments, so there is no time axis and the tuple has
            // two arrays.
            auto r = scan.psd(nperseg, noverlap);
            return std::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.psd)));
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
        psd_doc.c_str());

    cls.def(
        "power_spectrogram",
        [](sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
            // Same packing as _compute_stft, with float32 power in place of complex spectra.
            auto r = scan.power_spectrogram(nperseg, noverlap);
            return std::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.time)),
                                   to_numpy(std::move(r.sxx)));
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.float32]]"),
        power_spectrogram_doc.c_str());
}

}  // namespace ondavex::bindings

/*
 * Exposes the dsp row filters to Python as the preprocessing functions. Each binding receives a
 * float32 (n_signals, scanlen) array as input_2d and wraps its pointer and shape in a signal_rows
 * view with rows_of. It then runs the native filter and moves the result into NumPy through
 * to_numpy, so the native buffer becomes the array's storage without a copy. Docstrings are
 * assembled once by docstring into function-local statics, so each c_str pointer handed to def
 * stays valid for the life of the process.
 */
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "dsp/butterworth.hpp"
#include "dsp/envelope.hpp"
#include "dsp/normalize.hpp"
#include "dsp/smoothing.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Built from the pointer, shape(0) and shape(1) in that order, with no reference taken, so it is
// valid only while the input_2d argument lives, which covers each lambda call; an input of shape
// (4, 1000) gives 4 signals of 1000 samples.
signal_rows rows_of(const input_2d<float>& data) { return {data.data(), data.shape(0), data.shape(1)}; }

constexpr const char* data_doc =
    "data : numpy.ndarray\n"
    "    Signals of shape (n_signals, scanlen).\n";

constexpr const char* returns_doc =
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    A new float32 array.\n";

// Joins the summary, a numpydoc Parameters header, the shared data entry, the per-function entries
// and the shared Returns section; an empty parameters string leaves data as the only listed
// parameter, as for detrend and envelope.
std::string docstring(const char* summary, const std::string& parameters) {
    return std::string(summary) + "\n\nParameters\n----------\n" + data_doc + parameters + returns_doc;
}

}  // namespace

void register_preprocessing(nb::module_& preprocessing) {
    static const std::string lp_doc = docstring("Butterworth low-pass filter.",
                                                "cutoff : float\n    Cutoff frequency in Hz.\n"
                                                "fs : float\n    Sampling rate in Hz.\n");
    preprocessing.def(
        "lp",
        [](input_2d<float> data, double cutoff, double fs) {
            // cutoff and fs pass through unchecked at this level, so any limit on them is up to
            // butter_lowpass.
            return to_numpy(butter_lowpass(rows_of(data), cutoff, fs));
        },
        "data"_a, "cutoff"_a, "fs"_a,
        nb::sig("def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        lp_doc.c_str());

    static const std::string bp_doc = docstring("Butterworth band-pass filter.",
                                                "cutoff_low : float\n    Lower cutoff frequency in Hz.\n"
                                                "cutoff_high : float\n    Upper cutoff frequency in Hz.\n"
                                                "fs : float\n    Sampling rate in Hz.\n");
    preprocessing.def(
        "bp",
        [](input_2d<float> data, double cutoff_low, double cutoff_high, double fs) {
            // Arguments go on in the Python order: low cutoff, high cutoff, then sampling rate.
            return to_numpy(butter_bandpass(rows_of(data), cutoff_low, cutoff_high, fs));
        },
        "data"_a, "cutoff_low"_a, "cutoff_high"_a, "fs"_a,
        nb::sig("def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, "
                "fs: float) -> numpy.typing.NDArray[numpy.float32]"),
        bp_doc.c_str());

    static const std::string normalize_doc =
        docstring("Normalize each signal with 'max', 'zscore' or 'minmax'.",
                  "mode : str\n    One of 'max' (divide each signal by its own largest absolute value), 'zscore' (zero "
                  "mean, unit variance) or 'minmax' (scale to [0, 1]).\n");
    // The mode string reaches normalize unchanged, so an unknown mode is for normalize to reject;
    // omitted, it is 'minmax'.
    preprocessing.def(
        "normalize",
        [](input_2d<float> data, const std::string& mode) { return to_numpy(normalize(rows_of(data), mode)); },
        "data"_a, "mode"_a = "minmax",
        nb::sig("def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> "
                "numpy.typing.NDArray[numpy.float32]"),
        normalize_doc.c_str());

    static const std::string savgol_doc = docstring("Savitzky-Golay smoothing filter.",
                                                    "window_length : int\n    Window length. An odd window is centred on its output; an even one "
                                                    "is read half a sample after it, as in SciPy.\n"
                                                    "polyorder : int\n    Polynomial order.\n");
    // Negative ints do not convert to std::uint64_t, so nanobind refuses such a call before the
    // lambda runs; the same holds for every unsigned parameter in this file.
    preprocessing.def(
        "savgol",
        [](input_2d<float> data, std::uint64_t window_length, std::uint64_t polyorder) {
            const signal_rows rows = rows_of(data);
            // savgol is the one binding here that rejects empty rows itself, before the filter
            // runs.
            require_nonempty_rows(rows);
            return to_numpy(savgol(rows, window_length, polyorder));
        },
        "data"_a, "window_length"_a = 5, "polyorder"_a = 2,
        nb::sig("def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = 2) "
                "-> numpy.typing.NDArray[numpy.float32]"),
        savgol_doc.c_str());

    static const std::string medfilt_doc =
        docstring("Median filter with an odd kernel size.", "kernel_size : int\n    Odd kernel size.\n");
    // kernel_size defaults to 3 and reaches medfilt unchanged, so any check that it is odd happens
    // there.
    preprocessing.def(
        "medfilt",
        [](input_2d<float> data, std::uint64_t kernel_size) {
            return to_numpy(medfilt(rows_of(data), kernel_size));
        },
        "data"_a, "kernel_size"_a = 3,
        nb::sig("def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        medfilt_doc.c_str());

    static const std::string gate_doc =
        docstring("Keep samples ``start..end`` of every signal, in a new array.",
                  "start : int\n    First sample to keep.\n"
                  "end : int\n    Last sample to keep (exclusive); 0 means the full scan length.\n");
    // As documented, start 100 with end 0 on data of shape (2, 1000) keeps samples 100..1000,
    // giving shape (2, 900).
    preprocessing.def(
        "gate",
        [](input_2d<float> data, std::uint64_t start, std::uint64_t end) {
            return to_numpy(gate(rows_of(data), start, end));
        },
        "data"_a, "start"_a = 0, "end"_a = 0,
        nb::sig("def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        gate_doc.c_str());

    static const std::string detrend_doc = docstring("Remove a linear trend from every signal.", "");
    preprocessing.def(
        "detrend", [](input_2d<float> data) { return to_numpy(detrend(rows_of(data))); }, "data"_a,
        nb::sig("def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        detrend_doc.c_str());

    static const std::string envelope_doc = docstring("Hilbert envelope of every signal.", "");
    // Like detrend, takes only data, so its docstring lists no other parameter.
    preprocessing.def(
        "envelope", [](input_2d<float> data) { return to_numpy(envelope(rows_of(data))); }, "data"_a,
        nb::sig("def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        envelope_doc.c_str());

    static const std::string moving_average_doc = docstring("Moving-average smoothing with the given window size.",
                                                            "window : int\n    Window size in samples, at least 1; it may exceed "
                                                            "the signal length.\n");
    // The window, 5 by default, reaches moving_average unchanged.
    preprocessing.def(
        "moving_average",
        [](input_2d<float> data, std::uint64_t window) { return to_numpy(moving_average(rows_of(data), window)); },
        "data"_a, "window"_a = 5,
        nb::sig("def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        moving_average_doc.c_str());
    // Adds the private _resample_poly to this same submodule, after the public filters.
    register_resample(preprocessing);
}

}  // namespace ondavex::bindings

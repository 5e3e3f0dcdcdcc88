// The private `_imaging` submodule: per-A-scan measures inside a sample
// window, the kernels behind the public C-scan modes. Signals come as the
// (A-scans, samples) int8 matrix of a scan; windows are sample indices.
#include <complex>
#include <cstdint>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "scan/ascan_measures.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Passes the array's data pointer with its row and sample counts: a (1000, 2048) array gives 1000
// rows of 2048 samples.
int8_rows rows_of(const input_2d<std::int8_t>& data) { return {data.data(), data.shape(0), data.shape(1)}; }

// begin and end pass through unchecked here; the window is [begin, end) as the docstrings give it.
sample_window window_of(std::uint64_t begin, std::uint64_t end) { return {begin, end}; }

// A kernel of one window and one number, one value per row.
template <class Value>
void def_per_row(nb::module_& imaging, const char* name,
                 buffer<Value> (*kernel)(const int8_rows&, sample_window, double), const char* parameter,
                 const char* doc) {
    // The kernel pointer is captured by value, and the fourth argument takes the name given per
    // kernel: level for polarity and first_crossing, frequency for spectral_component.
    imaging.def(
        name,
        [kernel](input_2d<std::int8_t> data, std::uint64_t begin, std::uint64_t end, double value) {
            return to_numpy(kernel(rows_of(data), window_of(begin, end), value));
        },
        "data"_a, "begin"_a, "end"_a, nb::arg(parameter), doc);
}

}  // namespace

void register_imaging(nb::module_ imaging) {
    imaging.def(
        "envelope_peak",
        [](input_2d<std::int8_t> data, std::uint64_t begin, std::uint64_t end) {
            // The two result buffers are moved into two NumPy arrays and returned as a Python
            // tuple through the pair caster.
            auto peaks = envelope_peak(rows_of(data), window_of(begin, end));
            return std::make_pair(to_numpy(std::move(peaks.peak)), to_numpy(std::move(peaks.position)));
        },
        "data"_a, "begin"_a, "end"_a,
        "Largest analytic-envelope value of samples [begin, end) of every row, and its position in samples "
        "from begin (parabolic refinement).");
    imaging.def(
        "extremes",
        [](input_2d<std::int8_t> data, std::uint64_t begin, std::uint64_t end) {
            auto values = extremes(rows_of(data), window_of(begin, end));
            return std::make_pair(to_numpy(std::move(values.min)), to_numpy(std::move(values.max)));
        },
        "data"_a, "begin"_a, "end"_a, "Smallest and largest sample of [begin, end) of every row.");
    // Value is deduced from the kernel's buffer type, so each kernel's own element type reaches
    // the NumPy array.
    def_per_row(imaging, "polarity", &polarity, "level",
                "Sign of the strongest sample of [begin, end) of every row; 0 below `level` counts.");
    def_per_row(imaging, "first_crossing", &first_crossing, "level",
                "Position of the first |x| >= level in [begin, end) of every row, in samples from begin (linear "
                "interpolation); NaN where none.");
    def_per_row(imaging, "spectral_component", &spectral_component, "frequency",
                "sum_j x[begin + j] exp(-2 pi i f j) of every row, f in cycles per sample.");
    imaging.def(
        "band_magnitude",
        [](input_2d<std::int8_t> data, std::uint64_t begin, std::uint64_t end, std::uint64_t first_bin,
           std::uint64_t last_bin) {
            // band_magnitude takes two bin indices instead of one double, so it does not fit
            // def_per_row and is registered directly.
            return to_numpy(band_magnitude(rows_of(data), window_of(begin, end), first_bin, last_bin));
        },
        "data"_a, "begin"_a, "end"_a, "first_bin"_a, "last_bin"_a,
        "Mean magnitude of the DFT bins first_bin..last_bin of samples [begin, end) of every row.");
}

}  // namespace ondavex::bindings

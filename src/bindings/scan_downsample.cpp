/*
 * Adds SAMScan's time-downsampling methods. _downsample changes the scan in place and _downsampled
 * returns a new scan; both turn the mode string into a sam_scan downsample mode and pass it on
 * with the factor.
 */
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/scan_methods.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Worked case for the rule below: scanlen 1000 with factor 3 keeps floor(1000 / 3) = 333 samples,
// covering samples 0 to 998, and drops the last one.
constexpr const char* downsample_doc =
    "Downsample every A-scan in time by an integer factor, in place.\n"
    "\n"
    "Each A-scan keeps floor(scanlen / factor) samples, one per non-overlapping segment of ``factor`` samples;\n"
    "samples beyond the last full segment are dropped.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : int\n"
    "    Downsampling factor, between 1 and scanlen.\n"
    "mode : str, optional\n"
    "    How each segment becomes one sample:\n"
    "\n"
    "    - 'decimate' - anti-aliasing IIR filter, then subsample\n"
    "    - 'mean'     - mean of each non-overlapping segment\n"
    "    - 'median'   - median of each non-overlapping segment\n"
    "    - 'sample'   - first sample of each segment\n"
    "\n"
    "The samplerate, scanlen and downsample_factor are updated; existing starts are divided by ``factor``.";

constexpr const char* downsampled_doc =
    "Return a downsampled copy of the scan; see ``_downsample`` for ``factor`` and ``mode``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : int\n"
    "    Downsampling factor, between 1 and scanlen.\n"
    "mode : str, optional\n"
    "    'decimate', 'mean', 'median' or 'sample'.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    A new, loaded scan; this scan is unchanged.";

}  // namespace

// Both methods default to mode "decimate" and take the factor as an unsigned 64-bit int, so a
// negative factor fails nanobind's conversion.
void add_scan_downsample_methods(scan_class& cls) {
    cls.def(
           "_downsample",
           [](sam_scan& scan, std::uint64_t factor, const std::string& mode) {
               // The mode is parsed before downsample() is called, so if parsing throws the scan
               // is left unchanged.
               scan.downsample(factor, sam_scan::parse_downsample_mode(mode));
           },
           "factor"_a, "mode"_a = "decimate", downsample_doc)
        .def(
            "_downsampled",
            [](sam_scan& scan, std::uint64_t factor, const std::string& mode) {
                // Same parsing, but the result is a new scan handed back to Python.
                return scan.downsampled(factor, sam_scan::parse_downsample_mode(mode));
            },
            "factor"_a, "mode"_a = "decimate", downsampled_doc);
}

}  // namespace ondavex::bindings

/*
 * Adds SAMScan's time-axis methods, time-range selection and threshold gating, each as a copying
 * method and an in-place one. They bind sam_scan member functions directly with named arguments.
 */
#include <cstdint>

#include "bindings/scan_methods.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

namespace {

// Worked case at 250 MHz (4 ns per sample): start 10 ns is sample 2.5, rounded to even 2; end 22
// ns is 5.5, rounded to 6; samples 2 to 5 are kept, 4 per A-scan.
constexpr const char* time_range_select_doc =
    "Return a copy truncated to the given time range in nanoseconds.\n"
    "\n"
    "Both times are rounded to the nearest sample (ties to even) and clamped to the signal; "
    "``tzero`` moves to the first kept sample.  The copy has no starts and an empty path.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start_time : float\n"
    "    First time to keep, in ns (inclusive).\n"
    "end_time : float\n"
    "    End of the range, in ns (exclusive).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The truncated copy.\n";

constexpr const char* time_range_select_ip_doc =
    "Truncate the signals in place to the given time range in nanoseconds.\n"
    "\n"
    "See ``_time_range_select``; the scan loses its starts and its path.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start_time : float\n"
    "    First time to keep, in ns (inclusive).\n"
    "end_time : float\n"
    "    End of the range, in ns (exclusive).\n";

// Worked case: threshold 0.5 gives a level of 63.5, so the first sample with absolute value 64 or
// more opens the window. With scanlen 100, length 20 and a crossing at sample 90, clamping moves
// the window to samples 80 to 99.
constexpr const char* zgate_copy_doc =
    "Apply threshold-based gating and return a copy.\n"
    "\n"
    "For each A-scan the first sample whose absolute value reaches ``threshold * 127`` is found and "
    "``length`` samples are extracted from there; the window is clamped so that it fits in the signal.  "
    "Existing start indices are accumulated, so ``starts`` always holds positions in the ungated "
    "acquisition.  A-scans without a crossing get the start -1 and are zero-filled.  The gated scan's "
    "scanlen is ``length``; when every A-scan starts at the same sample the shift moves into ``tzero`` "
    "and the starts are dropped.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "threshold : float\n"
    "    Fraction of full scale, between 0.0 and 1.0.\n"
    "length : int\n"
    "    Samples kept per A-scan, 1 <= length <= scanlen.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The gated copy.\n";

constexpr const char* zgate_ip_doc =
    "Apply threshold-based gating in place (see ``_zgate_copy``).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "threshold : float\n"
    "    Fraction of full scale, between 0.0 and 1.0.\n"
    "length : int\n"
    "    Samples kept per A-scan, 1 <= length <= scanlen.\n";

}  // namespace

// No wrappers are needed; the argument names here follow the parameter order of each member
// function, and nb::arg matches them by position.
void add_scan_temporal_methods(scan_class& cls) {
    cls.def("_time_range_select", &sam_scan::time_range_select, nb::arg("start_time"), nb::arg("end_time"),
            time_range_select_doc);
    cls.def("_time_range_select_ip", &sam_scan::time_range_select_ip, nb::arg("start_time"), nb::arg("end_time"),
            time_range_select_ip_doc);
    cls.def("_zgate_copy", &sam_scan::zgate_copy, nb::arg("threshold"), nb::arg("length"), zgate_copy_doc);
    cls.def("_zgate_ip", &sam_scan::zgate_ip, nb::arg("threshold"), nb::arg("length"), zgate_ip_doc);
}

}  // namespace ondavex::bindings

/*
 * Adds SAMScan's grid geometry methods: rotation, mirroring and rectangular selection, each as an
 * in-place method and a copying one. The sam_scan member functions are bound directly, so nanobind
 * converts arguments and results with no wrapper code here.
 */
#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>

#include "bindings/scan_methods.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

namespace {

// Example: a 4 x 6 grid rotated by 90 becomes 6 x 4, and a degrees value of 450 reduces modulo 360
// to 90.
constexpr const char* rotate_doc =
    "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.\n"
    "\n"
    "Only the spatial layout of the scans is rotated - the individual time-domain signals are untouched.  "
    "For a shape (nlines, cols) grid: 90/270 deg produce (cols, nlines), 180 deg keeps (nlines, cols).  "
    "Labels and starts follow the moved signals.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "degrees : int\n"
    "    Clockwise rotation, taken modulo 360; it must then be 0, 90, 180 or 270.\n";

constexpr const char* rotated_doc =
    "Return a copy of the scan with the spatial grid rotated clockwise by 90, 180 or 270 degrees.\n"
    "\n"
    "See ``_rotate``; this scan is left unchanged.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "degrees : int\n"
    "    Clockwise rotation, taken modulo 360; it must then be 0, 90, 180 or 270.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The rotated copy.\n";

constexpr const char* mirror_doc =
    "Mirror the spatial grid in place.\n"
    "\n"
    "With ``orientation='x'`` the columns are reversed (left/right), with ``'y'`` the lines are reversed "
    "(top/bottom).  Labels and starts follow the moved signals.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "orientation : str\n"
    "    'x' or 'y' (either case).\n";

constexpr const char* mirrored_doc =
    "Return a copy of the scan with the spatial grid mirrored.\n"
    "\n"
    "See ``_mirror``; this scan is left unchanged.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "orientation : str\n"
    "    'x' or 'y' (either case).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The mirrored copy.\n";

// Example: line_start 2, line_end 5, col_start 0, col_end 3 on a 10 x 10 grid gives a 3 x 3 scan
// of 9 A-scans.
constexpr const char* rectangle_select_doc =
    "Select a rectangular spatial region and return it as a new scan.\n"
    "\n"
    "``line_start``/``col_start`` are inclusive and ``line_end``/``col_end`` exclusive.  "
    "The result has shape (line_end-line_start, col_end-col_start).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "line_start, line_end : int\n"
    "    Line range, 0 <= line_start < line_end <= nlines.\n"
    "col_start, col_end : int\n"
    "    Column range, 0 <= col_start < col_end <= cols.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The selected region with its labels and starts; its path is empty.\n";

constexpr const char* rectangle_select_ip_doc =
    "Replace the scan in place by a rectangular spatial region of it.\n"
    "\n"
    "See ``_rectangle_select``; the scan's path becomes empty.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "line_start, line_end : int\n"
    "    Line range, 0 <= line_start < line_end <= nlines.\n"
    "col_start, col_end : int\n"
    "    Column range, 0 <= col_start < col_end <= cols.\n";

}  // namespace

// Each pair binds the in-place member and its copying counterpart under underscore-prefixed names.
// The nb::arg names are matched by position, so they must follow each member function's parameter
// order.
void add_scan_spatial_methods(scan_class& cls) {
    cls.def("_rotate", &sam_scan::rotate, nb::arg("degrees"), rotate_doc);
    cls.def("_rotated", &sam_scan::rotated, nb::arg("degrees"), rotated_doc);
    cls.def("_mirror", &sam_scan::mirror, nb::arg("orientation"), mirror_doc);
    cls.def("_mirrored", &sam_scan::mirrored, nb::arg("orientation"), mirrored_doc);
    cls.def("_rectangle_select", &sam_scan::rectangle_select, nb::arg("line_start"), nb::arg("line_end"),
            nb::arg("col_start"), nb::arg("col_end"), rectangle_select_doc);
    // Same four bounds in the same order as _rectangle_select, so keyword calls work the same way
    // for both.
    cls.def("_rectangle_select_ip", &sam_scan::rectangle_select_ip, nb::arg("line_start"), nb::arg("line_end"),
            nb::arg("col_start"), nb::arg("col_end"), rectangle_select_ip_doc);
}

}  // namespace ondavex::bindings

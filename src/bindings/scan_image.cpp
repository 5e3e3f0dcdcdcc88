/*
 * Adds SAMScan.image, which reduces each A-scan to one value and returns a (nlines, cols) numpy
 * array whose dtype depends on the mode.
 */
#include <string>
#include <utility>
#include <variant>

#include <nanobind/stl/string.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/scan_methods.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

namespace {

constexpr const char* image_doc =
    "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mode : str\n"
    "    The reduction applied to every A-scan:\n"
    "\n"
    "    'max'    - maximum sample value of each scan\n"
    "    'absmax' - maximum absolute sample value of each scan\n"
    "    'power'  - sum of squared samples (signal energy)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    A new (nlines, cols) array: int8 for 'max' and 'absmax' (magnitudes\n"
    "    saturate at 127), float32 for 'power'.\n";

}  // namespace

void add_scan_image_methods(scan_class& cls) {
    cls.def(
        "image",
        [](sam_scan& self, const std::string& mode) -> nb::object {
            // image() returns a std::variant of arrays. The generic lambda is instantiated for
            // each alternative and converts whichever one is held, so the declared return type is
            // a union of float32 and int8 arrays.
            return std::visit([](auto&& image) { return nb::cast(to_numpy(std::move(image))); }, self.image(mode));
        },
        nb::arg("mode"),
        nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                "numpy.typing.NDArray[numpy.int8]"),
        image_doc);
}

}  // namespace ondavex::bindings

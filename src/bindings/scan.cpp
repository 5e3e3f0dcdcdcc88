#include <nanobind/nanobind.h>

#include "bindings/register.hpp"
#include "bindings/scan_methods.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void register_scan(nb::module_& m) {
    (void)m;
    // The class and its container members come first; then, once the class
    // exists: add_scan_spatial_methods, add_scan_temporal_methods,
    // add_scan_image_methods, add_scan_downsample_methods,
    // add_scan_spectral_methods.
}

}  // namespace ondavex::bindings

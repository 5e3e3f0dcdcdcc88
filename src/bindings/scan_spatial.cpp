#include "bindings/scan_methods.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void add_scan_spatial_methods(scan_class& cls) { (void)cls; }

}  // namespace ondavex::bindings

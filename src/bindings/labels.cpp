#include <nanobind/nanobind.h>

#include "bindings/register.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void register_labels(nb::module_& m) { (void)m; }

}  // namespace ondavex::bindings

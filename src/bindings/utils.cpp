#include <nanobind/nanobind.h>

#include "bindings/register.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void register_utils(nb::module_& utils) { (void)utils; }

}  // namespace ondavex::bindings

#include <nanobind/nanobind.h>

#include "bindings/register.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void register_io(nb::module_& io) { (void)io; }

}  // namespace ondavex::bindings

#include <nanobind/nanobind.h>

#include "bindings/register.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void register_preprocessing(nb::module_& preprocessing) { (void)preprocessing; }

}  // namespace ondavex::bindings

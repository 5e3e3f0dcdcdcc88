// A file whose content cannot be read safely (a damaged structure that HDF5
// would trust). The readers report it as a runtime error prefixed with their
// operation and path, like the failures of the HDF5 library itself.
#pragma once

#include <stdexcept>

namespace ondavex {

struct file_damage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace ondavex

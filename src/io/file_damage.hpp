// A file whose content cannot be read safely (a damaged structure that HDF5
// would trust). The readers report it as a runtime error prefixed with their
// operation and path, like the failures of the HDF5 library itself.
#pragma once

#include <stdexcept>
#include <string>

#include <H5Cpp.h>

#include "core/hdf5_error.hpp"

namespace ondavex {

struct file_damage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs body, turning HDF5 failures and detected damage into runtime errors
// prefixed with `context` (the operation and path).
template <class Body>
auto with_read_errors(const std::string& context, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const H5::Exception&) {
        rethrow_hdf5_error(context);
    } catch (const file_damage& e) {
        throw std::runtime_error(context + ": " + e.what());
    }
}

}  // namespace ondavex

/*
 * Turns a caught HDF5 exception into std::runtime_error prefixed with context, and switches off
 * HDF5's own error printing.
 */
#include "core/hdf5_error.hpp"

#include <stdexcept>

#include <H5Cpp.h>

namespace ondavex {

void rethrow_hdf5_error(const std::string& context) {
    try {
        // Valid only inside a catch handler. Exceptions that are not from HDF5 propagate
        // unchanged.
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        throw std::runtime_error(context + ": " + detail);
    }
}

void silence_hdf5_errors() { H5::Exception::dontPrint(); }

}  // namespace ondavex

// A file whose content cannot be read safely (a damaged structure that HDF5
// would trust). The readers report it as a runtime error prefixed with their
// operation and path, like the failures of the HDF5 library itself.
#pragma once

#include <stdexcept>
#include <string>

#include <H5Cpp.h>

#include "core/errors.hpp"
#include "io/hdf5/error.hpp"
#include "io/hdf5/memory_guard.hpp"

namespace ondavex {

struct file_damage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs body, turning HDF5 failures and detected damage into runtime errors
// prefixed with `context` (the operation and path). Other problems with the
// file's content keep their kind and get the same prefix, so that the file
// is named; a size that overflows is a runtime error too, and a failed
// allocation stays a MemoryError that names the file.
template <class Body>
auto with_read_errors(const std::string& context, Body&& body) -> decltype(body()) {
    const auto prefixed = [&](const std::exception& e) { return context + ": " + e.what(); };
    try {
        return body();
    } catch (...) {
        clear_hdf5_error_stack();
        try {
            throw;
        } catch (const H5::Exception&) {
            rethrow_hdf5_error(context);
        } catch (const allocation_refused& e) {
            if (std::string(e.what()).rfind(context, 0) == 0) throw;
            throw allocation_refused(prefixed(e));
        } catch (const std::bad_alloc&) {
            throw allocation_refused(context + ": out of memory");
        } catch (const std::overflow_error& e) {
            // Sizes that overflow come from the file's declarations.
            throw std::runtime_error(prefixed(e));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(prefixed(e));
        } catch (const std::length_error& e) {
            throw std::length_error(prefixed(e));
        } catch (const std::out_of_range& e) {
            throw std::out_of_range(prefixed(e));
        } catch (const key_error& e) {
            throw key_error(prefixed(e));
        } catch (const type_error& e) {
            throw type_error(prefixed(e));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(prefixed(e));
        }
    }
}

}  // namespace ondavex

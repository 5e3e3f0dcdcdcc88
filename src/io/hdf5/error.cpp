#include "io/hdf5/error.hpp"

#include <stdexcept>

#include <H5Cpp.h>

namespace ondavex {

void clear_hdf5_error_stack() { H5Eclear2(H5E_DEFAULT); }

void rethrow_hdf5_error(const std::string& context) {
    clear_hdf5_error_stack();
    try {
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        throw std::runtime_error(context + ": " + detail);
    }
}

namespace {

// HDF5 keeps one error stack per thread, and its entries hold references to
// the library's error classes. A thread that ends with entries on its stack
// leaves those references behind, and HDF5 then cannot shut down at exit
// ("infinite loop closing library" on stderr). Every thread that made a file
// call clears its stack as it ends.
struct clear_error_stack_at_thread_exit {
    ~clear_error_stack_at_thread_exit() { clear_hdf5_error_stack(); }
};

}  // namespace

void silence_hdf5_errors() {
    thread_local clear_error_stack_at_thread_exit guard;
    (void)guard;
    H5::Exception::dontPrint();
}

}  // namespace ondavex

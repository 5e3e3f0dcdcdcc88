// HDF5 failures reach callers as std::runtime_error with the operation and
// path in front: "write_h5sam(/x.h5sam): <detail>".
#pragma once

#include <string>

namespace ondavex {

// Call inside a catch block for H5::Exception; rethrows the current
// exception as a runtime error prefixed with context.
[[noreturn]] void rethrow_hdf5_error(const std::string& context);

// Turns off HDF5's automatic error printing on the calling thread, and
// clears the thread's HDF5 error stack when the thread ends.
void silence_hdf5_errors();

// Empties HDF5's error stack once a failure has been turned into an
// exception. Its entries hold references to the library's error classes:
// left behind, HDF5 cannot shut down at exit ("infinite loop closing
// library" on stderr), and a worker thread may end only after the process
// has begun to exit.
void clear_hdf5_error_stack();

}  // namespace ondavex

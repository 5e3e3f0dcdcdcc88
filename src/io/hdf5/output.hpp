// An HDF5 file being written (to the temporary file of an atomic_file).
//
// HDF5 1.10 cannot close a file whose buffered content it fails to write
// (disk full, file size limit): the close fails, the C++ destructors print
// to stderr, and the library crashes at process exit while closing the file
// again. So written datasets buffer no chunks (every chunk goes to disk in
// its own write, where a failure is reported), and a file that is dropped
// without close() has its descriptor pointed at /dev/null first: the close
// then succeeds, writing nothing, and the temporary file is removed by its
// atomic_file.
#pragma once

#include <string>

#include <H5Cpp.h>

namespace ondavex {

class hdf5_output_file {
public:
    // Creates (truncates) the file at `path`.
    explicit hdf5_output_file(const std::string& path);
    ~hdf5_output_file();
    hdf5_output_file(const hdf5_output_file&) = delete;
    hdf5_output_file& operator=(const hdf5_output_file&) = delete;

    H5::H5File& file() { return file_; }

    // Flushes and closes; throws H5::Exception when that fails.
    void close();

private:
    H5::H5File file_;
};

}  // namespace ondavex

#include "io/hdf5/output.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ondavex {

namespace {

H5::FileAccPropList unbuffered_chunks() {
    H5::FileAccPropList access;
    access.setCache(0, 521, 0, 1.0);  // no chunk cache: each chunk is written when the data is
    return access;
}

// Points the file's descriptor at an anonymous in-memory file, so that what
// HDF5 still has to write on close (metadata: no chunks are buffered) goes
// nowhere and cannot fail. The real file is about to be removed anyway.
void discard_pending_writes(const H5::H5File& file) {
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) < 0 || !handle) return;
    const int fd = *static_cast<int*>(handle);
    const int scratch = ::memfd_create("ondavex-discarded", MFD_CLOEXEC);
    if (scratch < 0) return;
    ::dup3(scratch, fd, O_CLOEXEC);
    ::close(scratch);
}

}  // namespace

hdf5_output_file::hdf5_output_file(const std::string& path)
    : file_(path, H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT, unbuffered_chunks()) {}

void hdf5_output_file::close() {
    // A failed close leaves HDF5 in a state it cannot recover from; a failed
    // flush does not, and leaves the close little to write.
    file_.flush(H5F_SCOPE_LOCAL);
    file_.close();
}

hdf5_output_file::~hdf5_output_file() {
    if (H5Iis_valid(file_.getId()) <= 0) return;
    discard_pending_writes(file_);
    try {
        file_.close();
    } catch (const H5::Exception&) {
    }
}

}  // namespace ondavex

// The raw bytes of an open HDF5 file, for the checks HDF5 1.10 does not make
// before it trusts a structure of the file (heap collections, object
// headers). Addresses are HDF5 addresses: relative to the end of the
// userblock.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <H5Cpp.h>

namespace ondavex {

// Little-endian unsigned integer of n bytes; values beyond 64 bits give
// UINT64_MAX (always out of range for the callers).
std::uint64_t decode_le(const unsigned char* p, std::size_t n);

class hdf5_file_bytes {
public:
    // The file that holds `object` (any open HDF5 object of it).
    explicit hdf5_file_bytes(hid_t object);
    // The file at `path`, not yet opened by HDF5, with the layout its
    // superblock gives.
    hdf5_file_bytes(const std::string& path, std::uint64_t base, std::size_t address_bytes,
                    std::size_t length_bytes);

    const std::string& path() const { return path_; }
    std::size_t address_bytes() const { return address_bytes_; }
    std::size_t length_bytes() const { return length_bytes_; }

    // Whether `length` bytes at `address` (at least one) are all in the file.
    bool contains(std::uint64_t address, std::uint64_t length) const;

    // `length` bytes at `address`; false when they are not all in the file.
    bool read(std::uint64_t address, std::uint64_t length, std::vector<unsigned char>& out);

private:
    std::string path_;
    std::uint64_t base_ = 0;
    std::size_t address_bytes_ = 8;
    std::size_t length_bytes_ = 8;
    std::ifstream file_;
    std::uint64_t file_size_ = 0;
};

}  // namespace ondavex

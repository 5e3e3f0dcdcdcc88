/*
 * Reads raw bytes of an HDF5 file through a plain binary stream, shifting each HDF5 address by the
 * userblock size. The file's path, userblock and address and length widths come either from HDF5's
 * own handle or straight from the caller. Both constructors open the file and record its size.
 * contains and read test every range against that size so that no subtraction wraps. decode_le
 * turns the little-endian fields read this way into integers.
 */
#include "io/hdf5/file_bytes.hpp"

#include <stdexcept>

#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/memory_guard.hpp"

namespace ondavex {

std::uint64_t decode_le(const unsigned char* p, std::size_t n) {
    std::uint64_t value = 0;
    // The loop walks from the most significant byte down, so p={0x34,0x12} with n=2 gives 0x1234.
    // Bytes past the eighth only need to be zero.
    for (std::size_t i = n; i-- > 0;) {
        if (i >= 8) {
            if (p[i] != 0) return UINT64_MAX;
            continue;
        }
        value = (value << 8) | p[i];
    }
    return value;
}

hdf5_file_bytes::hdf5_file_bytes(hid_t object) {
    const hid_t file = H5Iget_file_id(object);
    if (file < 0) throw file_damage("cannot identify the file of an HDF5 object");
    const hid_t properties = H5Fget_create_plist(file);
    hsize_t userblock = 0;
    // The property list is closed whichever query fails, and the file id is closed before any
    // throw.
    const bool ok = properties >= 0 && H5Pget_userblock(properties, &userblock) >= 0 &&
                    H5Pget_sizes(properties, &address_bytes_, &length_bytes_) >= 0;
    if (properties >= 0) H5Pclose(properties);
    const ssize_t name_length = H5Fget_name(file, nullptr, 0);
    if (ok && name_length > 0) {
        // Asking with a null buffer yields the name's length. The extra byte holds the terminator
        // HDF5 writes, and it is trimmed afterwards.
        path_.resize(static_cast<std::size_t>(name_length) + 1);
        H5Fget_name(file, path_.data(), path_.size());
        path_.resize(static_cast<std::size_t>(name_length));
    }
    H5Fclose(file);
    if (!ok || name_length <= 0) throw file_damage("cannot read the layout of an HDF5 file");
    base_ = userblock;
    file_.open(path_, std::ios::binary);
    if (!file_) throw file_damage("cannot open " + path_);
    file_.seekg(0, std::ios::end);
    file_size_ = static_cast<std::uint64_t>(file_.tellg());
}

hdf5_file_bytes::hdf5_file_bytes(const std::string& path, std::uint64_t base, std::size_t address_bytes,
                                 std::size_t length_bytes)
    : path_(path), base_(base), address_bytes_(address_bytes), length_bytes_(length_bytes) {
    file_.open(path_, std::ios::binary);
    if (!file_) throw file_damage("cannot open " + path_);
    file_.seekg(0, std::ios::end);
    file_size_ = static_cast<std::uint64_t>(file_.tellg());
}

bool hdf5_file_bytes::contains(std::uint64_t address, std::uint64_t length) const {
    // The bounds checks are ordered so that none of them underflows. With a size of 100 and a base
    // of 10, address 80 and length 10 passes, but length 11 fails.
    return length > 0 && address <= file_size_ && base_ <= file_size_ - address &&
           length <= file_size_ - base_ - address;
}

bool hdf5_file_bytes::read(std::uint64_t address, std::uint64_t length, std::vector<unsigned char>& out) {
    if (address > file_size_ || base_ > file_size_ - address || length > file_size_ - base_ - address) return false;
    require_allocatable(length, 1, path_);
    out.resize(static_cast<std::size_t>(length));
    // This clears the eof or fail state left by the end seek or by an earlier read, so that the
    // seek can succeed.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(base_ + address));
    file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return static_cast<bool>(file_);
}

}  // namespace ondavex

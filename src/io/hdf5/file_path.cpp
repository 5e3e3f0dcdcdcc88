/*
 * Rejects paths the C library would cut short at a null byte.
 */
#include "io/hdf5/file_path.hpp"

#include <stdexcept>

namespace ondavex {

void require_valid_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

}  // namespace ondavex

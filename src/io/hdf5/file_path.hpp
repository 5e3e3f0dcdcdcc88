// Paths handed to the file system. The C library ends a path at its first
// null byte, so "victim\0.h5sam" would name "victim": every entry point that
// takes a path calls require_valid_path before it touches the file system.
#pragma once

#include <string>

namespace ondavex {

// std::invalid_argument "embedded null byte" (Python's own text for it).
void require_valid_path(const std::string& path);

}  // namespace ondavex

// Byte-wise text helpers shared by names, modes and file extensions.
#pragma once

#include <cctype>
#include <string>

namespace ondavex {

// Lower case by byte, with the C library's tolower (ASCII letters in the C
// locale); other bytes, UTF-8 ones included, stay as they are.
inline std::string lower_bytes(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace ondavex

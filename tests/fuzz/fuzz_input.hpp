// What every file-reader harness does with an input: write it to a file in
// memory-backed /dev/shm, and treat any error our readers throw as a clean
// refusal. Not a harness itself (scripts/fuzz.sh builds tests/fuzz/fuzz_*.cpp).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace fuzz_input {

inline std::string path_with_extension(const char* extension) {
    return "/dev/shm/ondavex-fuzz-" + std::to_string(::getpid()) + extension;
}

inline bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

template <class Call>
void expect_clean_failure(Call call) {
    try {
        call();
    } catch (const std::exception&) {
        // Refusing a damaged file or inconsistent items is the expected outcome.
    }
}

// Writes the input to a file with the given extension, calls read(path)
// and removes the file again.
template <class Read>
void with_input_file(const std::uint8_t* data, std::size_t size, const char* extension, Read read) {
    const std::string path = path_with_extension(extension);
    if (!write_file(path, data, size)) std::abort();  // /dev/shm full: not the input's fault
    read(path);
    std::remove(path.c_str());
}

}  // namespace fuzz_input

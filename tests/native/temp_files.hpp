// Temporary files of the native tests: a fresh folder per file, so that
// leftovers can be counted and everything is removed afterwards.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

namespace native_tests {

inline std::string temp_path(const std::string& name) {
    char folder[] = "/tmp/ondavex_native_XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    return std::string(folder) + "/" + name;
}

inline int entries_in_folder_of(const std::string& path) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    DIR* dir = opendir(folder.c_str());
    int n = 0;
    while (const dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++n;
    closedir(dir);
    return n;
}

inline void remove_with_folder(const std::string& path) {
    std::remove(path.c_str());
    rmdir(path.substr(0, path.find_last_of('/')).c_str());
}

}  // namespace native_tests

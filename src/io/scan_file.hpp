// A SAMScan and its .h5sam file: the scan model knows no file, so opening,
// reloading and saving a scan live here, over the format's reader and
// writer. An "mmap" scan keeps its file open and reads the signals on its
// first load (sam_scan::deferred).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/sam_scan.hpp"

namespace ondavex {

// SAMScan(path, mmap) and SAMScan.from_file: the path's extension must be
// ".h5sam" exactly (std::invalid_argument "File format not supported").
sam_scan read_scan(const std::string& path, bool mmap);

// _load_file: the scan becomes an eager load of path; unchanged on failure.
void reload_scan(sam_scan& scan, const std::string& path);

// to_h5sam: loads the scan, then writes it (the extension must be ".h5sam").
void write_scan(sam_scan& scan, const std::string& path);

// What to_h5sam writes, taken from a loaded scan: the signals' storage is
// shared (the scan's operations replace their buffer, never change it, so
// it outlives whatever the scan becomes meanwhile), the rest is copied.
// A host may write it while other threads use the scan.
struct scan_to_write {
    std::shared_ptr<void> keep;
    const std::int8_t* data = nullptr;
    std::uint64_t rows = 0, cols = 0;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

// write_scan in two steps: checks the path, loads the scan and takes what
// the file needs; then writes it.
scan_to_write prepare_scan_write(sam_scan& scan, const std::string& path);
void write_prepared_scan(const scan_to_write& scan, const std::string& path);

}  // namespace ondavex

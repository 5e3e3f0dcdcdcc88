// A SAMScan and its .h5sam file: the scan model knows no file, so opening,
// reloading and saving a scan live here, over the format's reader and
// writer. An "mmap" scan keeps its file open and reads the signals on its
// first load (sam_scan::deferred).
#pragma once

#include <string>

#include "scan/sam_scan.hpp"

namespace ondavex {

// SAMScan(path, mmap) and SAMScan.from_file: the path's extension must be
// ".h5sam" exactly (std::invalid_argument "File format not supported").
sam_scan read_scan(const std::string& path, bool mmap);

// _load_file: the scan becomes an eager load of path; unchanged on failure.
void reload_scan(sam_scan& scan, const std::string& path);

// to_h5sam: loads the scan, then writes it (the extension must be ".h5sam").
void write_scan(sam_scan& scan, const std::string& path);

}  // namespace ondavex

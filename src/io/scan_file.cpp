/*
 * Opens, reloads and saves sam_scan objects as .h5sam files, checking the path and its exact
 * extension first. An eager open reads everything through sam_scan::from_data, which checks the
 * header against the signals. An mmap open moves the lazily read parts straight into the scan and
 * keeps the deferred handle. Writing splits into taking a snapshot of a loaded scan and writing
 * that snapshot.
 */
#include "io/scan_file.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "io/h5sam.hpp"
#include "io/hdf5/file_path.hpp"

namespace ondavex {

sam_scan read_scan(const std::string& path, bool mmap) {
    require_valid_path(path);
    if (path_extension(path) != h5sam_extension) throw std::invalid_argument("File format not supported: " + path);
    if (!mmap) {
        h5sam_contents contents = read_h5sam(path);
        sam_scan scan = sam_scan::from_data(std::move(contents.data), std::move(contents.header),
                                            std::move(contents.starts), std::move(contents.labels));
        scan.path = path;
        return scan;
    }
    // No from_data here, so the header is compared with the deferred signals only when a later
    // call asks for it.
    h5sam_lazy_contents contents = read_h5sam_lazy(path);
    sam_scan scan;
    scan.header = std::move(contents.header);
    scan.samlabels = std::move(contents.labels);
    scan.starts = std::move(contents.starts);
    scan.path = path;
    scan.deferred = std::move(contents.deferred);
    return scan;
}

void reload_scan(sam_scan& scan, const std::string& path) { scan = read_scan(path, false); }

scan_to_write prepare_scan_write(sam_scan& scan, const std::string& path) {
    require_valid_path(path);
    if (path_extension(path) != h5sam_extension) throw std::invalid_argument("Output path must end with .h5sam");
    // Loading comes first: the check that follows compares the header with data, which stays empty
    // while the scan is deferred.
    scan.load();
    // A header changed after construction would make a file no scan can open.
    scan.require_header_matches_data();
    return scan_to_write{scan.data.owner(), scan.data.data(), scan.data.rows, scan.data.cols,
                         scan.header,       scan.samlabels,   scan.starts};
}

void write_prepared_scan(const scan_to_write& scan, const std::string& path) {
    write_h5sam(path, scan.data, scan.rows, scan.cols, scan.header, scan.labels, scan.starts);
}

void write_scan(sam_scan& scan, const std::string& path) { write_prepared_scan(prepare_scan_write(scan, path), path); }

}  // namespace ondavex

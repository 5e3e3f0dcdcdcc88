// sam_scan: one SAM acquisition (Python: SAMScan): an (n_signals, scanlen)
// int8 signal matrix with its header, labels, optional per-A-scan start
// indices and source path. In "mmap" mode the signals stay in the file
// (`deferred`) until an operation needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/arrays.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"

namespace ondavex {

struct deferred_data;  // the open file of a deferred scan (io/h5sam.hpp)

struct sam_scan {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels samlabels;
    std::optional<std::vector<std::int32_t>> starts;
    std::string path;
    std::unique_ptr<deferred_data> deferred;

    sam_scan();
    ~sam_scan();
    sam_scan(sam_scan&&) noexcept;
    sam_scan& operator=(sam_scan&&) noexcept;
    // Copies are loaded deep copies; the source must be loaded first.
    sam_scan(const sam_scan& other);
    sam_scan& operator=(const sam_scan& other);

    static sam_scan from_file(const std::string& path, bool mmap);
    static sam_scan from_data(array2d<std::int8_t> data, sam_header header,
                              std::optional<std::vector<std::int32_t>> starts,
                              std::optional<sam_labels> samlabels);

    void load();
    bool loaded() const { return deferred == nullptr; }
    std::uint64_t num_signals() const;  // without loading

    // Every operation that relies on the geometry calls this after loading:
    // data must be (nlines * scanspline, scanlen) and starts, when present,
    // one per row; otherwise std::invalid_argument, before touching memory.
    void require_consistent_geometry() const;

    // ---- Spatial operations (scan/spatial.cpp) ----
    // Clockwise quarter turns of the grid; degrees is taken modulo 360.
    void rotate(std::int32_t degrees);
    sam_scan rotated(std::int32_t degrees);
    // orientation "x" reverses the columns, "y" the lines (any case).
    void mirror(const std::string& orientation);
    sam_scan mirrored(const std::string& orientation);
    // Lines [line_start, line_end) x columns [col_start, col_end) as a new
    // scan with an empty path.
    sam_scan rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                              std::int64_t col_end);
    void rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                             std::int64_t col_end);

    // ---- Temporal operations (scan/temporal.cpp) ----
    // The samples within [start_time, end_time) ns as a new scan without
    // starts and with an empty path; tzero moves to the first kept sample.
    sam_scan time_range_select(double start_time, double end_time);
    void time_range_select_ip(double start_time, double end_time);
    // Aligns every A-scan at its first sample of magnitude >= threshold * 127
    // and keeps `length` samples from there; the start indices accumulate in
    // `starts` (-1: no crossing, zero row).
    sam_scan zgate_copy(double threshold, std::int64_t length);
    void zgate_ip(double threshold, std::int64_t length);

    // ---- C-scan images (scan/image.cpp) ----
    // One value per A-scan on the (nlines, cols) grid: int8 for "max" and
    // "absmax", float32 for "power".
    using image_result = std::variant<array2d<std::int8_t>, array2d<float>>;
    image_result image(const std::string& mode);

    // ---- Downsampling (scan/downsample.cpp) ----


    // ---- Spectral analysis (scan/spectral.cpp) ----

};

}  // namespace ondavex

// sam_scan: one SAM acquisition (Python: SAMScan): an (n_signals, scanlen)
// int8 signal matrix with its header, labels, optional per-A-scan start
// indices and source path. In "mmap" mode the signals stay in the file
// (`deferred`) until an operation needs them. The scan knows no file format:
// io/scan_file.hpp opens and saves scans.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/arrays.hpp"
#include "core/buffer.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "dsp/spectral.hpp"

namespace ondavex {

// Signals still in their file; the file layer provides them (io/h5sam.hpp).
struct deferred_signals {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    virtual ~deferred_signals() = default;
    // The whole matrix; the source stays usable afterwards.
    virtual array2d<std::int8_t> read() const = 0;
};

// Start indices are sample positions (0 or more) or -1, an A-scan without a
// gate crossing; anything below -1 has no meaning, so the setters refuse
// it (std::invalid_argument), as gating does for starts read from a file.
void require_valid_starts(const std::optional<std::vector<std::int32_t>>& starts);

// Output row k is row src_rows[k] of data, columns [first_col, first_col +
// cols) of it; every row index must be below data.rows and the columns
// inside data.cols (callers check).
array2d<std::int8_t> gather_rows(const array2d<std::int8_t>& data, const std::vector<std::uint64_t>& src_rows,
                                 std::uint64_t first_col, std::uint64_t cols);

struct sam_scan {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels samlabels;
    std::optional<std::vector<std::int32_t>> starts;
    std::string path;
    std::unique_ptr<deferred_signals> deferred;

    sam_scan();
    ~sam_scan();
    sam_scan(sam_scan&&) noexcept;
    sam_scan& operator=(sam_scan&&) noexcept;
    // Copies are loaded deep copies; the signals of a deferred source are
    // read from its file (the source itself stays deferred).
    sam_scan(const sam_scan& other);
    sam_scan& operator=(const sam_scan& other);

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
    // The header's grid must describe the loaded matrix (std::invalid_argument).
    void require_header_matches_data() const;
    // Labels, which the samlabels setter takes unchecked, must have one
    // value per row; std::invalid_argument otherwise.
    void require_consistent_labels() const;

    // ---- Container (scan/sam_scan.cpp) ----

    // Copy of the loaded scan (loads first).
    sam_scan copy();
    // _assign: becomes a loaded copy of other (other is loaded first).
    void assign(sam_scan& other);

    // Row of signal `index`; negative counts from the end. Checked against
    // the number of signals before loading (std::out_of_range).
    std::uint64_t signal_index(std::int64_t index) const;
    // The same for an index that never counts from the end.
    std::uint64_t checked_row(std::uint64_t index) const;
    // Row of grid position (line, col), no negative wrap; loads and checks
    // the geometry.
    std::uint64_t grid_index(std::int64_t line, std::int64_t col);
    // Copy of `count` rows start, start + step, ... (slice with a step).
    array2d<std::int8_t> select_rows(std::int64_t start, std::int64_t step, std::uint64_t count);

    std::vector<double> timescale() const;
    // Time axis of signal `index`, shifted by its start when it has one.
    std::vector<double> time(std::optional<std::uint64_t> index) const;
    array2d<float> normalized_data();
    void set_labels(buffer<std::int8_t> values, std::vector<std::string> names);
    std::uint64_t header_hash() const { return header.hash(); }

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

    enum class downsample_mode { decimate = 0, mean = 1, median = 2, sample = 3 };
    // "decimate", "mean", "median" or "sample"; std::invalid_argument otherwise.
    static downsample_mode parse_downsample_mode(const std::string& mode);
    // _downsample: every A-scan shortened to floor(scanlen / factor) samples,
    // one per segment of `factor` samples; header and starts follow. Loads
    // first; on failure data, header and starts are unchanged.
    void downsample(std::uint64_t factor, downsample_mode mode);
    // _downsampled: the same on a copy.
    sam_scan downsampled(std::uint64_t factor, downsample_mode mode);

    // ---- Spectral analysis (scan/spectral.cpp) ----
    // Python _compute_stft, psd, power_spectrogram: load, check the
    // geometry, then run the kernels of dsp/spectral.hpp on every A-scan.
    stft_result compute_stft(std::uint64_t nperseg, std::uint64_t noverlap);
    psd_result psd(std::uint64_t nperseg, std::uint64_t noverlap);
    spectrogram_result power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap);

};

}  // namespace ondavex

/*
 * Pools scans into one padded float matrix and checks that the per-cube geometry agrees with the
 * arrays. The constructor checks every header before loading any scan, sizes X once from the
 * summed rows and the widest row, settles supervision and labels, then converts each scan into its
 * own block of rows while recording that cube's shape, resolution and scan length. cube_ranges
 * derives the row blocks from cube_shapes alone, and cube_rows and require_cube_rows build on it.
 */
#include "dataset/sam_dataset.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dataset/cube_labels.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

namespace {

constexpr const char* no_scans = "SAMDataset must be initialized with at least one SAMHandler.";
constexpr const char* no_labels = "This dataset is unsupervised. Labels are not available.";
constexpr const char* negative_shape = "Inconsistent dataset: cube_shapes holds a negative dimension.";
constexpr const char* too_wide = "SAMDataset: nlines, scanspline and scanlen must fit in int32.";
constexpr const char* too_many_rows = "Inconsistent dataset: cube_shapes describe more rows than 64 bits count.";

// Running total of rows across scans; a sum past 64 bits throws std::overflow_error instead of
// wrapping.
std::uint64_t checked_rows(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error("array2d: rows*cols overflows size_t");
    return sum;
}

// Row r of the scan as float32, then the padding up to the row's end.
void convert_rows(const array2d<std::int8_t>& data, float pad_value, array2d<float>& X, std::uint64_t first_row) {
    for (std::uint64_t r = 0; r < data.rows; ++r) {
        const std::int8_t* src = data.row(r);
        float* dst = X.row(first_row + r);
        for (std::uint64_t j = 0; j < data.cols; ++j) dst[j] = static_cast<float>(src[j]);
        // Every row of X is as wide as the widest scan, so a narrower scan's tail is filled; for
        // the widest scan this range is empty.
        std::fill(dst + data.cols, dst + X.cols, pad_value);
    }
}

}  // namespace

sam_dataset::sam_dataset(const std::vector<sam_scan*>& scans, float pad, std::optional<bool> unsup) {
    if (scans.empty()) throw std::invalid_argument(no_scans);
    // A header changed after the data was read must not steer the copy.
    for (const sam_scan* scan : scans) {
        scan->require_consistent_geometry();
        const sam_header& h = scan->header;
        // These limits match the int32 fields of cube_shapes and scanlens, so the casts further
        // down cannot truncate.
        if (h.nlines > INT32_MAX || h.scanspline > INT32_MAX || h.scanlen > INT32_MAX)
            throw std::overflow_error(too_wide);
    }
    // Loading starts only after every scan passed the checks, so a bad header in any scan means
    // this call loads nothing.
    for (sam_scan* scan : scans) scan->load();

    std::uint64_t rows = 0, width = 0;
    for (const sam_scan* scan : scans) {
        rows = checked_rows(rows, scan->data.rows);
        width = std::max(width, scan->data.cols);
    }
    // rows*width is checked here, before X is allocated; scans of 100 and 50 rows with widths 300
    // and 400 give a 150 x 400 matrix.
    array2d<float>::checked_size(rows, width);

    std::vector<sam_labels> cube_labels;
    cube_labels.reserve(scans.size());
    for (const sam_scan* scan : scans) cube_labels.push_back(scan->samlabels);
    const bool drop_labels = decide_unsupervised(cube_labels, unsup);
    // Label checks run only for a supervised dataset; an unsupervised one leaves labels empty,
    // which require_labels then reports.
    if (!drop_labels) {
        require_labeled_cubes(cube_labels);
        for (const sam_scan* scan : scans) scan->require_consistent_labels();
        labels = merge_cube_labels(cube_labels);
    }
    unsupervised = drop_labels;
    pad_value = pad;

    // Uninitialized storage is fine because the scans' row counts sum to rows, so the loop below
    // writes every row.
    X = array2d<float>::uninitialized(rows, width);
    std::uint64_t row = 0;
    for (const sam_scan* scan : scans) {
        const sam_header& h = scan->header;
        convert_rows(scan->data, pad, X, row);
        row += scan->data.rows;
        cube_shapes.emplace_back(static_cast<std::int32_t>(h.nlines), static_cast<std::int32_t>(h.scanspline));
        cube_resolutions.push_back(h.resolution);
        scanlens.push_back(static_cast<std::int32_t>(h.scanlen));
    }
    // train_indices starts as every row from 0 to rows-1 in order; test_indices stays empty.
    train_indices.resize(rows);
    for (std::uint64_t i = 0; i < rows; ++i) train_indices[i] = static_cast<std::int64_t>(i);
}

std::vector<row_range> sam_dataset::cube_ranges() const {
    std::vector<row_range> out;
    out.reserve(cube_shapes.size());
    std::uint64_t start = 0;
    for (const auto& [nlines, cols] : cube_shapes) {
        // Refused before the cast below, which would turn a negative dimension into a huge
        // unsigned count.
        if (nlines < 0 || cols < 0) throw std::invalid_argument(negative_shape);
        // Two int32 values multiply within 64 bits, so only the running sum can overflow; shapes
        // (2,3) and (4,5) give ranges [0,6) and [6,26).
        const std::uint64_t n = static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);
        std::uint64_t end = 0;
        if (__builtin_add_overflow(start, n, &end)) throw std::invalid_argument(too_many_rows);
        out.push_back({start, end});
        start = end;
    }
    return out;
}

std::uint64_t sam_dataset::cube_rows() const {
    const std::vector<row_range> ranges = cube_ranges();
    // With no cubes the described row count is 0.
    return ranges.empty() ? 0 : ranges.back().end;
}

void sam_dataset::require_cube_rows(std::uint64_t rows, const char* what) const {
    const std::uint64_t described = cube_rows();
    // For example, cube_shapes summing to 26 rows against an X of 25 rows throws, naming both
    // counts and the array.
    if (described != rows)
        throw std::invalid_argument("Inconsistent dataset: cube_shapes describe " + std::to_string(described) +
                                    " rows but " + what + " has " + std::to_string(rows) + ".");
}

const sam_labels& sam_dataset::require_labels() const {
    if (!labels) throw std::runtime_error(no_labels);
    return *labels;
}

sam_labels& sam_dataset::require_labels() {
    if (!labels) throw std::runtime_error(no_labels);
    return *labels;
}

}  // namespace ondavex

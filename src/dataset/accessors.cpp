// Tracing rows of a dataset back to their cube: cube row ranges, cubes cut
// back out of the pooled matrices, the spatial table and per-cube counts.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dataset/sam_dataset.hpp"

namespace ondavex {

namespace {

constexpr const char* no_Z = "Z has not been built yet.";
constexpr const char* no_V = "V has not been set.";
constexpr const char* fewer_resolutions = "Inconsistent dataset: fewer cube_resolutions than cube_shapes.";

// Rows of one cube of `m` as an (nlines, cols, m.cols) block: one copy.
array3d<float> cube_block(const sam_dataset& ds, const array2d<float>& m, const char* what, std::int64_t idx) {
    const row_range range = ds.cube_range(idx);
    ds.require_cube_rows(m.rows, what);
    const auto& [nlines, cols] = ds.cube_shapes[static_cast<std::size_t>(idx)];
    auto out = array3d<float>::uninitialized(static_cast<std::uint64_t>(nlines), static_cast<std::uint64_t>(cols), m.cols);
    if (out.size() > 0) std::memcpy(out.data(), m.row(range.start), out.size() * sizeof(float));
    return out;
}

}  // namespace

row_range sam_dataset::cube_range(std::int64_t idx) const {
    if (idx < 0 || static_cast<std::uint64_t>(idx) >= cube_shapes.size()) throw std::out_of_range("cube index out of range");
    return cube_ranges()[static_cast<std::size_t>(idx)];
}

array3d<float> sam_dataset::get_cube_X(std::int64_t idx) const { return cube_block(*this, X, "X", idx); }

array3d<float> sam_dataset::get_cube_Z(std::int64_t idx) const {
    if (!Z) throw std::runtime_error(no_Z);
    return cube_block(*this, *Z, "Z", idx);
}

array3d<float> sam_dataset::get_cube_V(std::int64_t idx) const {
    if (!V) throw std::runtime_error(no_V);
    return cube_block(*this, *V, "V", idx);
}

array2d<std::int8_t> sam_dataset::get_cube_labels(std::int64_t idx) const {
    const sam_labels& set = require_labels();
    const row_range range = cube_range(idx);
    require_cube_rows(set.size(), "labels");
    const auto& [nlines, cols] = cube_shapes[static_cast<std::size_t>(idx)];
    auto out = array2d<std::int8_t>::uninitialized(static_cast<std::uint64_t>(nlines), static_cast<std::uint64_t>(cols));
    std::copy(set.labels.begin() + range.start, set.labels.begin() + range.end, out.data());
    return out;
}

spatial_columns sam_dataset::spatial_entries() const {
    require_cube_rows(X.rows, "X");
    if (cube_resolutions.size() < cube_shapes.size()) throw std::invalid_argument(fewer_resolutions);
    spatial_columns out;
    out.idx.resize(X.rows);
    out.x.resize(X.rows);
    out.y.resize(X.rows);
    const std::vector<row_range> ranges = cube_ranges();
    std::vector<float> line_x;
    for (std::size_t c = 0; c < ranges.size(); ++c) {
        const auto nlines = static_cast<std::uint64_t>(cube_shapes[c].first);
        const auto cols = static_cast<std::uint64_t>(cube_shapes[c].second);
        const double mm_per_pixel = cube_resolutions[c] * 0.001;
        // A cube without rows is skipped, however many lines or columns a
        // file declares for it; otherwise both are bounded by X's rows.
        if (ranges[c].start == ranges[c].end) continue;
        // x depends on the column only: one line's worth, reused per line.
        line_x.resize(cols);
        for (std::uint64_t j = 0; j < cols; ++j) line_x[j] = static_cast<float>(static_cast<double>(j) * mm_per_pixel);
        std::fill(out.idx.begin() + ranges[c].start, out.idx.begin() + ranges[c].end, static_cast<std::int32_t>(c));
        std::uint64_t row = ranges[c].start;
        for (std::uint64_t i = 0; i < nlines; ++i, row += cols) {
            std::copy(line_x.begin(), line_x.end(), out.x.begin() + row);
            std::fill(out.y.begin() + row, out.y.begin() + row + cols,
                      static_cast<float>(static_cast<double>(i) * mm_per_pixel));
        }
    }
    return out;
}

std::vector<std::int32_t> sam_dataset::handler_ids() const {
    require_cube_rows(X.rows, "X");
    std::vector<std::int32_t> out(X.rows);
    const std::vector<row_range> ranges = cube_ranges();
    for (std::size_t c = 0; c < ranges.size(); ++c)
        std::fill(out.begin() + ranges[c].start, out.begin() + ranges[c].end, static_cast<std::int32_t>(c));
    return out;
}

std::map<std::int64_t, std::int64_t> sam_dataset::cube_counts() const {
    // 64-bit products: a cube may hold more than 2^31 A-scans.
    std::map<std::int64_t, std::int64_t> out;
    for (std::size_t c = 0; c < cube_shapes.size(); ++c)
        out[static_cast<std::int64_t>(c)] =
            std::int64_t{cube_shapes[c].first} * std::int64_t{cube_shapes[c].second};
    return out;
}

}  // namespace ondavex

// Spatial operations: rotation, mirroring and rectangular selection of the
// scan grid. Whole A-scans move; their samples are copied row by row.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

namespace {

// Rotation, mirroring and rectangular selection rebuild the grid by listing, for each output
// A-scan, the input row it comes from, then copying whole rows through gather_rows. Rotation and
// mirroring are permutations: apply_row_permutation moves signals, starts and per-A-scan labels
// the same way and builds every new buffer before replacing any. Each operation loads and checks
// that data has nlines * scanspline rows before indexing. The copying variants check their
// argument first, then deep-copy the loaded scan and run the in-place version on the copy.
// rectangle_select builds a new scan through from_data, and rectangle_select_ip replaces the whole
// scan with it.
enum class mirror_axis { x, y };

// Reduces degrees to 0, 90, 180 or 270 (clockwise), or throws.
int quarter_turn_degrees(std::int32_t degrees) {
    // The C++ remainder keeps the sign of degrees, so -90 gives -90 and becomes 270 below; 450
    // gives 90.
    int d = degrees % 360;
    if (d < 0) d += 360;
    if (d != 0 && d != 90 && d != 180 && d != 270) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    return d;
}

mirror_axis parse_mirror_orientation(const std::string& orientation) {
    const std::string lower = lower_bytes(orientation);
    if (lower == "x") return mirror_axis::x;
    if (lower == "y") return mirror_axis::y;
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

// Output row k is input row src_rows[k].
array2d<std::int8_t> take_rows(const array2d<std::int8_t>& data, const std::vector<std::uint64_t>& src_rows) {
    return gather_rows(data, src_rows, 0, data.cols);
}

std::vector<std::int32_t> take_starts(const std::vector<std::int32_t>& starts,
                                      const std::vector<std::uint64_t>& src_rows) {
    std::vector<std::int32_t> out(src_rows.size());
    // Every src_rows value is below data.rows, and the geometry check has already made starts one
    // per row.
    for (std::size_t k = 0; k < src_rows.size(); ++k) out[k] = starts[src_rows[k]];
    return out;
}

// Moves signals, starts and (when there is one per A-scan) label values the
// same way. Every replaced buffer is a new one, so NumPy views taken before
// keep their memory and stop aliasing the scan.
void apply_row_permutation(sam_scan& scan, const std::vector<std::uint64_t>& src_rows) {
    auto data = take_rows(scan.data, src_rows);
    std::optional<std::vector<std::int32_t>> starts;
    if (scan.starts) starts = take_starts(*scan.starts, src_rows);
    const buffer<std::int8_t>& old_labels = scan.samlabels.labels;
    // Labels move only when there is exactly one per A-scan; labels of any other length, such as
    // none, are left unchanged.
    const bool move_labels = old_labels.size() == src_rows.size();
    buffer<std::int8_t> labels;
    if (move_labels) {
        labels = buffer<std::int8_t>(src_rows.size());
        for (std::size_t k = 0; k < src_rows.size(); ++k) labels[k] = old_labels[src_rows[k]];
    }

    // Assignment happens only after every new buffer exists, so a failure while building them
    // leaves the scan unchanged.
    scan.data = std::move(data);
    if (starts) scan.starts = std::move(starts);
    if (move_labels) scan.samlabels.labels = std::move(labels);
}

}  // namespace

void sam_scan::rotate(std::int32_t degrees) {
    load();
    require_consistent_geometry();
    const int d = quarter_turn_degrees(degrees);
    // A full turn still loads and checks the geometry, but moves nothing.
    if (d == 0) return;

    const std::uint64_t lines = static_cast<std::uint64_t>(header.nlines);
    const std::uint64_t cols = static_cast<std::uint64_t>(header.scanspline);
    const std::uint64_t n = data.rows;
    // src_rows[k] is the input row taken by output row k. For 90, output (r, c) takes input line
    // lines - 1 - c, column r. With lines = 2 and cols = 3, output row 0 takes input row 3 and
    // output row 1 takes input row 0. For 270, output (r, c) takes line c, column cols - 1 - r.
    std::vector<std::uint64_t> src_rows(n);
    // Reversing the row-major order reverses both lines and columns: with 6 rows, output row 0
    // takes row 5.
    if (d == 180) {
        for (std::uint64_t k = 0; k < n; ++k) src_rows[k] = n - 1 - k;
    } else {
        // The output grid has `cols` lines of `lines` columns.
        for (std::uint64_t r = 0; r < cols; ++r)
            for (std::uint64_t c = 0; c < lines; ++c)
                src_rows[r * lines + c] = d == 90 ? (lines - 1 - c) * cols + r : c * cols + (cols - 1 - r);
    }
    apply_row_permutation(*this, src_rows);
    // The dimensions are swapped only after the permutation, which was computed with the old ones.
    if (d != 180) std::swap(header.nlines, header.scanspline);
}

sam_scan sam_scan::rotated(std::int32_t degrees) {
    quarter_turn_degrees(degrees);  // reject before copying
    load();
    // The copy is already loaded, so out.rotate reads nothing again, and this scan stays
    // unrotated.
    sam_scan out(*this);
    out.rotate(degrees);
    return out;
}

void sam_scan::mirror(const std::string& orientation) {
    const mirror_axis axis = parse_mirror_orientation(orientation);
    load();
    require_consistent_geometry();

    const std::uint64_t lines = static_cast<std::uint64_t>(header.nlines);
    const std::uint64_t cols = static_cast<std::uint64_t>(header.scanspline);
    std::vector<std::uint64_t> src_rows(data.rows);
    for (std::uint64_t r = 0; r < lines; ++r)
        for (std::uint64_t c = 0; c < cols; ++c)
            src_rows[r * cols + c] = axis == mirror_axis::x ? r * cols + (cols - 1 - c) : (lines - 1 - r) * cols + c;
    apply_row_permutation(*this, src_rows);
}

sam_scan sam_scan::mirrored(const std::string& orientation) {
    parse_mirror_orientation(orientation);  // reject before copying
    load();
    sam_scan out(*this);
    out.mirror(orientation);
    return out;
}

sam_scan sam_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) {
    load();
    require_consistent_geometry();
    // Both ranges are half-open and must not be empty: with nlines = 4, [1, 4) is accepted and [2,
    // 2) is not.
    if (line_start < 0 || line_start >= line_end || line_end > header.nlines)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(header.nlines));
    if (col_start < 0 || col_start >= col_end || col_end > header.scanspline)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(header.scanspline));
    // Unlike rotation and mirroring, selection requires one label per A-scan.
    if (samlabels.size() != data.rows)
        throw std::invalid_argument("rectangle_select: the scan needs one label per A-scan");

    const std::uint64_t cols = static_cast<std::uint64_t>(header.scanspline);
    std::vector<std::uint64_t> src_rows;
    // Both differences are positive after the checks above, so the product is a valid count.
    src_rows.reserve(static_cast<std::size_t>((line_end - line_start) * (col_end - col_start)));
    // Output rows come line by line, so the new grid stays row-major with col_end - col_start
    // columns.
    for (std::int64_t line = line_start; line < line_end; ++line)
        for (std::int64_t col = col_start; col < col_end; ++col)
            src_rows.push_back(static_cast<std::uint64_t>(line) * cols + static_cast<std::uint64_t>(col));

    sam_header out_header = header;
    out_header.nlines = line_end - line_start;
    out_header.scanspline = col_end - col_start;
    std::optional<std::vector<std::int32_t>> out_starts;
    if (starts) out_starts = take_starts(*starts, src_rows);
    // Signals, starts and labels all follow the same src_rows.
    return from_data(take_rows(data, src_rows), std::move(out_header), std::move(out_starts),
                     samlabels.take(src_rows));
}

// The whole scan is replaced, so the path becomes empty as well.
void sam_scan::rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                   std::int64_t col_end) {
    *this = rectangle_select(line_start, line_end, col_start, col_end);
}

}  // namespace ondavex

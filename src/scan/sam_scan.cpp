/*
 * Core sam_scan behaviour: validated construction from a signal matrix and header, lazy loading,
 * copying, consistency checks, index helpers, row selection, time axes, normalisation and label
 * replacement. A scan is either eager, with its signals in data, or deferred, with data empty and
 * its sizes taken from the deferred handle. load turns the second into the first and does nothing
 * afterwards. Methods that touch data call load first, while num_signals and
 * require_consistent_geometry read the deferred sizes without loading.
 */
#include "scan/sam_scan.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"

namespace ondavex {

namespace {

constexpr const char* data_mismatch = "Data mismatch with header.";
constexpr const char* starts_mismatch = "Length of starts must match the number of scans.";
constexpr const char* index_out_of_range = "scan index out of range";
constexpr const char* labels_length_mismatch = "Length of labels must match the number of scans (nlines * cols).";
constexpr const char* too_few_label_names = "Length of label_names must be greater than the maximum label index.";
constexpr const char* invalid_start = "Start indices must be -1 (no gate crossing) or non-negative.";

// Whether the header's grid describes a (rows, cols) signal matrix. Negative
// counts never do, even when their product would match.
bool header_describes(const sam_header& h, std::uint64_t rows, std::uint64_t cols) {
    if (h.nlines < 0 || h.scanspline < 0 || h.scanlen < 0) return false;
    std::uint64_t signals = 0;
    // A product too large for 64 bits cannot equal any row count, so it counts as a mismatch.
    if (mul_overflows(static_cast<std::uint64_t>(h.nlines), static_cast<std::uint64_t>(h.scanspline), signals))
        return false;
    return signals == rows && static_cast<std::uint64_t>(h.scanlen) == cols;
}

// Treats rows begin..end as one contiguous run of the row-major matrix. The factor is 1/128, so
// -128 maps to -1.0 and 127 to 0.9921875.
void normalize_rows(const array2d<std::int8_t>& in, array2d<float>& out, std::size_t begin, std::size_t end) {
    const std::int8_t* src = in.row(begin);
    float* dst = out.row(begin);
    const std::size_t n = (end - begin) * in.cols;
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * 0.0078125f;
}

}  // namespace

// Copies cols samples from first_col of each listed row, in listed order and with repeats allowed;
// it checks no bounds, so every source row must be below data.rows and first_col + cols at most
// data.cols.
array2d<std::int8_t> gather_rows(const array2d<std::int8_t>& data, const std::vector<std::uint64_t>& src_rows,
                                 std::uint64_t first_col, std::uint64_t cols) {
    auto out = array2d<std::int8_t>::uninitialized(src_rows.size(), cols);
    const std::size_t row_bytes = static_cast<std::size_t>(cols);
    if (row_bytes == 0) return out;
    for (std::size_t k = 0; k < src_rows.size(); ++k)
        std::memcpy(out.row(k), data.row(src_rows[k]) + first_col, row_bytes);
    return out;
}

// An absent vector passes; -1 marks a signal with no gate crossing, and anything below it throws.
void require_valid_starts(const std::optional<std::vector<std::int32_t>>& starts) {
    if (!starts) return;
    for (const std::int32_t s : *starts)
        if (s < -1) throw std::invalid_argument(invalid_start);
}

sam_scan::sam_scan() = default;
sam_scan::~sam_scan() = default;
sam_scan::sam_scan(sam_scan&&) noexcept = default;
sam_scan& sam_scan::operator=(sam_scan&&) noexcept = default;

// Copying a deferred scan reads its signals into the copy without loading the source, so the copy
// is always eager and holds no deferred handle.
sam_scan::sam_scan(const sam_scan& other)
    : data(other.deferred ? other.deferred->read() : other.data),
      header(other.header),
      samlabels(other.samlabels),
      starts(other.starts),
      path(other.path) {}

sam_scan& sam_scan::operator=(const sam_scan& other) {
    // The copy is made before the move-assignment, so a failing read leaves *this unchanged.
    if (this != &other) *this = sam_scan(other);
    return *this;
}

sam_scan sam_scan::from_data(array2d<std::int8_t> data, sam_header header,
                             std::optional<std::vector<std::int32_t>> starts, std::optional<sam_labels> samlabels) {
    if (!header_describes(header, data.rows, data.cols)) throw std::invalid_argument(data_mismatch);
    sam_scan scan;
    // Labels are sized before data is moved from, since data.rows is read here. The starts vector
    // is not checked in this function.
    scan.samlabels = samlabels ? std::move(*samlabels) : sam_labels::create_unlabeled(data.rows);
    scan.data = std::move(data);
    scan.header = std::move(header);
    scan.starts = std::move(starts);
    return scan;
}

void sam_scan::load() {
    if (!deferred) return;
    // If the read throws, deferred is kept and the scan stays deferred.
    data = deferred->read();
    deferred.reset();  // closes the dataset, then the file
}

std::uint64_t sam_scan::num_signals() const { return deferred ? deferred->rows : data.rows; }

void sam_scan::require_consistent_geometry() const {
    const std::uint64_t rows = num_signals();
    const std::uint64_t cols = deferred ? deferred->cols : data.cols;
    if (!header_describes(header, rows, cols)) throw std::invalid_argument(data_mismatch);
    if (starts && starts->size() != rows) throw std::invalid_argument(starts_mismatch);
}

void sam_scan::require_header_matches_data() const {
    if (!header_describes(header, data.rows, data.cols)) throw std::invalid_argument(data_mismatch);
}

void sam_scan::require_consistent_labels() const {
    if (samlabels.size() != num_signals()) throw std::invalid_argument(labels_length_mismatch);
}

sam_scan sam_scan::copy() {
    load();
    return sam_scan(*this);
}

void sam_scan::assign(sam_scan& other) {
    if (&other == this) return;
    // Loads the source, so both scans end up eager.
    other.load();
    *this = sam_scan(other);
}

std::uint64_t sam_scan::signal_index(std::int64_t index) const {
    // Negative indices count from the end: with 10 signals, -1 gives 9, while -11 stays negative
    // and throws.
    if (index < 0) index += static_cast<std::int64_t>(num_signals());
    if (index < 0) throw std::out_of_range(index_out_of_range);
    return checked_row(static_cast<std::uint64_t>(index));
}

std::uint64_t sam_scan::checked_row(std::uint64_t index) const {
    if (index >= num_signals()) throw std::out_of_range(index_out_of_range);
    return index;
}

std::uint64_t sam_scan::grid_index(std::int64_t line, std::int64_t col) {
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline)
        throw std::out_of_range(index_out_of_range);
    load();
    require_consistent_geometry();
    return static_cast<std::uint64_t>(line) * static_cast<std::uint64_t>(header.scanspline) +
           static_cast<std::uint64_t>(col);
}

array2d<std::int8_t> sam_scan::select_rows(std::int64_t start, std::int64_t step, std::uint64_t count) {
    load();
    // Rows are start + k * step for k < count, so step may be zero or negative; every row is
    // checked before any is copied.
    array2d<std::int8_t>::checked_size(count, data.cols);
    std::vector<std::uint64_t> src_rows(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t r = start + static_cast<std::int64_t>(k) * step;
        if (r < 0 || static_cast<std::uint64_t>(r) >= data.rows) throw std::out_of_range(index_out_of_range);
        src_rows[k] = static_cast<std::uint64_t>(r);
    }
    return gather_rows(data, src_rows, 0, data.cols);
}

std::vector<double> sam_scan::timescale() const { return header.time(0, -1); }

std::vector<double> sam_scan::time(std::optional<std::uint64_t> index) const {
    if (!index || !starts) return header.time(0, -1);
    checked_row(*index);
    // checked_row tests against the signal count, which can differ from the starts length until
    // geometry is checked.
    if (*index >= starts->size()) throw std::invalid_argument(starts_mismatch);
    const std::int64_t start = (*starts)[*index];
    if (start <= 0) return header.time(0, -1);
    std::int64_t end = 0;
    if (__builtin_add_overflow(header.scanlen, start, &end)) throw std::overflow_error("time: scanlen + start overflows");
    return header.time(start, end);
}

array2d<float> sam_scan::normalized_data() {
    load();
    auto out = array2d<float>::uninitialized(data.rows, data.cols);
    parallel_rows(data.rows, per_sample(data.cols, 0.5),
                  [&](std::size_t begin, std::size_t end) { normalize_rows(data, out, begin, end); });
    return out;
}

void sam_scan::set_labels(buffer<std::int8_t> values, std::vector<std::string> names) {
    sam_labels candidate(std::move(values), std::move(names));
    load();
    if (candidate.size() != data.rows) throw std::invalid_argument(labels_length_mismatch);
    // Non-empty names must cover every label: a largest label of 3 needs at least 4 names.
    if (!candidate.label_names.empty() &&
        static_cast<std::int64_t>(candidate.label_names.size()) < std::int64_t{candidate.max_label()} + 1)
        throw std::invalid_argument(too_few_label_names);
    candidate.verify_integrity();
    // Replaced only after every check, so a rejected set leaves the current labels in place.
    samlabels = std::move(candidate);
}

}  // namespace ondavex

/*
 * Validates the content of an h5sam scan or dataset after it has been read. Each broken assumption
 * becomes a file_damage thrown by refuse, and its message names the field, what was expected and
 * what was found. Header numbers and text are checked first. Grid, label and start checks then
 * compare those values with the shape of the stored data, and check_dataset_parts compares a
 * dataset's cube description with X. The HDF5 helpers at the end inspect a dataset's stored type
 * and storage before its values are read, so converted or fill values cannot pass as file content.
 */
#include "io/file_contents_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "dataset/sam_dataset.hpp"
#include "io/hdf5/chunk_io.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/safe_read.hpp"

namespace ondavex {

namespace {

using std::to_string;

[[noreturn]] void refuse(const std::string& message) { throw file_damage(message); }

// What Python's strict UTF-8 decoder accepts: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
    // Returns the byte count of the sequence starting at p, or 0 when the sequence is invalid or
    // runs past the left remaining bytes. Lead bytes 0x80 to 0xc1 and 0xf5 and up return 0: they
    // are continuation bytes, or they would start overlong or too-large forms.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // The second byte's range rules out overlong three-byte forms after 0xe0 and the
        // surrogates U+D800 to U+DFFF after 0xed. For example, e0 80 80 fails because p[1] < 0xa0.
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        // After 0xf0 the second byte must be at least 0x90, which rules out overlong four-byte
        // forms. After 0xf4 it must be at most 0x8f, which keeps the code point at or below
        // U+10FFFF.
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // left < n is tested before p[1] is read, so a sequence cut off at the end of the string never
    // reads past it.
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return n;
}

void check_text(const std::string& text, const std::string& what) {
    if (!is_valid_utf8(text)) refuse(what + " is not valid UTF-8");
    if (text.find('\0') != std::string::npos) refuse(what + " contains a null byte");
}

void require_non_negative(std::int64_t value, const char* name) {
    if (value < 0) refuse("header '" + std::string(name) + "' must not be negative, found " + to_string(value));
}

}  // namespace

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

bool is_valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Advances by each sequence's length; an empty string has no sequence and counts as valid.
    for (std::size_t at = 0, n = 0; at < text.size(); at += n)
        if ((n = utf8_sequence_length(p + at, text.size() - at)) == 0) return false;
    return true;
}

void check_header_values(const sam_header& h) {
    // The negated form refuses NaN too, since NaN fails every comparison.
    if (!(std::isfinite(h.samplerate) && h.samplerate > 0.0))
        refuse("header 'samplerate' must be a positive finite number of MHz, found " + number_text(h.samplerate));
    if (!(std::isfinite(h.resolution) && h.resolution >= 0.0))
        refuse("header 'resolution' must be a finite number >= 0, found " + number_text(h.resolution));
    if (h.downsample_factor < 1)
        refuse("header 'downsample_factor' must be at least 1, found " + to_string(h.downsample_factor));
    require_non_negative(h.nlines, "nlines");
    require_non_negative(h.scanspline, "scanspline");
    require_non_negative(h.scanlen, "scanlen");
    // Keys first: a key that is not UTF-8 is not quoted in a message.
    for (const auto& entry : h.extra)
        if (!is_valid_utf8(entry.first)) refuse("a header attribute name is not valid UTF-8");
    for_each_header_text(h, [](const std::string& text, const std::string& what) { check_text(text, "header " + what); });
}

// The product is computed with overflow detection, so counts whose product wraps are refused
// rather than matched by chance. For example, nlines 10, scanspline 20 and scanlen 500 match data
// of shape (200, 500). open_h5sam calls this after check_header_values, so the unsigned casts only
// see non-negative counts.
void check_grid(const sam_header& h, std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t signals = 0;
    const bool overflows = __builtin_mul_overflow(static_cast<std::uint64_t>(h.nlines),
                                                  static_cast<std::uint64_t>(h.scanspline), &signals);
    if (overflows || signals != rows || static_cast<std::uint64_t>(h.scanlen) != cols)
        refuse("the header grid (nlines " + to_string(h.nlines) + " x scanspline " + to_string(h.scanspline) +
               " A-scans of scanlen " + to_string(h.scanlen) + " samples) does not describe 'data' of shape (" +
               to_string(rows) + ", " + to_string(cols) + ")");
}

void check_labels(const sam_labels& labels, std::uint64_t rows) {
    // A label set is never empty: a scan without A-scans keeps one.
    if (labels.size() != rows && rows > 0)
        refuse("labels has " + to_string(labels.size()) + " values, the grid has " + to_string(rows) + " A-scans");
    const auto& names = labels.label_names;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A value of -1 marks an unlabeled A-scan. With three names, the values -1 to 2 pass and 3
        // is refused; with no names, any value of at least -1 passes.
        const int value = labels.labels[i];
        if (value < label_unlabeled)
            refuse("labels holds " + to_string(value) + " at index " + to_string(i) + ", below -1 (unlabeled)");
        if (!names.empty() && value >= 0 && static_cast<std::size_t>(value) >= names.size())
            refuse("labels holds " + to_string(value) + " at index " + to_string(i) + ", but label_names has " +
                   to_string(names.size()) + " names");
    }
    // The views point into names, which outlives the set. Names are checked for UTF-8 in their own
    // loop before the duplicate search, so any name quoted in the duplicate message decodes.
    std::unordered_set<std::string_view> seen;
    seen.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Inner null bytes survive the fixed-length encoding: only text
        // Python cannot decode is refused (and not quoted).
        if (!is_valid_utf8(names[i])) refuse("label name " + to_string(i) + " is not valid UTF-8");
    }
    for (const auto& name : names) {
        if (!seen.insert(name).second) refuse("label_names holds '" + name + "' twice");
    }
}

void check_starts(const std::vector<std::int32_t>& starts, std::uint64_t rows, std::uint64_t cols) {
    if (starts.size() != rows)
        refuse("starts has " + to_string(starts.size()) + " values, the grid has " + to_string(rows) + " A-scans");
    // A start is a sample of the ungated acquisition, which may be longer
    // than the stored A-scan; the A-scan that begins there must still end at
    // a sample index an int32 can hold, as gating adds to starts in int32.
    const std::uint64_t last_start = cols > INT32_MAX ? 0 : INT32_MAX - cols;
    // Example: cols 1000 gives last_start 2147482647. A width above INT32_MAX leaves only -1 and 0
    // valid, because 0 is exempt from the upper bound.
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (starts[i] < -1 || (starts[i] > 0 && static_cast<std::uint64_t>(starts[i]) > last_start))
            refuse("starts holds " + to_string(starts[i]) + " at index " + to_string(i) + ", expected -1 or 0 to " +
                   to_string(last_start) + " (an A-scan of " + to_string(cols) + " samples must end in int32 range)");
}

void check_dataset_parts(const sam_dataset& ds, std::uint64_t rows, std::uint64_t x_cols) {
    if (ds.labels && ds.labels->size() != rows && rows > 0)
        refuse("labels has " + to_string(ds.labels->size()) + " values, 'X' has " + to_string(rows) + " rows");
    if (ds.labels) check_labels(*ds.labels, rows);
    std::uint64_t described = 0;
    // Each cube adds nlines x cols A-scans; for example, shapes (2, 3) and (4, 5) describe 26,
    // which must equal the rows of X. Negative sizes are refused before the cast, so they cannot
    // wrap into huge unsigned counts.
    for (std::size_t c = 0; c < ds.cube_shapes.size(); ++c) {
        const auto [nlines, cols] = ds.cube_shapes[c];
        if (nlines < 0 || cols < 0)
            refuse("cube_shapes holds (" + to_string(nlines) + ", " + to_string(cols) + ") for cube " + to_string(c) +
                   ", expected sizes >= 0");
        described += static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);  // < 2^62 each
    }
    if (described != rows)
        refuse("cube_shapes describe " + to_string(described) + " A-scans, 'X' has " + to_string(rows) + " rows");
    const std::size_t cubes = ds.cube_shapes.size();
    if (ds.cube_resolutions.size() != cubes)
        refuse("cube_resolutions has " + to_string(ds.cube_resolutions.size()) + " values, cube_shapes has " +
               to_string(cubes) + " cubes");
    for (std::size_t c = 0; c < cubes; ++c)
        if (!(std::isfinite(ds.cube_resolutions[c]) && ds.cube_resolutions[c] >= 0.0))
            refuse("cube_resolutions holds " + number_text(ds.cube_resolutions[c]) + " for cube " + to_string(c) +
                   ", expected a finite number >= 0");
    if (ds.scanlens.size() != cubes)
        refuse("scanlens has " + to_string(ds.scanlens.size()) + " values, cube_shapes has " + to_string(cubes) +
               " cubes");
    for (std::size_t c = 0; c < cubes; ++c)
        if (ds.scanlens[c] < 0 || static_cast<std::uint64_t>(ds.scanlens[c]) > x_cols)
            refuse("scanlens holds " + to_string(ds.scanlens[c]) + " for cube " + to_string(c) +
                   ", expected 0 to the width of 'X' (" + to_string(x_cols) + ")");
}

void require_stored(const H5::DataSet& dataset, const std::string& name) {
    // An empty dataset is accepted without its storage being examined.
    if (checked_element_count(dataset) == 0) return;
    require_size_within_file(dataset);
    // Unwritten storage reads as the fill value, as if the file held it.
    if (!all_chunks_written(dataset)) refuse("'" + name + "' declares values that the file does not store");
}

namespace {

bool stored_as_int8(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    // Only a one-byte signed two's-complement integer counts; uint8 or any wider integer would be
    // converted on read.
    return type.getClass() == H5T_INTEGER && type.getSize() == 1 && H5Tget_sign(type.getId()) == H5T_SGN_2;
}

}  // namespace

std::vector<std::int8_t> read_label_values(const H5::DataSet& dataset, const std::string& what) {
    if (stored_as_int8(dataset)) return read_all_points<std::int8_t>(dataset, H5::PredType::NATIVE_INT8, what);
    // Every integer an int8 can hold, and every larger one, stays distinct as a double.
    const std::vector<double> wide = read_all_points<double>(dataset, H5::PredType::NATIVE_DOUBLE, what);
    std::vector<std::int8_t> values(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // The negated form also refuses NaN. For example, 3.0 is stored as 3, while 2.5, 200 and
        // -129 are refused.
        if (!(wide[i] >= INT8_MIN && wide[i] <= INT8_MAX && wide[i] == std::trunc(wide[i])))
            refuse("labels holds " + number_text(wide[i]) + " at index " + to_string(i) + ", not an int8 label");
        values[i] = static_cast<std::int8_t>(wide[i]);
    }
    return values;
}

void require_int8_signals(const H5::DataSet& dataset) {
    if (!stored_as_int8(dataset)) refuse("'data' must be stored as int8 values; its stored type would change them");
}

}  // namespace ondavex

// What the rest of the system assumes of a file's content, checked when the
// file is read: a scan or dataset that passed these checks can be indexed,
// labelled, timed and saved again without reading outside its arrays. Each
// failure is a file_damage whose message names the field, what was expected
// and what was found; the reader prefixes the operation and the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <H5Cpp.h>

#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"

namespace ondavex {

struct sam_dataset;

// Text that Python cannot decode would fail later, far from the file.
bool is_valid_utf8(const std::string& text);

// A number as messages show it: 15 significant digits, "nan", "inf".
std::string number_text(double value);

// Header values the scan operations divide by or index with: a positive
// finite sample rate, a finite non-negative resolution, a downsample factor
// of at least 1, non-negative counts, and text that is UTF-8 without null
// bytes.
void check_header_values(const sam_header& header);

// The header grid (nlines x scanspline A-scans of scanlen samples) must
// describe the stored `data` of rows x cols.
void check_grid(const sam_header& header, std::uint64_t rows, std::uint64_t cols);

// One label per A-scan (any number when there is none), values from -1 to
// the last name (or any value >= -1 without names), unique UTF-8 names.
void check_labels(const sam_labels& labels, std::uint64_t rows);

// One start per A-scan, each -1 or a sample of the ungated acquisition at
// which an A-scan of `cols` samples still ends inside int32 range.
void check_starts(const std::vector<std::int32_t>& starts, std::uint64_t rows, std::uint64_t cols);

// A dataset's parts against each other: labels have the rows of X, the
// cubes' A-scans add up to them, one resolution and one scan length (at
// most X's width) per cube. Z and V may have any shape, as in memory.
// X's shape is given: its values may still be in the file.
void check_dataset_parts(const sam_dataset& dataset, std::uint64_t x_rows, std::uint64_t x_cols);

// A 1-D or 2-D dataset about to be read into memory: its declared size must
// be held by storage in the file (no unwritten chunk whose fill value would
// be read as data, no size beyond what the file's bytes can decode to).
void require_stored(const H5::DataSet& dataset, const std::string& name);

// Label values: read as they are when stored as int8; stored as another
// number type, each must be a whole number in int8 range, which HDF5 would
// otherwise saturate or round without a word. `what` prefixes size errors.
std::vector<std::int8_t> read_label_values(const H5::DataSet& dataset, const std::string& what);

// `data` must be stored as signed 8-bit integers: any other type would be
// converted (saturated, rounded) into values the file does not hold.
void require_int8_signals(const H5::DataSet& dataset);

}  // namespace ondavex

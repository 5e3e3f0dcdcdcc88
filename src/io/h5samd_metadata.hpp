// What a .h5samd file may hold beside its layout, for learning code that must
// know where each row came from: the time base, full header, start indices
// and source file of every cube, and the stored train/test split. Readers
// that look only for the layout's names pass these items by. A file without
// them reads as "unknown", never as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <H5Cpp.h>

#include "core/arrays.hpp"

namespace ondavex {

// A train/test split as chosen by the caller, with how it was drawn.
struct stored_split {
    std::string kind;  // "random", "stratified", "grouped", ...
    std::string by;    // "cube" or "file" for grouped kinds, else empty
    std::optional<std::int64_t> seed;
    std::vector<std::int64_t> train;
    std::vector<std::int64_t> test;
};

// Per-cube vectors, one entry per cube; NaN or "" where unknown.
struct dataset_provenance {
    std::vector<double> samplerates;  // MHz
    std::vector<double> tzeros;       // ns
    std::vector<std::string> headers;  // JSON text
    std::vector<std::string> sources;  // file names
    // Starts of each cube: -1 when it has none, else its row count, the
    // values following in `starts` cube after cube.
    std::vector<std::int64_t> start_counts;
    std::vector<std::int32_t> starts;
    std::optional<stored_split> split;
    bool present = false;  // whether the file held any of it
};

// What the writers add when given: the provenance items and, optionally,
// "X" stored as int8 counts (read back as float32 by any HDF5 reader).
struct h5samd_extras {
    dataset_provenance provenance;
    bool int8_storage = false;
    // The converter only: each input's signals resampled by (up, down), one
    // pair per input; empty, as stored.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> resample;
};

// The signal matrix as int8 counts; std::invalid_argument naming the first
// value that is not an integer in [-128, 127] (the counts of a raw scan).
array2d<std::int8_t> exact_counts(const array2d<float>& X);
// Whether `value` is a count an int8 matrix holds exactly.
bool is_count(float value);
// Whether a matrix dataset stores int8 counts, and the counts as float32.
bool holds_counts(const H5::DataSet& dataset);
array2d<float> widened(const array2d<std::int8_t>& counts);
// The same into `out`, rows of counts.cols floats.
void widen_into(const array2d<std::int8_t>& counts, float* out);

// Checked before any file is touched: one entry per cube in every vector,
// start counts adding up to `starts`, split rows inside [0, rows).
void check_provenance(const dataset_provenance& provenance, std::size_t n_cubes, std::uint64_t rows);

void write_provenance(H5::Group& file, const dataset_provenance& provenance);

// The provenance items of a .h5samd file and whether "X" holds int8 counts.
struct h5samd_extras_read {
    dataset_provenance provenance;
    bool int8_storage = false;
};
h5samd_extras_read read_h5samd_extras(const std::string& path);

}  // namespace ondavex

// sam_dataset: the A-scans of one or more scans ("cubes") pooled into one
// padded float32 matrix X, with merged labels and per-cube geometry
// (Python: SAMDataset).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/arrays.hpp"
#include "core/sam_labels.hpp"

namespace ondavex {

struct sam_scan;

// Rows [start, end) of X (and of labels, Z, V) that belong to one cube.
struct row_range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// One record per row of X: cube id and grid position in mm, as three columns.
struct spatial_columns {
    std::vector<std::int32_t> idx;
    std::vector<float> x;  // column position
    std::vector<float> y;  // line position
};

// Arguments of one _preprocess call; each strategy reads only its own.
struct preprocess_params {
    double cutoff = 0.0;
    double cutoff_low = 0.0;
    double cutoff_high = 0.0;
    double fs = 0.0;
    std::string mode = "minmax";
    std::uint64_t window_length = 5;
    std::uint64_t polyorder = 2;
    std::uint64_t kernel_size = 3;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t window = 5;
};

struct sam_dataset {
    array2d<float> X;                                          // (num_samples, maxlen)
    std::optional<sam_labels> labels;                          // absent when unsupervised
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;  // (nlines, cols)
    std::vector<double> cube_resolutions;                      // um / pixel
    std::vector<std::int32_t> scanlens;                        // unpadded samples per A-scan
    float pad_value = 0.0f;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;

    sam_dataset() = default;
    // Pools the scans in order. Each scan is loaded in place (the caller's
    // object ends up loaded) and converted straight into X, so no scan is
    // copied. An empty optional decides supervision from the labels.
    sam_dataset(const std::vector<sam_scan*>& scans, float pad_value, std::optional<bool> unsupervised);

    std::uint64_t num_samples() const { return X.rows; }
    std::uint64_t maxlen() const { return X.cols; }
    std::size_t num_cubes() const { return cube_shapes.size(); }

    sam_dataset copy() const { return *this; }

    // ---- Consistency (a dataset read from a file may disagree with itself) ----

    // The rows of every cube, in order; std::invalid_argument for a
    // negative dimension or a total beyond 64 bits.
    std::vector<row_range> cube_ranges() const;
    // Rows described by cube_shapes (the end of the last range).
    std::uint64_t cube_rows() const;
    // std::invalid_argument unless cube_shapes cover exactly `rows`, the row
    // count of the array named `what`. Every accessor that indexes an array
    // by cube calls this before reading.
    void require_cube_rows(std::uint64_t rows, const char* what) const;
    // std::runtime_error when labels are absent.
    const sam_labels& require_labels() const;
    sam_labels& require_labels();

    // ---- Accessors (dataset/accessors.cpp) ----

    // Rows of cube idx; std::out_of_range for an index outside the cubes.
    row_range cube_range(std::int64_t idx) const;
    array3d<float> get_cube_X(std::int64_t idx) const;
    array3d<float> get_cube_Z(std::int64_t idx) const;
    array3d<float> get_cube_V(std::int64_t idx) const;
    array2d<std::int8_t> get_cube_labels(std::int64_t idx) const;
    spatial_columns spatial_entries() const;
    std::vector<std::int32_t> handler_ids() const;
    std::map<std::int64_t, std::int64_t> cube_counts() const;

    // ---- Labels and preprocessing (dataset/strategies.cpp) ----

    std::map<std::string, std::int64_t> class_distribution() const;
    buffer<std::int8_t> to_binary(std::int8_t positive) const;
    buffer<std::int8_t> to_binary(const std::string& positive) const;
    array2d<float> to_one_hot() const;
    // An unknown name is an out-of-range error here (std::out_of_range).
    void relabel(const relabel_mapping& mapping);
    // Replaces X by the strategy's result; X is unchanged on any error.
    void preprocess(const std::string& strategy, const preprocess_params& params);
};

}  // namespace ondavex

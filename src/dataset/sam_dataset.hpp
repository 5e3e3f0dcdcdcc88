// sam_dataset: the A-scans of one or more scans ("cubes") pooled into one
// padded float32 matrix X, with merged labels and per-cube geometry
// (Python: SAMDataset).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/arrays.hpp"
#include "core/sam_labels.hpp"

namespace ondavex {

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

    std::uint64_t num_samples() const { return X.rows; }
    std::uint64_t maxlen() const { return X.cols; }
    std::size_t num_cubes() const { return cube_shapes.size(); }
};

}  // namespace ondavex

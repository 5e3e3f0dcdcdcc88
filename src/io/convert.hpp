// Streaming conversion of .h5sam scan files into one .h5samd dataset file.
// Memory is bounded by the largest input: a first pass reads only the
// dimensions, headers and labels; the second streams one input's signals
// at a time into its rows of "X".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sam_labels.hpp"
#include "io/h5samd.hpp"
#include "io/hdf5/datasets.hpp"

namespace ondavex {

// What the first pass learns of the inputs: enough to size and fill the
// output, without any signal.
struct conversion_plan {
    std::vector<std::string> inputs;
    std::vector<matrix_shape> signals;  // rows and columns of each input's data
    cube_shape_list cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    std::uint64_t total = 0;   // rows of X
    std::uint64_t maxlen = 0;  // columns of X
    sam_labels labels;         // merged, stored whatever `unsupervised` is
    bool unsupervised = false;
    // (up, down) of each input whose signals are resampled; empty: none is.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> resample;
};

// Resamples input i by resample[i] (one pair per input): its scan length,
// and X's width, become the resampled lengths.
void plan_resampling(conversion_plan& plan, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& resample);

// Pass 1: dimensions, headers and labels of every input; the merged labels
// and the unsupervised decision.
conversion_plan plan_conversion(const std::vector<std::string>& input_paths, std::optional<bool> unsupervised);

// Pass 2: streams each input's signals into its rows of "X" and writes the
// rest of the layout. An input whose signals no longer have the planned
// shape is a runtime error; the target is replaced only on success.
void write_conversion(const conversion_plan& plan, const std::string& output_path, float pad_value,
                      const h5samd_extras* extras = nullptr);

// Checks the paths, then both passes.

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised, const h5samd_extras* extras = nullptr);

}  // namespace ondavex

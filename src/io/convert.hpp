// Streaming conversion of .h5sam scan files into one .h5samd dataset file.
// Memory is bounded by the largest input: a first pass reads only the
// dimensions, headers and labels; the second streams one input's signals
// at a time into its rows of "X".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondavex {

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised);

}  // namespace ondavex

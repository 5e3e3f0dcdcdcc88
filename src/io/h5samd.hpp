// The .h5samd dataset file: the padded float32 matrix "X", the merged
// "labels" and "label_names", per-cube "cube_shapes", "cube_resolutions",
// "scanlens", the scalar "unsupervised" flag and optional "Z" and "V", all
// datasets in the root group. Writers replace the target file atomically;
// the reader goes through the same guarded path as the .h5sam reader and
// refuses a file without "X" or whose parts contradict each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <H5Cpp.h>

#include "core/arrays.hpp"
#include "core/sam_labels.hpp"
#include "dataset/sam_dataset.hpp"
#include "io/h5samd_metadata.hpp"

namespace ondavex {

constexpr const char* h5samd_extension = ".h5samd";

using cube_shape_list = std::vector<std::pair<std::int32_t, std::int32_t>>;

// The suffix of the final path component from its last dot, compared
// exactly; a name whose only dot is its first character has none.
bool has_exact_extension(const std::string& path, const std::string& extension);

void write_h5samd(const std::string& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const cube_shape_list& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V, const h5samd_extras* extras = nullptr);

// write_h5samd with the fields of `dataset`.
void save_h5samd(const std::string& path, const sam_dataset& dataset);

sam_dataset read_h5samd(const std::string& path);

// A .h5samd file opened to read the rows of "X" on demand: everything else
// is read and checked as read_h5samd does, and "X" is left open.
struct h5samd_open_file {
    H5::H5File file;
    H5::DataSet X;
    bool counts = false;  // "X" stores int8 counts
    sam_dataset parts;    // its X has the rows of "X" and no column
};
// `operation` names the opening in error messages.
h5samd_open_file open_h5samd(const std::string& path, const std::string& operation);

// The pieces of the layout the converter writes too.
void write_float_matrix(H5::Group& file, const std::string& name, const array2d<float>& matrix);
void write_cube_shapes(H5::Group& file, const cube_shape_list& cube_shapes);
void write_unsupervised_flag(H5::Group& file, bool unsupervised);
// "labels" and "label_names", then the per-cube items and "unsupervised":
// everything that follows "X" in the file, apart from "Z" and "V".
void write_h5samd_items(H5::Group& file, const buffer<std::int8_t>& label_values,
                        const std::vector<std::string>& label_names, const cube_shape_list& cube_shapes,
                        const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                        bool unsupervised);

}  // namespace ondavex

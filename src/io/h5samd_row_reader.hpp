// Rows of the signal matrix "X" of a .h5samd file read on demand: the file
// is opened once, with the checks of the whole-file reader, and every other
// part of it (labels, geometry, Z, V) is read then, being small. A file
// changed or replaced at its path since it was opened is an error (those
// parts would no longer describe it). int8 counts are widened to float32 as
// the whole-file reader widens them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "dataset/sam_dataset.hpp"
#include "io/h5samd.hpp"
#include "io/open_matrix.hpp"

namespace ondavex {

class h5samd_row_reader {
public:
    // `operation` names the reads in error messages.
    explicit h5samd_row_reader(const std::string& path, const std::string& operation = "read_rows");

    std::uint64_t rows() const { return matrix_.rows(); }
    std::uint64_t cols() const { return matrix_.cols(); }
    // Rows per stored chunk: reads of whole chunks waste no decoding.
    std::uint64_t chunk_rows() const { return matrix_.chunk_rows(); }
    bool int8_storage() const { return counts_; }
    const std::string& path() const { return path_; }
    const file_identity& identity() const { return matrix_.identity(); }

    // The dataset without the values of X (its X has the rows and no column).
    const sam_dataset& parts() const { return parts_; }

    // Rows of `runs` (ascending, disjoint; `to` is ignored: the rows follow
    // each other in the result) as float32. Rows outside the matrix are
    // std::out_of_range; a file changed since it was opened is a runtime
    // error, never its new bytes.
    array2d<float> read(std::vector<row_run> runs, block_observer* observer = nullptr) const;
    // The same into `out`, which holds `out_rows` rows of cols() floats: as
    // many as the runs hold (std::invalid_argument otherwise). Reading into
    // a buffer that is used again spares the pages of a fresh one.
    void read_into(std::vector<row_run> runs, float* out, std::uint64_t out_rows,
                   block_observer* observer = nullptr) const;

    // `parts` (this file's, as relabelled, split or given Z and V since)
    // with every row of X read.
    sam_dataset load(const sam_dataset& parts, block_observer* observer = nullptr) const;

    // Closes the file; reads afterwards are refused.
    void close() { matrix_.close(); }

private:
    h5samd_row_reader(const std::string& path, const std::string& operation,
                      const std::shared_ptr<h5samd_open_file>& opened);

    std::string path_;
    bool counts_ = false;
    sam_dataset parts_;
    open_matrix matrix_;
};

}  // namespace ondavex

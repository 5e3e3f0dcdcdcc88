// Parts of the signals of a .h5sam file: any rows and any window of
// samples, read by decoding only the chunks that hold them. The file is
// opened once, with the checks of the whole-file readers, and kept open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "io/open_matrix.hpp"

namespace ondavex {

class region_reader {
public:
    // `operation` names the reads in error messages.
    explicit region_reader(const std::string& path, const std::string& operation = "read_region");

    std::uint64_t rows() const { return matrix_.rows(); }
    std::uint64_t samples() const { return matrix_.cols(); }
    const std::string& path() const { return path_; }

    // Rows of `runs` (ascending, disjoint; `to` is ignored: the rows follow
    // each other in the result) and samples [sample_begin, sample_end).
    // Bounds outside the matrix are std::out_of_range; a file changed since
    // it was opened is a runtime error, never its new bytes.
    array2d<std::int8_t> read(std::vector<row_run> runs, std::uint64_t sample_begin, std::uint64_t sample_end,
                              block_observer* observer = nullptr) const;

    // Closes the file; reads afterwards are refused.
    void close() { matrix_.close(); }

private:
    std::string path_;
    open_matrix matrix_;
};

}  // namespace ondavex

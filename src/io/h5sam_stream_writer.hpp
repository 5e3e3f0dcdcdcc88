// A .h5sam file written line by line of its grid, as an instrument acquires
// them or a converter produces them, without the whole scan in memory. The
// file appears at its path only once every line, the labels and the starts
// are given; until then an old file there stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "io/h5sam.hpp"

namespace ondavex {

class h5sam_stream_writer {
public:
    // A scan of header.nlines lines of header.scanspline A-scans of
    // header.scanlen samples; the header is written at once, exactly as
    // write_h5sam writes it. Header values a reader would refuse are
    // refused here (std::invalid_argument).
    h5sam_stream_writer(const std::string& path, const sam_header& header);

    std::uint64_t lines() const { return lines_; }
    std::uint64_t cols() const { return cols_; }
    std::uint64_t samples() const { return samples_; }
    std::uint64_t lines_written() const { return written_; }
    // Whether lines and finish() are still taken: not finished, not aborted.
    bool open() const { return output_.open(); }

    // The next `lines` lines, a row-major (lines, cols, samples) block. A
    // block of another shape, or more lines than are left, is refused
    // (std::invalid_argument naming both shapes) before anything is
    // written; any other failure aborts the file.
    void write_lines(const std::int8_t* values, std::uint64_t lines, std::uint64_t cols, std::uint64_t samples);

    // Writes labels and starts (one per A-scan, as every reader requires)
    // and makes the file appear. Called before every line was given, or
    // with labels or starts that do not fit the grid, it aborts: no file.
    void finish(const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);

    // Removes the temporary file; an old target stays as it was. The
    // destructor does the same for a writer that was not finished.
    void abort() { output_.abort(); }

private:
    std::string shape_text(std::uint64_t lines) const;

    std::uint64_t lines_ = 0, cols_ = 0, samples_ = 0, written_ = 0;
    h5sam_output output_;
};

}  // namespace ondavex

// A 2-D dataset of a file kept open between reads of its rows: the chunk
// index is looked up once, and every read checks that the file is still the
// one opened (device, inode, size, modification time), so a file truncated
// or rewritten meanwhile gives an error, never its new bytes. A file
// replaced at its path (a new file renamed over it) still reads as it was
// opened, unless the path is watched too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <H5Cpp.h>
#include <sys/stat.h>

#include "io/hdf5/chunk_io.hpp"

namespace ondavex {

// What tells one file from another at the same path.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    bool operator==(const file_identity& other) const;
};

class open_matrix {
public:
    // `owner` keeps `file` and `dataset` open as long as a read needs them;
    // `context` ("operation(path)") prefixes every error. Unwritten chunks
    // are refused here: they would read as the fill value. With
    // `watch_path`, a file replaced at its path is a change too.
    open_matrix(std::shared_ptr<const void> owner, const H5::H5File& file, const H5::DataSet& dataset,
                const H5::DataType& type, std::string context, bool watch_path = false);

    std::uint64_t rows() const { return rows_; }
    std::uint64_t cols() const { return cols_; }
    std::uint64_t chunk_rows() const { return chunk_rows_; }
    const std::string& context() const { return context_; }
    const file_identity& identity() const { return opened_; }

    // Sets each run's `to` so that the rows follow each other in the
    // result, and returns their number; runs not ascending and disjoint
    // inside the matrix are std::out_of_range.
    std::uint64_t place(std::vector<row_run>& runs) const;

    // Rows of placed `runs`, columns [col_begin, col_end), into `out`.
    void read(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end, void* out,
              block_observer* observer) const;

    // Reads afterwards are refused; reads in progress keep what they use.
    void close();

private:
    file_identity current(int descriptor, bool by_path) const;
    void require_unchanged(int descriptor) const;

    std::string context_;
    // Shared with the reads in progress: a close from another thread while
    // a block decodes without the interpreter lock leaves them valid. The
    // guard covers owner_, reader_ and descriptor_; copies share it.
    std::shared_ptr<std::mutex> guard_ = std::make_shared<std::mutex>();
    std::shared_ptr<const void> owner_;
    std::shared_ptr<const matrix_reader> reader_;
    std::uint64_t rows_ = 0, cols_ = 0, chunk_rows_ = 1;
    std::string path_;  // absolute, when it can be told
    bool watch_path_ = false;
    int descriptor_ = -1;  // HDF5's own descriptor of the file, for its identity
    file_identity opened_;
};

// Strictly ascending row indices as runs of consecutive rows, placed one
// after the other; std::out_of_range for indices out of order or repeated.
std::vector<row_run> runs_of_rows(const std::uint64_t* rows, std::size_t count);

}  // namespace ondavex

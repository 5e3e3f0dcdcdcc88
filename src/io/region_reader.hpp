// Parts of the signals of a .h5sam file: any rows and any window of
// samples, read by decoding only the chunks that hold them. The file is
// opened once, with the checks of the whole-file readers, and kept open.
// Reads and close may come from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/arrays.hpp"
#include "io/h5sam.hpp"
#include "io/hdf5/chunk_io.hpp"

namespace ondavex {

class region_reader {
public:
    // `operation` names the reads in error messages.
    explicit region_reader(const std::string& path, const std::string& operation = "read_region");

    std::uint64_t rows() const { return rows_; }
    std::uint64_t samples() const { return samples_; }
    const std::string& path() const { return path_; }

    // Rows of `runs` (ascending, disjoint; `to` is ignored: the rows follow
    // each other in the result) and samples [sample_begin, sample_end).
    // Bounds outside the matrix are std::out_of_range; a file changed since
    // it was opened is a runtime error, never its new bytes.
    array2d<std::int8_t> read(std::vector<row_run> runs, std::uint64_t sample_begin, std::uint64_t sample_end,
                              block_observer* observer = nullptr) const;

    // Closes the file; reads afterwards are refused.
    void close();

private:
    struct identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified = {};
        bool operator==(const identity& other) const;
    };
    identity current(int descriptor) const;
    void require_unchanged(const std::string& context, int descriptor) const;

    std::string path_, context_;
    // Shared with the reads in progress: a close from another thread while
    // they run leaves them valid. The guard covers the three members below.
    mutable std::mutex guard_;
    std::shared_ptr<deferred_data> open_;
    std::shared_ptr<const matrix_reader> reader_;
    int descriptor_ = -1;  // HDF5's own descriptor of the file, for its identity
    std::uint64_t rows_ = 0, samples_ = 0;
    identity opened_;
};

}  // namespace ondavex

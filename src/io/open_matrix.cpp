/*
 * Reads rows of a 2-D HDF5 dataset kept open, and refuses any read once the file's identity
 * differs from the one taken at open. The constructor rejects datasets with unwritten chunks,
 * builds the matrix_reader and stats the file through HDF5's own descriptor when there is one.
 * place checks runs and gives each its output offset before read. read copies the shared state
 * under the guard, then checks identity before the read, after a failure and after success. close
 * empties that state so later calls see a closed reader.
 */
#include "io/open_matrix.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "io/hdf5/error.hpp"
#include "io/hdf5/file_damage.hpp"

namespace ondavex {

namespace {

// The descriptor HDF5 reads the file through, or -1 for another driver.
int descriptor_of(const H5::H5File& file) {
    // The access property list is fetched only to learn the driver; it is closed on every path
    // where it was opened.
    const hid_t access = H5Fget_access_plist(file.getId());
    void* handle = nullptr;
    // Only the sec2 driver's handle is taken as a pointer to an int descriptor. Any other driver
    // gives -1, and identity then falls back to stat on the path.
    const bool sec2 = access >= 0 && H5Pget_driver(access) == H5FD_SEC2 &&
                      H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) >= 0 && handle != nullptr;
    if (access >= 0) H5Pclose(access);
    return sec2 ? *static_cast<int*>(handle) : -1;
}

// The path as the process found it when opened: a later change of the
// working folder does not make it name another file.
std::string absolute(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    // A path that cannot be resolved is kept as given.
    if (resolved == nullptr) return path;
    std::string text(resolved);
    free(resolved);
    return text;
}

std::string range_text(std::uint64_t begin, std::uint64_t end) {
    return "[" + std::to_string(begin) + ", " + std::to_string(end) + ")";
}

}  // namespace

bool file_identity::operator==(const file_identity& other) const {
    // Nanoseconds of the modification time are compared too, so a same-size rewrite within one
    // second still differs unless its time is identical.
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

open_matrix::open_matrix(std::shared_ptr<const void> owner, const H5::H5File& file, const H5::DataSet& dataset,
                         const H5::DataType& type, std::string context, bool watch_path)
    : context_(std::move(context)), owner_(std::move(owner)), path_(absolute(file.getFileName())),
      watch_path_(watch_path) {
    with_read_errors(context_, [&] {
        if (!all_chunks_written(dataset))
            throw file_damage("damaged dataset " + dataset.getObjName() + ": unwritten signal data");
        reader_ = std::make_shared<const matrix_reader>(dataset, type);
        rows_ = reader_->rows();
        cols_ = reader_->cols();
        chunk_rows_ = reader_->chunk_rows();
        descriptor_ = descriptor_of(file);
        opened_ = current(descriptor_, false);
    });
}

file_identity open_matrix::current(int descriptor, bool by_path) const {
    struct stat status {};
    // A negative descriptor, or by_path, stats the remembered path instead of the open file.
    const int failed = descriptor >= 0 && !by_path ? fstat(descriptor, &status) : stat(path_.c_str(), &status);
    if (failed != 0) throw std::runtime_error("cannot check the file: it is gone or unreadable");
    return file_identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

void open_matrix::require_unchanged(int descriptor) const {
    // The descriptor check catches the open file being truncated or rewritten. The path check,
    // only when watched, catches another file now sitting at the path.
    if (!(current(descriptor, false) == opened_) || (watch_path_ && !(current(descriptor, true) == opened_)))
        throw std::runtime_error(context_ + ": the file changed since it was opened");
}

std::uint64_t open_matrix::place(std::vector<row_run>& runs) const {
    bool closed = false;
    {
        // The guard is held only to see whether close has run; the run checks need no lock.
        const std::lock_guard<std::mutex> lock(*guard_);
        closed = !reader_;
    }
    if (closed) throw std::invalid_argument(context_ + ": the reader is closed");
    // Runs may touch but not overlap, and empty runs pass. For example, [2,5) and [7,8) get to 0
    // and 3, and the count is 4.
    std::uint64_t count = 0, previous_end = 0;
    for (row_run& run : runs) {
        if (run.begin > run.end || run.end > rows_ || run.begin < previous_end)
            throw std::out_of_range("rows " + range_text(run.begin, run.end) + " outside " + range_text(0, rows_) +
                                    " or out of order");
        previous_end = run.end;
        run.to = count;
        count += run.end - run.begin;
    }
    return count;
}

void open_matrix::read(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end, void* out,
                       block_observer* observer) const {
    // The copies taken under the lock stay usable if another thread closes meanwhile. The owner
    // copy keeps the descriptor number valid.
    std::unique_lock<std::mutex> lock(*guard_);
    // `owner` keeps the file, and so the descriptor, open until the read ends.
    const std::shared_ptr<const void> owner = owner_;
    const std::shared_ptr<const matrix_reader> reader = reader_;
    const int descriptor = descriptor_;
    lock.unlock();
    if (!reader) throw std::invalid_argument(context_ + ": the reader is closed");
    require_unchanged(descriptor);
    silence_hdf5_errors();
    try {
        with_read_errors(context_, [&] { reader->read(runs, col_begin, col_end, out, observer); });
    } catch (...) {
        // If the file changed, that error replaces the read's own error; otherwise the original is
        // rethrown.
        require_unchanged(descriptor);  // a file changed meanwhile is the reason to tell
        throw;
    }
    // A change during the read could have mixed old and new bytes.
    require_unchanged(descriptor);
}

void open_matrix::close() {
    std::shared_ptr<const void> owner;
    std::shared_ptr<const matrix_reader> reader;
    {
        const std::lock_guard<std::mutex> lock(*guard_);
        // Swapping leaves owner_ and reader_ empty, which place and read report as closed.
        owner.swap(owner_);
        reader.swap(reader_);
        descriptor_ = -1;
    }
    // The file closes here, outside the guard, unless a read still holds it.
    reader.reset();
}

std::vector<row_run> runs_of_rows(const std::uint64_t* rows, std::size_t count) {
    std::vector<row_run> runs;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && rows[i] <= rows[i - 1])
            throw std::out_of_range("row indices must be strictly ascending: " + std::to_string(rows[i]) +
                                    " follows " + std::to_string(rows[i - 1]));
        // A row right after the last run extends it; otherwise it starts a run whose to is its
        // input index. For example, {3,4,5,9} gives [3,6) to 0 and [9,10) to 3.
        if (!runs.empty() && runs.back().end == rows[i])
            ++runs.back().end;
        else
            runs.push_back(row_run{rows[i], rows[i] + 1, i});
    }
    return runs;
}

}  // namespace ondavex

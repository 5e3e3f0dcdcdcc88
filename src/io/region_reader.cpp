#include "io/region_reader.hpp"

#include <stdexcept>
#include <utility>

#include "io/hdf5/datasets.hpp"
#include "io/hdf5/error.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/memory_guard.hpp"

namespace ondavex {

namespace {

// The descriptor HDF5 reads the file through, or -1 for another driver.
int descriptor_of(const H5::H5File& file) {
    const hid_t access = H5Fget_access_plist(file.getId());
    void* handle = nullptr;
    const bool sec2 = access >= 0 && H5Pget_driver(access) == H5FD_SEC2 &&
                      H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) >= 0 && handle != nullptr;
    if (access >= 0) H5Pclose(access);
    return sec2 ? *static_cast<int*>(handle) : -1;
}

}  // namespace

bool region_reader::identity::operator==(const identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

region_reader::region_reader(const std::string& path, const std::string& operation)
    : path_(path), context_(operation + "(" + path + ")") {
    h5sam_lazy_contents contents = read_h5sam_lazy(path);
    open_ = std::move(contents.deferred);
    rows_ = open_->rows;
    samples_ = open_->cols;
    with_read_errors(context_, [&] {
        // Unwritten chunks would read as the fill value, as if they were data.
        if (!all_chunks_written(open_->dataset))
            throw file_damage("damaged dataset " + open_->dataset.getObjName() + ": unwritten signal data");
        reader_ = std::make_shared<const matrix_reader>(open_->dataset, H5::PredType::NATIVE_INT8);
        descriptor_ = descriptor_of(open_->file);
        opened_ = current(descriptor_);
    });
}

region_reader::identity region_reader::current(int descriptor) const {
    struct stat status {};
    const int failed = descriptor >= 0 ? fstat(descriptor, &status) : stat(path_.c_str(), &status);
    if (failed != 0) throw std::runtime_error("cannot check the file: it is gone or unreadable");
    return identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

void region_reader::require_unchanged(const std::string& context, int descriptor) const {
    if (!(current(descriptor) == opened_)) throw std::runtime_error(context + ": the file changed since it was opened");
}

array2d<std::int8_t> region_reader::read(std::vector<row_run> runs, std::uint64_t sample_begin,
                                         std::uint64_t sample_end, block_observer* observer) const {
    const std::string& context = context_;
    std::unique_lock<std::mutex> lock(guard_);
    // `open` keeps the file, and so the descriptor, open until the read ends.
    const std::shared_ptr<deferred_data> open = open_;
    const std::shared_ptr<const matrix_reader> reader = reader_;
    const int descriptor = descriptor_;
    lock.unlock();
    if (!reader) throw std::invalid_argument(context + ": the reader is closed");
    if (sample_begin > sample_end || sample_end > samples_)
        throw std::out_of_range("samples [" + std::to_string(sample_begin) + ", " + std::to_string(sample_end) +
                                ") outside the time axis [0, " + std::to_string(samples_) + ")");
    std::uint64_t count = 0, previous_end = 0;
    for (row_run& run : runs) {
        if (run.begin > run.end || run.end > rows_ || run.begin < previous_end)
            throw std::out_of_range("rows [" + std::to_string(run.begin) + ", " + std::to_string(run.end) +
                                    ") outside [0, " + std::to_string(rows_) + ") or out of order");
        previous_end = run.end;
        run.to = count;
        count += run.end - run.begin;
    }
    const std::uint64_t width = sample_end - sample_begin;
    require_allocatable(count * width, 1, context + ": region");
    auto out = array2d<std::int8_t>::uninitialized(count, width);
    require_unchanged(context, descriptor);
    silence_hdf5_errors();
    with_read_errors(context, [&] { reader->read(runs, sample_begin, sample_end, out.data(), observer); });
    // A change during the read could have mixed old and new bytes.
    require_unchanged(context, descriptor);
    return out;
}

void region_reader::close() {
    std::shared_ptr<deferred_data> open;
    std::shared_ptr<const matrix_reader> reader;
    {
        const std::lock_guard<std::mutex> lock(guard_);
        open.swap(open_);
        reader.swap(reader_);
        descriptor_ = -1;
    }
    // The file closes here, outside the guard, unless a read still holds it.
    reader.reset();
}

}  // namespace ondavex

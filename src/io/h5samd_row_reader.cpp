/*
 * Serves rows of a .h5samd signal matrix on demand. The public constructor opens the file and
 * delegates to the private one, which keeps the small parts and hands the open file to an
 * open_matrix reading X as int8 or float. read sizes and allocates a result, then calls read_into,
 * which either reads floats directly or reads int8 counts into a temporary and widens them. load
 * fills a copy of the given parts with every row.
 */
#include "io/h5samd_row_reader.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/h5samd_metadata.hpp"
#include "io/hdf5/memory_guard.hpp"

namespace ondavex {

h5samd_row_reader::h5samd_row_reader(const std::string& path, const std::string& operation)
    : h5samd_row_reader(path, operation, std::make_shared<h5samd_open_file>(open_h5samd(path, operation))) {}

// The parts are moved out of the shared open file, and the same shared pointer goes to matrix_
// together with its file and X.
h5samd_row_reader::h5samd_row_reader(const std::string& path, const std::string& operation,
                                     const std::shared_ptr<h5samd_open_file>& opened)
    : path_(path),
      counts_(opened->counts),
      parts_(std::move(opened->parts)),
      matrix_(opened, opened->file, opened->X,
              opened->counts ? H5::PredType::NATIVE_INT8 : H5::PredType::NATIVE_FLOAT, operation + "(" + path + ")",
              true) {}

array2d<float> h5samd_row_reader::read(std::vector<row_run> runs, block_observer* observer) const {
    const std::uint64_t count = matrix_.place(runs);
    // The float buffer's size is checked before it is allocated, and it is left uninitialized for
    // read_into to fill.
    require_allocatable(count * cols(), sizeof(float), matrix_.context() + ": rows");
    auto out = array2d<float>::uninitialized(count, cols());
    read_into(std::move(runs), out.data(), count, observer);
    return out;
}

void h5samd_row_reader::read_into(std::vector<row_run> runs, float* out, std::uint64_t out_rows,
                                  block_observer* observer) const {
    const std::uint64_t count = matrix_.place(runs);
    // For example, runs [0,10) and [20,25) hold 15 rows, so out_rows must be 15.
    if (count != out_rows)
        throw std::invalid_argument("the runs hold " + std::to_string(count) + " rows, the output " +
                                    std::to_string(out_rows));
    if (!counts_) {
        matrix_.read(runs, 0, cols(), out, observer);
        return;
    }
    // Counts are read as stored (a quarter of the bytes) and widened after.
    require_allocatable(count * cols(), 1, matrix_.context() + ": rows");
    // The int8 temporary takes one byte per value rather than four.
    auto counts = array2d<std::int8_t>::uninitialized(count, cols());
    matrix_.read(runs, 0, cols(), counts.data(), observer);
    widen_into(counts, out);
}

sam_dataset h5samd_row_reader::load(const sam_dataset& parts, block_observer* observer) const {
    if (parts.X.rows != rows())
        throw std::invalid_argument("the dataset has " + std::to_string(parts.X.rows) + " rows, " + path_ + " has " +
                                    std::to_string(rows()));
    sam_dataset ds = parts.copy();
    ds.X = read({{0, rows(), 0}}, observer);
    return ds;
}

}  // namespace ondavex

/*
 * Reads row runs and sample windows of a .h5sam signal matrix through an open_matrix built once in
 * the constructor from the lazily opened file. read asks the matrix to place the runs, which gives
 * the row count. It then checks the sample window against the time axis, guards the allocation of
 * count by width bytes, and lets the matrix fill the result.
 */
#include "io/region_reader.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "io/h5sam.hpp"
#include "io/hdf5/memory_guard.hpp"

namespace ondavex {

namespace {

open_matrix open_signals(const std::string& path, const std::string& operation) {
    h5sam_lazy_contents contents = read_h5sam_lazy(path);
    // The owner of the open file goes to open_matrix together with its file and dataset, which are
    // references into it.
    std::shared_ptr<const deferred_data> open = std::move(contents.deferred);
    const H5::H5File& file = open->file;
    const H5::DataSet& dataset = open->dataset;
    return open_matrix(open, file, dataset, H5::PredType::NATIVE_INT8, operation + "(" + path + ")");
}

}  // namespace

region_reader::region_reader(const std::string& path, const std::string& operation)
    : path_(path), matrix_(open_signals(path, operation)) {}

array2d<std::int8_t> region_reader::read(std::vector<row_run> runs, std::uint64_t sample_begin,
                                         std::uint64_t sample_end, block_observer* observer) const {
    const std::uint64_t count = matrix_.place(runs);
    if (sample_begin > sample_end || sample_end > samples())
        throw std::out_of_range("samples [" + std::to_string(sample_begin) + ", " + std::to_string(sample_end) +
                                ") outside the time axis [0, " + std::to_string(samples()) + ")");
    const std::uint64_t width = sample_end - sample_begin;
    require_allocatable(count * width, 1, matrix_.context() + ": region");
    auto out = array2d<std::int8_t>::uninitialized(count, width);
    matrix_.read(runs, sample_begin, sample_end, out.data(), observer);
    return out;
}

}  // namespace ondavex

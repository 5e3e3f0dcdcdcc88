/*
 * Writes numeric matrices chunked by whole rows and deflate-compressed 1-D vectors, and reads back
 * a 2-D dataset's shape or a dataset's element count after its type and size are checked. Matrix
 * writes pick rows per chunk from a 1 MiB budget, then hand the rows to chunked_matrix_writer or
 * write_chunked_2d; vectors go out in one HDF5 write.
 */
#include "io/hdf5/datasets.hpp"

#include <algorithm>
#include <stdexcept>

#include "io/hdf5/chunk_io.hpp"

namespace ondavex {

namespace {

constexpr std::uint64_t matrix_chunk_bytes = 1048576;
constexpr std::uint64_t max_vector_chunk = 65536;

}  // namespace

std::uint64_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::uint64_t element_size) {
    // An empty matrix, or one whose single row exceeds 1 MiB, gets one row per chunk; testing cols
    // first also keeps cols * element_size from overflowing. Example: cols 1000 of 8 bytes gives
    // 1048576 / 8000 = 131 rows, capped at `rows`.
    if (rows == 0 || cols == 0 || cols > matrix_chunk_bytes / element_size) return 1;
    return std::min(rows, matrix_chunk_bytes / (cols * element_size));
}

chunked_matrix_writer matrix_writer(H5::Group& location, const std::string& name, const H5::PredType& type,
                                    std::uint64_t rows, std::uint64_t cols) {
    return chunked_matrix_writer(location, name, type, rows, cols, matrix_chunk_rows(rows, cols, type.getSize()));
}

void write_matrix(H5::Group& location, const std::string& name, const H5::PredType& type, const void* values,
                  std::uint64_t rows, std::uint64_t cols) {
    write_chunked_2d(location, name, type, values, rows, cols, matrix_chunk_rows(rows, cols, type.getSize()));
}

void write_vector(H5::Group& location, const std::string& name, const H5::PredType& type, const void* values,
                  std::uint64_t count) {
    const hsize_t dims[1] = {count};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList properties;
    // An empty vector stays contiguous and unwritten, since HDF5 rejects zero-sized chunks.
    if (count > 0) {
        // A short vector is a single chunk of exactly its length.
        const hsize_t chunk[1] = {std::min(count, max_vector_chunk)};
        properties.setChunk(1, chunk);
        properties.setDeflate(hdf5_deflate_level);
    }
    H5::DataSet dataset = location.createDataSet(name, type, space, properties);
    if (count > 0) dataset.write(values, type);
    dataset.close();
}

matrix_shape shape_of_matrix(const H5::DataSet& dataset, const char* not_2d) {
    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error(not_2d);
    checked_extent(dataset);
    require_standard_number_type(dataset.getDataType(), "dataset " + dataset.getObjName());
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return {dims[0], dims[1]};
}

std::uint64_t element_count(const H5::DataSet& dataset, std::uint64_t element_size, const std::string& what) {
    require_standard_number_type(dataset.getDataType(), "dataset " + dataset.getObjName());
    const std::uint64_t count = checked_element_count(dataset);
    require_allocatable(count, element_size, what);
    return count;
}

}  // namespace ondavex

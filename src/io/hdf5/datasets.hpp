// Numeric datasets shared by the .h5sam and .h5samd formats: matrices
// chunked by whole rows and 1-D vectors, written compressed, and read back
// through the guarded path (checked types and sizes, bounded reads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

#include "core/arrays.hpp"
#include "io/hdf5/chunk_io.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/safe_read.hpp"

namespace ondavex {

// Compression of every chunked dataset of the file formats.
constexpr int hdf5_deflate_level = 3;

// Rows per chunk of a matrix chunked by whole rows: as many rows as fit in
// 1 MiB, at least one, at most `rows`.
std::uint64_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::uint64_t element_size);

// Creates a (rows, cols) dataset chunked by whole rows with deflate and
// returns the writer that takes its rows. An empty matrix is stored
// contiguously: HDF5 rejects zero-sized chunks.
chunked_matrix_writer matrix_writer(H5::Group& location, const std::string& name, const H5::PredType& type,
                                    std::uint64_t rows, std::uint64_t cols);
// The whole matrix `values`, chunked as by matrix_writer.
void write_matrix(H5::Group& location, const std::string& name, const H5::PredType& type, const void* values,
                  std::uint64_t rows, std::uint64_t cols);
// A 1-D dataset of `count` values: chunks of up to 65536 elements with
// deflate, or contiguous and unwritten when empty.
void write_vector(H5::Group& location, const std::string& name, const H5::PredType& type, const void* values,
                  std::uint64_t count);

struct matrix_shape {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// The two dimensions of a numeric 2-D dataset; std::runtime_error with
// `not_2d` when it has another rank.
matrix_shape shape_of_matrix(const H5::DataSet& dataset, const char* not_2d);

// Number of elements of a numeric dataset, refused when a buffer of that
// many elements of element_size bytes could never be allocated.
std::uint64_t element_count(const H5::DataSet& dataset, std::uint64_t element_size, const std::string& what);

template <class T>
std::vector<T> read_all_points(const H5::DataSet& dataset, const H5::PredType& type, const std::string& what) {
    std::vector<T> values(element_count(dataset, sizeof(T), what));
    if (!values.empty()) read_whole_dataset(dataset, type, values.data(), sizeof(T));
    return values;
}

// The whole matrix of `shape` (from shape_of_matrix), converted to `type`.
template <class T>
array2d<T> read_matrix(const H5::DataSet& dataset, const H5::PredType& type, const matrix_shape& shape,
                       const std::string& what) {
    array2d<T>::checked_size(shape.rows, shape.cols);
    require_allocatable(shape.rows * shape.cols, sizeof(T), what);
    // Unwritten chunks would read as the fill value, as if they were data.
    if (!all_chunks_written(dataset))
        throw file_damage("damaged dataset " + dataset.getObjName() + ": unwritten signal data");
    auto matrix = array2d<T>::uninitialized(shape.rows, shape.cols);
    if (shape.rows > 0 && shape.cols > 0) read_whole_dataset(dataset, type, matrix.data(), sizeof(T));
    return matrix;
}

}  // namespace ondavex

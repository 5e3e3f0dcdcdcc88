// Chunks of HDF5 datasets read and written directly: the stored bytes of each
// chunk go through the compressor on all cores instead of HDF5's
// single-threaded filter pipeline. Files keep exactly the layout HDF5 itself
// writes (chunk shapes, the deflate filter in the pipeline, zlib streams).
//
// Reading is bounded by what a chunk must hold: a stored chunk that does not
// decode to exactly its declared bytes is damage, never a read or write
// outside a buffer. Readers call read_whole_dataset (io/hdf5_safe_read.hpp),
// which takes the direct path where it applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

namespace ondavex {

// Size of one element of `dataset` as stored in the file. A variable-length
// element is stored as a heap reference (4-byte length, address, 4-byte
// index), not as it is held in memory.
std::uint64_t stored_element_size(const H5::DataSet& dataset);

// Size of the file that holds `dataset`.
std::uint64_t file_size_of(const H5::DataSet& dataset);

// Reads all of a chunked dataset of rank 1 or 2 whose chunks are stored
// unfiltered or with deflate alone, whose stored type equals `type` and
// whose chunks are all written, into `buffer` (row-major, its element count
// times the type's size), each thread reading its chunks straight from the
// file. Returns false, having read nothing, for any other dataset, and in a
// file not opened read-only through HDF5's default driver. Damaged chunks
// throw file_damage.
bool read_chunks_directly(const H5::DataSet& dataset, const H5::DataType& type, void* buffer);

// Checks every stored chunk of a chunked dataset before HDF5 decodes it:
// its filters must be ones HDF5 undoes within bounds (deflate, shuffle,
// Fletcher-32) and, undone, give exactly the chunk's bytes; file_damage
// otherwise.
void verify_stored_chunks(const H5::DataSet& dataset);

// Whether every chunk of a chunked dataset is stored (a dataset of another
// layout: whether its storage is allocated or it is empty).
bool all_chunks_written(const H5::DataSet& dataset);

// Creates the 2-D dataset `name` of `type` and shape (rows, cols) in
// `location`, chunked (min(chunk_rows, rows), cols) with deflate at the
// formats' level, and takes its rows in order, in as many pieces as the
// caller likes: every completed chunk is compressed on all cores and written
// with H5Dwrite_chunk. Rows of an unfinished chunk are kept (at most one
// chunk's worth) until the next piece completes it; the last chunk is
// written zero-filled, as HDF5 stores edge chunks. An empty matrix is stored
// contiguously: HDF5 rejects zero-sized chunks.
class chunked_matrix_writer {
public:
    chunked_matrix_writer(H5::Group& location, const std::string& name, const H5::DataType& type,
                          std::uint64_t rows, std::uint64_t cols, std::uint64_t chunk_rows);

    // The next `count` rows, row-major. More rows than the matrix has left
    // are refused before anything is written.
    void append(const void* values, std::uint64_t count);

    // Writes the last, partial chunk; every row must have been given.
    void finish();

private:
    void write_chunks(const std::vector<const unsigned char*>& chunks);

    H5::DataSet dataset_;
    std::string name_;
    std::uint64_t rows_ = 0, chunk_rows_ = 1, row_bytes_ = 0;
    std::uint64_t rows_given_ = 0, chunks_written_ = 0;
    std::vector<unsigned char> pending_;  // rows of the chunk not yet complete
    std::uint64_t pending_rows_ = 0;
};

// A whole matrix through chunked_matrix_writer.
void write_chunked_2d(H5::Group& location, const std::string& name, const H5::DataType& type, const void* values,
                      std::uint64_t rows, std::uint64_t cols, std::uint64_t chunk_rows);

}  // namespace ondavex

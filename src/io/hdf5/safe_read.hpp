// Reading datasets of files that may be damaged or hostile. HDF5 1.10
// trusts what a file declares in several places where a damaged value makes
// it read or write outside its buffers; these checks and the bounded reads
// stop such files with a runtime error before HDF5 touches the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

namespace ondavex {

// HDF5 1.10 trusts the size and bit fields of a stored number type, and a
// damaged one makes its conversions run past their buffers. Numbers are
// therefore read only from the standard integer and IEEE float encodings
// (half, single, double), the native long double, or enums over standard
// integers; std::runtime_error names `object` otherwise.
void require_standard_number_type(const H5::DataType& type, const std::string& object);

// The dimensions of a dataset whose extent is sane (no dimension beyond its
// maximum; a null dataspace has one dimension of 0); std::runtime_error
// otherwise.
std::vector<hsize_t> checked_extent(const H5::DataSet& dataset);
// Their product; std::overflow_error when it does not fit 64 bits.
std::uint64_t checked_element_count(const H5::DataSet& dataset);

// Refuses storage these formats never use and HDF5 1.10 would trust: a
// virtual or external layout, compact or contiguous storage whose size
// disagrees with the dataset's shape.
void check_layout_size(const H5::DataSet& dataset);

// Refuses a dataset that declares more bytes than its file could give back
// (deflate restores at most 1032 bytes per stored byte), before anything is
// allocated for a size that only a damaged header claims.
void require_size_within_file(const H5::DataSet& dataset);

// Reads the whole dataset into `buffer` (its element count times
// element_size bytes, in memory type `type`), after check_layout_size.
// Datasets of whole chunks stored as the memory type, deflated or not, are
// read chunk by chunk and decoded in parallel (io/hdf5/chunk_io.hpp); any other
// is read by HDF5 once every stored chunk was checked to decode to exactly
// its size. HDF5 keeps bookkeeping per
// chunk touched by one read, so a chunked dataset is read in slabs of at
// most a bounded number of chunks: a file that declares millions of tiny
// chunks cannot make a read use unbounded memory.
void read_whole_dataset(const H5::DataSet& dataset, const H5::DataType& type, void* buffer, std::size_t element_size);

}  // namespace ondavex

/*
 * Checks what a dataset's header declares before its data is touched: its number type, its extent,
 * its layout size, and its byte total against the file size. read_whole_dataset runs
 * check_layout_size itself and first tries the direct chunk reader. Otherwise it verifies the
 * stored chunks and lets HDF5 read. A chunked dataset that would span more than
 * max_chunks_per_read chunks is read in slabs along its first dimension.
 */
#include "io/hdf5/safe_read.hpp"

#include <algorithm>
#include <stdexcept>

#include "io/hdf5/chunk_io.hpp"
#include "io/hdf5/file_damage.hpp"

namespace ondavex {

namespace {

[[noreturn]] void throw_damaged_dataspace(const H5::DataSet& dataset) {
    throw file_damage("damaged dataspace of dataset " + dataset.getObjName());
}

// b must be non-zero; 10 and 4 give 2 + 1 = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// IEEE half precision as h5py and NumPy store float16.
H5::FloatType ieee_half(const H5::PredType& single) {
    H5::FloatType half(single);  // an owned copy
    // Sign at bit 15, five exponent bits from bit 10, ten mantissa bits from bit 0; the byte order
    // comes from the single type it was copied from.
    half.setFields(15, 10, 5, 0, 10);
    half.setSize(2);
    half.setEbias(15);
    return half;
}

bool is_standard_number(hid_t type) {
    const hid_t standard[] = {
        H5T_STD_I8LE,  H5T_STD_I8BE,  H5T_STD_U8LE,  H5T_STD_U8BE,  H5T_STD_I16LE,  H5T_STD_I16BE,
        H5T_STD_U16LE, H5T_STD_U16BE, H5T_STD_I32LE, H5T_STD_I32BE, H5T_STD_U32LE,  H5T_STD_U32BE,
        H5T_STD_I64LE, H5T_STD_I64BE, H5T_STD_U64LE, H5T_STD_U64BE, H5T_IEEE_F32LE, H5T_IEEE_F32BE,
        H5T_IEEE_F64LE, H5T_IEEE_F64BE, H5T_NATIVE_LDOUBLE,
    };
    // A stored type passes when HDF5 reports it equal to one of these predefined types.
    for (const hid_t candidate : standard)
        if (H5Tequal(type, candidate) > 0) return true;
    // Only two-byte floats go on to be compared with the half encodings, built once for each byte
    // order.
    if (H5Tget_class(type) != H5T_FLOAT || H5Tget_size(type) != 2) return false;
    for (const H5::PredType* single : {&H5::PredType::IEEE_F32LE, &H5::PredType::IEEE_F32BE})
        if (H5Tequal(type, ieee_half(*single).getId()) > 0) return true;
    return false;
}

}  // namespace

void require_standard_number_type(const H5::DataType& type, const std::string& object) {
    bool ok = false;
    // An enum passes only over a standard integer base; the id H5Tget_super returns is closed here
    // whether or not the check passes.
    if (type.getClass() == H5T_ENUM) {
        const hid_t base = H5Tget_super(type.getId());
        ok = base >= 0 && is_standard_number(base) && H5Tget_class(base) == H5T_INTEGER;
        if (base >= 0) H5Tclose(base);
    } else {
        ok = is_standard_number(type.getId());
    }
    if (!ok) throw file_damage("unsupported number type in " + object);
}

std::vector<hsize_t> checked_extent(const H5::DataSet& dataset) {
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    // A negative rank is an HDF5 error; a rank beyond H5S_MAX_RANK is refused before the vectors
    // are sized from it.
    if (rank < 0 || rank > H5S_MAX_RANK) throw_damaged_dataspace(dataset);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), maxdims(static_cast<std::size_t>(rank));
    space.getSimpleExtentDims(dims.data(), maxdims.data());
    for (int i = 0; i < rank; ++i)
        if (maxdims[i] != H5S_UNLIMITED && dims[i] > maxdims[i]) throw_damaged_dataspace(dataset);
    // A null dataspace reports one dimension of 0, so the element count becomes 0 instead of the
    // empty product 1.
    if (space.getSimpleExtentType() == H5S_NULL) dims.assign(1, 0);
    return dims;
}

std::uint64_t checked_element_count(const H5::DataSet& dataset) {
    std::uint64_t count = 1;
    // Each multiplication is checked; dims {2^32, 2^32} overflow on the second factor.
    for (const hsize_t n : checked_extent(dataset))
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(n), &count))
            throw file_damage("element count of dataset " + dataset.getObjName() + " overflows");
    return count;
}

void check_layout_size(const H5::DataSet& dataset) {
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    const H5D_layout_t layout = properties.getLayout();
    const std::string damaged = "damaged layout of dataset " + dataset.getObjName();
    // Virtual storage and any external file list are refused whatever the layout.
    if (layout == H5D_VIRTUAL || H5Pget_external_count(properties.getId()) != 0) throw file_damage(damaged);
    // Chunked layouts are left to the chunk checks made by the reader.
    if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS) return;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(checked_element_count(dataset), stored_element_size(dataset), &expected))
        throw file_damage(damaged);
    const std::uint64_t stored = H5Dget_storage_size(dataset.getId());
    // Unallocated contiguous storage (size 0) reads as the fill value.
    if (stored != expected && (layout == H5D_COMPACT || stored != 0)) throw file_damage(damaged);
}

void require_size_within_file(const H5::DataSet& dataset) {
    // A 1000-byte file admits at most 1032000 bytes of data; an overflow in either product is
    // refused as well.
    constexpr std::uint64_t max_inflate_ratio = 1032;
    std::uint64_t bytes = 0, limit = 0;
    if (__builtin_mul_overflow(checked_element_count(dataset), stored_element_size(dataset), &bytes) ||
        __builtin_mul_overflow(file_size_of(dataset), max_inflate_ratio, &limit) || bytes > limit)
        throw file_damage("damaged size of dataset " + dataset.getObjName() + ": more than its file holds");
}

void read_whole_dataset(const H5::DataSet& dataset, const H5::DataType& type, void* buffer, std::size_t element_size) {
    check_layout_size(dataset);
    // Returns true when the direct chunk path did the whole read.
    if (read_chunks_directly(dataset, type, buffer)) return;
    verify_stored_chunks(dataset);
    const H5::DataSpace file_space = dataset.getSpace();
    const int rank = file_space.getSimpleExtentNdims();
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    // Scalar datasets and compact or contiguous ones are read in a single call.
    if (rank < 1 || properties.getLayout() != H5D_CHUNKED) {
        dataset.read(buffer, type);
        return;
    }
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(dims);
    file_space.getSimpleExtentDims(dims.data());
    properties.getChunk(rank, chunk.data());  // checked by verify_stored_chunks
    // Chunks in one band of the first dimension, and elements in one row of it.
    std::uint64_t band_chunks = 1, row_elements = 1;
    for (int i = 1; i < rank; ++i) {
        // Chunks across every dimension but the first, saturating at the cap. dims {100, 1000,
        // 1000} with chunks {10, 10, 10} give 100 * 100 = 10000 chunks per band of 10 rows.
        if (__builtin_mul_overflow(band_chunks, ceil_div(dims[i], chunk[i]), &band_chunks) ||
            band_chunks > max_chunks_per_read)
            band_chunks = max_chunks_per_read;
        row_elements *= dims[i];  // fits: the element count was checked
    }
    // At least one band per read, even when one band alone exceeds the cap.
    const std::uint64_t bands_per_read = std::max<std::uint64_t>(1, max_chunks_per_read / band_chunks);
    // When more bands fit than the first dimension holds whole bands, one read takes all rows.
    // With dims[0] = 100, chunk[0] = 10 and 12 bands per read, that is 100 rows.
    const std::uint64_t rows_per_read =
        bands_per_read > dims[0] / chunk[0] ? dims[0] : bands_per_read * chunk[0];
    if (rows_per_read >= dims[0]) {
        dataset.read(buffer, type);
        return;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    // Slabs start on chunk boundaries and the last may be shorter. The buffer is row-major, so a
    // slab starting at row `first` lands first * row_elements * element_size bytes in.
    for (hsize_t first = 0; first < dims[0]; first += rows_per_read) {
        std::vector<hsize_t> start(static_cast<std::size_t>(rank), 0), count(dims);
        start[0] = first;
        count[0] = std::min<hsize_t>(rows_per_read, dims[0] - first);
        H5::DataSpace slab = dataset.getSpace();
        slab.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
        H5::DataSpace memory(rank, count.data());
        dataset.read(out + first * row_elements * element_size, type, memory, slab);
        // Progress is reported as rows done out of dims[0].
        after_block(default_observer(), first + count[0], dims[0]);
    }
}

}  // namespace ondavex

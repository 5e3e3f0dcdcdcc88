#include "io/hdf5_safe_read.hpp"

#include <algorithm>
#include <stdexcept>

#include "io/file_damage.hpp"

namespace ondavex {

namespace {

[[noreturn]] void throw_damaged_dataspace(const H5::DataSet& dataset) {
    throw file_damage("damaged dataspace of dataset " + dataset.getObjName());
}

// Chunks one H5Dread may touch; HDF5 keeps about a kilobyte per chunk.
constexpr std::uint64_t max_chunks_per_read = 16384;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

bool is_standard_number(hid_t type) {
    const hid_t standard[] = {
        H5T_STD_I8LE,  H5T_STD_I8BE,  H5T_STD_U8LE,  H5T_STD_U8BE,  H5T_STD_I16LE,  H5T_STD_I16BE,
        H5T_STD_U16LE, H5T_STD_U16BE, H5T_STD_I32LE, H5T_STD_I32BE, H5T_STD_U32LE,  H5T_STD_U32BE,
        H5T_STD_I64LE, H5T_STD_I64BE, H5T_STD_U64LE, H5T_STD_U64BE, H5T_IEEE_F32LE, H5T_IEEE_F32BE,
        H5T_IEEE_F64LE, H5T_IEEE_F64BE,
    };
    for (const hid_t candidate : standard)
        if (H5Tequal(type, candidate) > 0) return true;
    return false;
}

// How much a stored chunk can grow when its filters are undone: deflate
// expands at most 1032-fold, shuffle not at all, a checksum removes 4 bytes.
struct chunk_filters {
    bool filtered = false;     // any filter applies to the chunk
    bool known = true;         // every applied filter is one of the above
    std::uint64_t growth = 1;  // product of the expansion factors
};

chunk_filters applied_filters(const H5::DSetCreatPropList& properties, unsigned filter_mask) {
    chunk_filters result;
    const int filters = properties.getNfilters();
    for (int i = 0; i < filters; ++i) {
        if (filter_mask & (1u << i)) continue;  // skipped for this chunk
        unsigned flags = 0, config = 0;
        size_t values = 0;
        const H5Z_filter_t id = H5Pget_filter2(properties.getId(), static_cast<unsigned>(i), &flags, &values,
                                               nullptr, 0, nullptr, &config);
        result.filtered = true;
        if (id == H5Z_FILTER_DEFLATE)
            result.growth *= 1032;
        else if (id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32)
            result.known = false;
    }
    return result;
}

bool plausible_chunk(const chunk_filters& filters, std::uint64_t stored, std::uint64_t chunk_bytes) {
    if (stored == 0) return false;
    if (!filters.filtered) return stored == chunk_bytes;  // read straight into the chunk buffer
    if (!filters.known) return true;
    if (filters.growth == 1) return stored >= chunk_bytes && stored - chunk_bytes <= 4;
    return chunk_bytes / filters.growth <= stored + 1;
}

// HDF5 1.10 sizes a chunk buffer from the chunk shape and element size but
// fills it from the stored chunk without checking that the two agree, so a
// damaged size makes it copy past its buffers. Every stored chunk a read
// will use must be able to hold its declared number of bytes.
void check_chunk_storage(const H5::DataSet& dataset, const H5::DSetCreatPropList& properties,
                         const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk) {
    const std::string damaged = "damaged chunk storage of dataset " + dataset.getObjName();
    std::uint64_t chunk_bytes = dataset.getDataType().getSize();
    for (const hsize_t n : chunk)
        if (__builtin_mul_overflow(chunk_bytes, static_cast<std::uint64_t>(n), &chunk_bytes))
            throw file_damage(damaged);
    if (chunk_bytes == 0 || chunk_bytes > 0xffffffffull) throw file_damage(damaged);  // HDF5's chunk limit
    const std::size_t rank = dims.size();
    std::vector<hsize_t> grid(rank), position(rank, 0), offset(rank, 0);
    for (std::size_t i = 0; i < rank; ++i) {
        grid[i] = ceil_div(dims[i], chunk[i]);
        if (grid[i] == 0) return;  // an empty dataset stores no chunks
    }
    for (;;) {
        for (std::size_t i = 0; i < rank; ++i) offset[i] = position[i] * chunk[i];
        unsigned filter_mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t stored = 0;
        if (H5Dget_chunk_info_by_coord(dataset.getId(), offset.data(), &filter_mask, &address, &stored) < 0)
            throw file_damage(damaged);
        if (address != HADDR_UNDEF && !plausible_chunk(applied_filters(properties, filter_mask), stored, chunk_bytes))
            throw file_damage(damaged);
        std::size_t i = rank;  // next chunk position, last dimension fastest
        while (i > 0 && ++position[i - 1] == grid[i - 1]) position[--i] = 0;
        if (i == 0) return;
    }
}

}  // namespace

void require_standard_number_type(const H5::DataType& type, const std::string& object) {
    bool ok = false;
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
    if (rank < 0 || rank > H5S_MAX_RANK) throw_damaged_dataspace(dataset);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), maxdims(static_cast<std::size_t>(rank));
    space.getSimpleExtentDims(dims.data(), maxdims.data());
    for (int i = 0; i < rank; ++i)
        if (maxdims[i] != H5S_UNLIMITED && dims[i] > maxdims[i]) throw_damaged_dataspace(dataset);
    if (space.getSimpleExtentType() == H5S_NULL) dims.assign(1, 0);
    return dims;
}

std::uint64_t checked_element_count(const H5::DataSet& dataset) {
    std::uint64_t count = 1;
    for (const hsize_t n : checked_extent(dataset))
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(n), &count))
            throw file_damage("element count of dataset " + dataset.getObjName() + " overflows");
    return count;
}

void read_whole_dataset(const H5::DataSet& dataset, const H5::DataType& type, void* buffer, std::size_t element_size) {
    const H5::DataSpace file_space = dataset.getSpace();
    const int rank = file_space.getSimpleExtentNdims();
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    if (rank < 1 || properties.getLayout() != H5D_CHUNKED) {
        dataset.read(buffer, type);
        return;
    }
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), maxdims(dims), chunk(dims);
    file_space.getSimpleExtentDims(dims.data(), maxdims.data());
    if (properties.getChunk(rank, chunk.data()) != rank) throw_damaged_dataspace(dataset);
    // HDF5 never creates a chunk larger than a fixed dimension; a damaged
    // chunk shape makes 1.10 copy outside its chunk buffers.
    for (int i = 0; i < rank; ++i)
        if (chunk[i] == 0 || (maxdims[i] != H5S_UNLIMITED && chunk[i] > maxdims[i]))
            throw file_damage("damaged chunk shape of dataset " + dataset.getObjName());
    // Number types are standard encodings of a known size (checked before
    // reading), so only a string's width can inflate the chunk size.
    if (dataset.getTypeClass() == H5T_STRING) check_chunk_storage(dataset, properties, dims, chunk);
    // Chunks in one band of the first dimension, and elements in one row of it.
    std::uint64_t band_chunks = 1, row_elements = 1;
    for (int i = 1; i < rank; ++i) {
        if (__builtin_mul_overflow(band_chunks, ceil_div(dims[i], chunk[i]), &band_chunks) ||
            band_chunks > max_chunks_per_read)
            band_chunks = max_chunks_per_read;
        row_elements *= dims[i];  // fits: the element count was checked
    }
    const std::uint64_t bands_per_read = std::max<std::uint64_t>(1, max_chunks_per_read / band_chunks);
    const std::uint64_t rows_per_read =
        bands_per_read > dims[0] / chunk[0] ? dims[0] : bands_per_read * chunk[0];
    if (rows_per_read >= dims[0]) {
        dataset.read(buffer, type);
        return;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    for (hsize_t first = 0; first < dims[0]; first += rows_per_read) {
        std::vector<hsize_t> start(static_cast<std::size_t>(rank), 0), count(dims);
        start[0] = first;
        count[0] = std::min<hsize_t>(rows_per_read, dims[0] - first);
        H5::DataSpace slab = dataset.getSpace();
        slab.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
        H5::DataSpace memory(rank, count.data());
        dataset.read(out + first * row_elements * element_size, type, memory, slab);
    }
}

}  // namespace ondavex

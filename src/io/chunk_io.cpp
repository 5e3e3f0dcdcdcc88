#include "io/chunk_io.hpp"

#include <isa-l/igzip_lib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"
#include "io/file_damage.hpp"
#include "io/h5sam.hpp"
#include "io/hdf5_datasets.hpp"
#include "io/memory_guard.hpp"

namespace ondavex {

namespace {

// ISA-L's level 3: on SAM data it compresses about as fast as its level 1,
// into int8 files 2% smaller (and smaller than zlib's at level 3) and
// float32 files that inflate 30% faster. The pipeline records level 3 too.
constexpr int isal_level = 3;
// Chunks compressed per parallel pass before they are written: enough work
// for every core, while the compressed copies held stay small.
constexpr std::uint64_t write_batch_bytes = std::uint64_t{16} << 20;
// Cost of a chunk's byte on one core: ISA-L compresses about 300 MB/s at
// level 1 and inflates about 600 MB/s.
constexpr double deflate_units_per_byte = 3.0;
constexpr double inflate_units_per_byte = 1.5;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The largest stored form of a deflated chunk that is still plausible:
// stored blocks and fixed Huffman codes expand data by at most 1/8.
std::uint64_t max_deflated_size(std::uint64_t chunk_bytes) { return chunk_bytes + chunk_bytes / 8 + 1024; }

// The most that `stored` bytes of a zlib stream can inflate to: deflate
// expands at most 1032 times (a 258-byte match for every two bits). A chunk
// that claims more is damaged, and is refused before its bytes are
// allocated.
std::uint64_t max_inflated_size(std::uint64_t stored) {
    constexpr std::uint64_t ratio = 1032, slack = 1024;
    return stored > (UINT64_MAX - slack) / ratio ? UINT64_MAX : stored * ratio + slack;
}

std::string damaged_chunks_message(const H5::DataSet& dataset) {
    return "damaged chunk storage of dataset " + dataset.getObjName();
}

[[noreturn]] void damaged_chunks(const H5::DataSet& dataset) { throw file_damage(damaged_chunks_message(dataset)); }

bool is_variable_length(const H5::DataType& type) {
    return type.getClass() == H5T_VLEN || H5Tis_variable_str(type.getId()) > 0;
}

// Inflates a zlib stream into exactly `expected` bytes at `out`; false when
// the stream is damaged or decodes to any other size.
bool inflate_exact(inflate_state& state, const unsigned char* in, std::uint64_t size, unsigned char* out,
                   std::uint64_t expected) {
    if (size > UINT32_MAX || expected > UINT32_MAX) return false;
    isal_inflate_init(&state);
    state.crc_flag = IGZIP_ZLIB;
    state.next_in = const_cast<unsigned char*>(in);
    state.avail_in = static_cast<std::uint32_t>(size);
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(expected);
    return isal_inflate_stateless(&state) == ISAL_DECOMP_OK && state.total_out == expected;
}

// One decoder per thread: ISA-L's state is too large for the stack.
struct inflater {
    std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
    bool operator()(const unsigned char* in, std::uint64_t size, unsigned char* out, std::uint64_t expected) {
        return inflate_exact(*state, in, size, out, expected);
    }
};

// A chunked dataset seen as rows x cols elements (a 1-D one as one column)
// in chunks of chunk_rows x chunk_cols.
struct chunk_grid {
    std::uint64_t rows = 0, cols = 1, chunk_rows = 0, chunk_cols = 1;
    std::uint64_t element_size = 0;
    std::uint64_t chunk_bytes() const { return chunk_rows * chunk_cols * element_size; }
    std::uint64_t grid_rows() const { return ceil_div(rows, chunk_rows); }
    std::uint64_t grid_cols() const { return ceil_div(cols, chunk_cols); }
};

// The dimensions and chunk dimensions of a chunked dataset, validated
// against each other; false for a dataset of another layout.
bool chunk_shape(const H5::DataSet& dataset, std::vector<hsize_t>& dims, std::vector<hsize_t>& chunk) {
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    if (properties.getLayout() != H5D_CHUNKED) return false;
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank < 1 || rank > H5S_MAX_RANK) damaged_chunks(dataset);
    dims.assign(static_cast<std::size_t>(rank), 0);
    std::vector<hsize_t> maxdims(dims);
    chunk.assign(dims.size(), 0);
    space.getSimpleExtentDims(dims.data(), maxdims.data());
    if (properties.getChunk(rank, chunk.data()) != rank) damaged_chunks(dataset);
    // HDF5 never creates a chunk larger than a fixed dimension; a damaged
    // chunk shape makes 1.10 copy outside its chunk buffers.
    for (int i = 0; i < rank; ++i)
        if (chunk[i] == 0 || (maxdims[i] != H5S_UNLIMITED && chunk[i] > maxdims[i]))
            throw file_damage("damaged chunk shape of dataset " + dataset.getObjName());
    return true;
}

// Bytes one chunk must hold, within HDF5's 4 GiB limit.
std::uint64_t chunk_bytes_of(const H5::DataSet& dataset, const std::vector<hsize_t>& chunk) {
    std::uint64_t bytes = stored_element_size(dataset);
    for (const hsize_t n : chunk)
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(n), &bytes)) damaged_chunks(dataset);
    if (bytes == 0 || bytes > 0xffffffffull) damaged_chunks(dataset);
    return bytes;
}

std::uint64_t grid_size(const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk) {
    std::uint64_t count = 1;
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (__builtin_mul_overflow(count, ceil_div(dims[i], chunk[i]), &count)) return UINT64_MAX;
    return count;
}

std::uint64_t stored_chunk_count(const H5::DataSet& dataset) {
    hsize_t count = 0;
    const H5::DataSpace space = dataset.getSpace();
    if (H5Dget_num_chunks(dataset.getId(), space.getId(), &count) < 0) damaged_chunks(dataset);
    return count;
}

// Where the index puts the chunk at one position of the grid.
struct indexed_chunk {
    const hsize_t* offset = nullptr;  // first element, one per dimension
    unsigned filter_mask = 0;
    haddr_t address = HADDR_UNDEF;    // undefined: no chunk stored there
    hsize_t size = 0;
};

// Looks up every position of the chunk grid, last dimension fastest, and
// calls visit(chunk) until it returns false; true when it never did.
template <class Visit>
bool for_each_grid_chunk(const H5::DataSet& dataset, const std::vector<hsize_t>& dims,
                         const std::vector<hsize_t>& chunk, Visit visit) {
    const std::size_t rank = dims.size();
    std::vector<hsize_t> position(rank, 0), offset(rank, 0);
    for (;;) {
        for (std::size_t i = 0; i < rank; ++i) offset[i] = position[i] * chunk[i];
        indexed_chunk found;
        found.offset = offset.data();
        if (H5Dget_chunk_info_by_coord(dataset.getId(), offset.data(), &found.filter_mask, &found.address,
                                       &found.size) < 0)
            damaged_chunks(dataset);
        if (!visit(found)) return false;
        std::size_t i = rank;
        while (i > 0 && ++position[i - 1] == ceil_div(dims[i - 1], chunk[i - 1])) position[--i] = 0;
        if (i == 0) return true;
    }
}

// Decodes one stored chunk (`size` bytes at `in`, whose first element is
// at `row`, `col`) into its place in `out`: straight into the rows when the
// chunk covers whole rows inside the matrix, through `scratch` when it is
// cut by the matrix's edges. Runs on worker threads, so it makes no HDF5
// call: `damaged` is the message for a chunk that does not decode.
void place_chunk(const chunk_grid& g, std::uint64_t row, std::uint64_t col, bool deflated, const unsigned char* in,
                 std::uint64_t size, unsigned char* out, inflater& inflate, std::vector<unsigned char>& scratch,
                 const std::string& damaged) {
    const std::uint64_t es = g.element_size, chunk_bytes = g.chunk_bytes();
    const bool whole = g.chunk_cols == g.cols && row + g.chunk_rows <= g.rows;
    unsigned char* target = whole ? out + row * g.cols * es : nullptr;
    if (!target) {
        scratch.resize(chunk_bytes);
        target = scratch.data();
    }
    if (deflated) {
        if (!inflate(in, size, target, chunk_bytes)) throw file_damage(damaged);
    } else {
        if (size != chunk_bytes) throw file_damage(damaged);
        std::memcpy(target, in, chunk_bytes);
    }
    if (whole) return;
    const std::uint64_t rows = std::min(g.chunk_rows, g.rows - row);
    const std::uint64_t cols = std::min(g.chunk_cols, g.cols - col);
    for (std::uint64_t r = 0; r < rows; ++r)
        std::memcpy(out + ((row + r) * g.cols + col) * es, target + r * g.chunk_cols * es, cols * es);
}

// The descriptor of the file that holds `dataset` and the file offset of
// its HDF5 address 0, when worker threads may read chunks through it
// without HDF5: a file opened read-only through the default driver, so
// nothing HDF5 holds can be newer than the file. fd is -1 otherwise.
struct file_reader {
    int fd = -1;
    std::uint64_t base = 0;
};

file_reader direct_reader(const H5::DataSet& dataset) {
    const hid_t file = H5Iget_file_id(dataset.getId());
    if (file < 0) return {};
    file_reader reader;
    unsigned intent = 0;
    const hid_t access = H5Fget_access_plist(file);
    const hid_t creation = H5Fget_create_plist(file);
    hsize_t userblock = 0;
    void* handle = nullptr;
    if (H5Fget_intent(file, &intent) >= 0 && intent == H5F_ACC_RDONLY && access >= 0 &&
        H5Pget_driver(access) == H5FD_SEC2 && creation >= 0 && H5Pget_userblock(creation, &userblock) >= 0 &&
        H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle != nullptr) {
        reader.fd = *static_cast<int*>(handle);
        reader.base = userblock;
    }
    if (creation >= 0) H5Pclose(creation);
    if (access >= 0) H5Pclose(access);
    H5Fclose(file);
    return reader;
}

// Reads exactly `size` bytes at file offset `at`; false on a short read.
bool read_exactly(int fd, std::uint64_t at, std::uint64_t size, unsigned char* out) {
    while (size > 0) {
        const ssize_t got = pread(fd, out, size, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        at += static_cast<std::uint64_t>(got);
        size -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Where a stored chunk is and how it is stored.
struct chunk_location {
    std::uint64_t row = 0, col = 0;  // first element
    std::uint64_t address = 0, size = 0;
    bool deflated = false;
};

// Locates the stored chunk at `offset`; `deflate` says whether the pipeline
// is deflate alone (else none). The stored size must be one the chunk can
// have before anything is allocated for it.
chunk_location locate_chunk(const H5::DataSet& dataset, const hsize_t* offset, bool deflate,
                            std::uint64_t chunk_bytes, std::uint64_t file_size) {
    unsigned filter_mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t stored = 0;
    if (H5Dget_chunk_info_by_coord(dataset.getId(), offset, &filter_mask, &address, &stored) < 0 ||
        address == HADDR_UNDEF)
        damaged_chunks(dataset);
    chunk_location at;
    at.address = address;
    at.size = stored;
    at.deflated = deflate && !(filter_mask & 1u);
    if (stored > file_size || address > file_size - stored ||
        (at.deflated ? stored == 0 || stored > max_deflated_size(chunk_bytes) || chunk_bytes > max_inflated_size(stored)
                     : stored != chunk_bytes))
        damaged_chunks(dataset);
    return at;
}

// The pipeline of a dataset: its filter ids in the order they were applied.
std::vector<H5Z_filter_t> pipeline(const H5::DataSet& dataset) {
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    std::vector<H5Z_filter_t> filters;
    const int count = properties.getNfilters();
    for (int i = 0; i < count; ++i) {
        unsigned flags = 0, config = 0;
        size_t values = 0;
        filters.push_back(H5Pget_filter2(properties.getId(), static_cast<unsigned>(i), &flags, &values, nullptr, 0,
                                         nullptr, &config));
    }
    return filters;
}

// ISA-L compression of one chunk into a zlib stream, made in a scratch
// buffer of the largest size: a batch of chunks then holds only their
// compressed bytes, not the worst case.
class deflater {
public:
    deflater() : level_buffer_(ISAL_DEF_LVL3_DEFAULT) {}

    void operator()(const unsigned char* in, std::uint64_t size, std::vector<unsigned char>& out) {
        scratch_.resize(max_deflated_size(size));
        // Zeroed first: the init leaves fields that the compressor reads,
        // and stack garbage there made the stored bytes vary between calls.
        isal_zstream stream{};
        isal_deflate_stateless_init(&stream);
        stream.level = isal_level;
        stream.level_buf = level_buffer_.data();
        stream.level_buf_size = static_cast<std::uint32_t>(level_buffer_.size());
        stream.gzip_flag = IGZIP_ZLIB;
        stream.end_of_stream = 1;
        stream.flush = NO_FLUSH;
        stream.next_in = const_cast<unsigned char*>(in);
        stream.avail_in = static_cast<std::uint32_t>(size);
        stream.next_out = scratch_.data();
        stream.avail_out = static_cast<std::uint32_t>(scratch_.size());
        if (isal_deflate_stateless(&stream) != COMP_OK) throw std::runtime_error("deflate: compression failed");
        out.assign(scratch_.begin(), scratch_.begin() + stream.total_out);
    }

private:
    std::vector<unsigned char> level_buffer_;
    std::vector<unsigned char> scratch_;
};

}  // namespace


std::uint64_t stored_element_size(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    if (!is_variable_length(type)) return type.getSize();
    const hid_t file = H5Iget_file_id(dataset.getId());
    const hid_t properties = file >= 0 ? H5Fget_create_plist(file) : -1;
    size_t address_size = 0, length_size = 0;
    const bool ok = properties >= 0 && H5Pget_sizes(properties, &address_size, &length_size) >= 0;
    if (properties >= 0) H5Pclose(properties);
    if (file >= 0) H5Fclose(file);
    if (!ok) damaged_chunks(dataset);
    return 8 + address_size;
}

std::uint64_t file_size_of(const H5::DataSet& dataset) {
    const hid_t file = H5Iget_file_id(dataset.getId());
    hsize_t size = 0;
    const bool ok = file >= 0 && H5Fget_filesize(file, &size) >= 0;
    if (file >= 0) H5Fclose(file);
    if (!ok) damaged_chunks(dataset);
    return size;
}

bool read_chunks_directly(const H5::DataSet& dataset, const H5::DataType& type, void* buffer) {
    std::vector<hsize_t> dims, chunk;
    if (!chunk_shape(dataset, dims, chunk) || dims.size() > 2) return false;
    const std::vector<H5Z_filter_t> filters = pipeline(dataset);
    const bool deflate = filters.size() == 1 && filters[0] == H5Z_FILTER_DEFLATE;
    if (!filters.empty() && !deflate) return false;
    const H5::DataType stored = dataset.getDataType();
    const H5T_class_t type_class = stored.getClass();
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT && type_class != H5T_STRING) return false;
    if (is_variable_length(stored) || H5Tequal(stored.getId(), type.getId()) <= 0) return false;
    chunk_grid g;
    g.rows = dims[0];
    g.chunk_rows = chunk[0];
    if (dims.size() == 2) g.cols = dims[1], g.chunk_cols = chunk[1];
    g.element_size = type.getSize();
    const std::uint64_t chunk_bytes = chunk_bytes_of(dataset, chunk);
    const std::uint64_t total = grid_size(dims, chunk);
    if (g.rows == 0 || g.cols == 0) return true;
    // Unwritten chunks read as the fill value: HDF5's own path does that.
    if (stored_chunk_count(dataset) != total) return false;
    const std::uint64_t file_size = file_size_of(dataset);
    // Chunks cut by the edges are decoded through a scratch chunk per thread.
    require_allocatable(chunk_bytes, 2, "chunk of dataset " + dataset.getObjName());

    auto* out = static_cast<unsigned char*>(buffer);
    const std::string damaged = damaged_chunks_message(dataset);
    std::vector<chunk_location> chunks;
    chunks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, std::uint64_t{1} << 20)));
    for (std::uint64_t gr = 0; gr < g.grid_rows(); ++gr) {
        for (std::uint64_t gc = 0; gc < g.grid_cols(); ++gc) {
            const hsize_t offset[2] = {gr * g.chunk_rows, gc * g.chunk_cols};
            chunks.push_back(locate_chunk(dataset, offset, deflate, chunk_bytes, file_size));
            chunks.back().row = offset[0];
            chunks.back().col = offset[1];
        }
    }
    const file_reader reader = direct_reader(dataset);
    if (reader.fd < 0) return false;
    // Every thread reads its own chunks from the file and decodes them.
    parallel_rows(chunks.size(), per_sample(chunk_bytes, inflate_units_per_byte), [&](std::size_t begin, std::size_t end) {
        inflater inflate;
        std::vector<unsigned char> stored, scratch;
        for (std::size_t i = begin; i < end; ++i) {
            const chunk_location& c = chunks[i];
            stored.resize(c.size);
            if (!read_exactly(reader.fd, reader.base + c.address, c.size, stored.data())) throw file_damage(damaged);
            place_chunk(g, c.row, c.col, c.deflated, stored.data(), c.size, out, inflate, scratch, damaged);
        }
    });
    return true;
}

void verify_stored_chunks(const H5::DataSet& dataset) {
    std::vector<hsize_t> dims, chunk;
    if (!chunk_shape(dataset, dims, chunk)) return;
    const std::uint64_t chunk_bytes = chunk_bytes_of(dataset, chunk);
    const std::vector<H5Z_filter_t> filters = pipeline(dataset);
    // One deflate at most: the size a second one must inflate to is unknown.
    if (std::count(filters.begin(), filters.end(), H5Z_FILTER_DEFLATE) > 1 ||
        std::any_of(filters.begin(), filters.end(), [](H5Z_filter_t id) {
            return id != H5Z_FILTER_DEFLATE && id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32;
        }))
        throw file_damage("unsupported filter in dataset " + dataset.getObjName());
    if (grid_size(dims, chunk) == 0 || stored_chunk_count(dataset) == 0) return;
    // Checksums add 4 bytes each; the stored size is bounded by the largest
    // deflated form of the chunk with all of them.
    const std::uint64_t bound = std::min(max_deflated_size(chunk_bytes) + 4 * filters.size(), file_size_of(dataset));
    require_allocatable(chunk_bytes, 2, "chunk of dataset " + dataset.getObjName());
    inflater inflate;
    std::vector<unsigned char> stored, decoded;
    for_each_grid_chunk(dataset, dims, chunk, [&](const indexed_chunk& c) {
        if (c.address == HADDR_UNDEF) return true;
        if (c.size == 0 || c.size > bound) damaged_chunks(dataset);
        stored.resize(c.size);
        std::uint32_t read_mask = 0;
        if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, c.offset, &read_mask, stored.data()) < 0)
            damaged_chunks(dataset);
        // Undo the sizes of the filters applied to this chunk, last first.
        std::vector<unsigned char>* bytes = &stored;
        for (std::size_t f = filters.size(); f-- > 0;) {
            if (c.filter_mask & (1u << f)) continue;
            if (filters[f] == H5Z_FILTER_FLETCHER32) {
                if (bytes->size() < 4) damaged_chunks(dataset);
                bytes->resize(bytes->size() - 4);
            } else if (filters[f] == H5Z_FILTER_DEFLATE) {
                // Checksums applied before the deflate still follow inside.
                std::uint64_t expected = chunk_bytes;
                for (std::size_t g = 0; g < f; ++g)
                    if (filters[g] == H5Z_FILTER_FLETCHER32 && !(c.filter_mask & (1u << g))) expected += 4;
                if (expected > max_inflated_size(bytes->size())) damaged_chunks(dataset);
                decoded.resize(expected);
                if (!inflate(bytes->data(), bytes->size(), decoded.data(), expected)) damaged_chunks(dataset);
                bytes = &decoded;
            }
        }
        if (bytes->size() != chunk_bytes) damaged_chunks(dataset);
        return true;
    });
}

bool all_chunks_written(const H5::DataSet& dataset) {
    std::vector<hsize_t> dims, chunk;
    if (chunk_shape(dataset, dims, chunk)) {
        const std::uint64_t total = grid_size(dims, chunk);
        if (total == 0) return true;
        if (stored_chunk_count(dataset) != total) return false;
        // The count alone can lie: a damaged index may hold chunks at
        // coordinates outside the grid in place of ones inside it.
        return for_each_grid_chunk(dataset, dims, chunk,
                                   [](const indexed_chunk& c) { return c.address != HADDR_UNDEF; });
    }
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset.getId(), &status) < 0) damaged_chunks(dataset);
    return status == H5D_SPACE_STATUS_ALLOCATED || dataset.getSpace().getSimpleExtentNpoints() == 0;
}

chunked_matrix_writer::chunked_matrix_writer(H5::Group& location, const std::string& name,
                                             const H5::DataType& type, std::uint64_t rows, std::uint64_t cols,
                                             std::uint64_t chunk_rows)
    : name_(name), rows_(rows) {
    const hsize_t dims[2] = {rows, cols};
    H5::DataSpace space(2, dims);
    H5::DSetCreatPropList properties;
    if (rows > 0 && cols > 0) {
        chunk_rows_ = std::max<std::uint64_t>(1, std::min(chunk_rows, rows));  // HDF5: no chunk beyond the data
        const hsize_t chunk[2] = {chunk_rows_, cols};
        properties.setChunk(2, chunk);
        properties.setDeflate(hdf5_deflate_level);
        row_bytes_ = cols * type.getSize();
    }
    dataset_ = location.createDataSet(name, type, space, properties);
}

void chunked_matrix_writer::append(const void* values, std::uint64_t count) {
    if (count > rows_ - rows_given_) throw std::logic_error("more rows than dataset " + name_ + " has");
    rows_given_ += count;
    if (row_bytes_ == 0 || count == 0) return;
    const auto* in = static_cast<const unsigned char*>(values);
    const std::uint64_t chunk_bytes = chunk_rows_ * row_bytes_;
    std::vector<const unsigned char*> chunks;
    if (pending_rows_ > 0) {  // complete the chunk begun by earlier rows
        const std::uint64_t n = std::min(count, chunk_rows_ - pending_rows_);
        std::memcpy(pending_.data() + pending_rows_ * row_bytes_, in, n * row_bytes_);
        pending_rows_ += n;
        in += n * row_bytes_;
        count -= n;
        if (pending_rows_ < chunk_rows_) return;
        chunks.push_back(pending_.data());
    }
    for (; count >= chunk_rows_; count -= chunk_rows_, in += chunk_bytes) chunks.push_back(in);
    write_chunks(chunks);
    pending_rows_ = count;
    if (count == 0) return;
    pending_.resize(chunk_bytes);
    std::memcpy(pending_.data(), in, count * row_bytes_);
}

void chunked_matrix_writer::finish() {
    if (rows_given_ != rows_) throw std::logic_error("fewer rows than dataset " + name_ + " has");
    if (pending_rows_ == 0) return;
    // HDF5 stores edge chunks whole, zero-filled.
    std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_rows_ * row_bytes_), pending_.end(), 0);
    pending_rows_ = 0;
    write_chunks({pending_.data()});
}

void chunked_matrix_writer::write_chunks(const std::vector<const unsigned char*>& chunks) {
    const std::uint64_t chunk_bytes = chunk_rows_ * row_bytes_;
    const std::uint64_t per_batch = std::max<std::uint64_t>(1, write_batch_bytes / chunk_bytes);
    std::vector<std::vector<unsigned char>> compressed(std::min<std::uint64_t>(per_batch, chunks.size()));
    for (std::uint64_t first = 0; first < chunks.size(); first += per_batch) {
        const std::uint64_t count = std::min<std::uint64_t>(per_batch, chunks.size() - first);
        const row_cost cost = per_sample(chunk_bytes, deflate_units_per_byte);
        parallel_rows(count, cost, [&](std::size_t begin, std::size_t end) {
            deflater deflate;
            for (std::size_t i = begin; i < end; ++i) deflate(chunks[first + i], chunk_bytes, compressed[i]);
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            const hsize_t offset[2] = {chunks_written_ * chunk_rows_, 0};
            if (H5Dwrite_chunk(dataset_.getId(), H5P_DEFAULT, 0, offset, compressed[i].size(),
                               compressed[i].data()) < 0)
                throw H5::DataSetIException("H5Dwrite_chunk", "cannot write a chunk of " + name_);
            ++chunks_written_;
        }
    }
}

void write_chunked_2d(H5::Group& location, const std::string& name, const H5::DataType& type, const void* values,
                      std::uint64_t rows, std::uint64_t cols, std::uint64_t chunk_rows) {
    chunked_matrix_writer writer(location, name, type, rows, cols, chunk_rows);
    writer.append(values, rows);
    writer.finish();
}

}  // namespace ondavex

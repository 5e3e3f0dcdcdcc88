#include "io/hdf5/chunk_io.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/parallel.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/safe_read.hpp"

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
// Decoded bytes of the chunks a read fetches before it decodes them: a
// block big enough to keep every core busy, small enough that stopping
// between blocks is quick and the stored copies held stay small.
constexpr std::uint64_t read_block_bytes = std::uint64_t{32} << 20;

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

// Inflates a zlib stream into `expected` bytes at `out`: when `whole`, the
// stream must decode to exactly them (its checksum checked); otherwise only
// its first `expected` bytes are decoded and the rest is left. False when
// the stream is damaged or decodes to fewer bytes.
bool inflate_into(inflate_state& state, const unsigned char* in, std::uint64_t size, unsigned char* out,
                  std::uint64_t expected, bool whole) {
    if (size > UINT32_MAX || expected > UINT32_MAX) return false;
    isal_inflate_init(&state);
    state.crc_flag = IGZIP_ZLIB;
    state.next_in = const_cast<unsigned char*>(in);
    state.avail_in = static_cast<std::uint32_t>(size);
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(expected);
    const int result = whole ? isal_inflate_stateless(&state) : isal_inflate(&state);
    return result == ISAL_DECOMP_OK && state.total_out == expected;
}

// One decoder per thread: ISA-L's state is too large for the stack.
struct inflater {
    std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
    bool operator()(const unsigned char* in, std::uint64_t size, unsigned char* out, std::uint64_t expected) {
        return inflate_into(*state, in, size, out, expected, true);
    }
    bool prefix(const unsigned char* in, std::uint64_t size, unsigned char* out, std::uint64_t wanted) {
        return inflate_into(*state, in, size, out, wanted, false);
    }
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

// The stored size of the chunk whose first element is at `offset`, looked
// up by its coordinates; 0 when no chunk is stored there.
std::uint64_t stored_size_at(const H5::DataSet& dataset, const hsize_t* offset) {
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(dataset.getId(), offset, &size) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return 0;
    }
    return size;
}

// A position of the chunk grid and the stored size of its chunk (0: none).
struct indexed_chunk {
    const hsize_t* offset = nullptr;  // first element, one per dimension
    std::uint64_t size = 0;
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
        if (!visit(indexed_chunk{offset.data(), stored_size_at(dataset, offset.data())})) return false;
        std::size_t i = rank;
        while (i > 0 && ++position[i - 1] == ceil_div(dims[i - 1], chunk[i - 1])) position[--i] = 0;
        if (i == 0) return true;
    }
}

// The stored bytes of all chunks as a walk of the chunk index finds them.
// Looked up one by one, the chunks of an intact index add up to the same.
std::uint64_t indexed_bytes(const H5::DataSet& dataset) { return H5Dget_storage_size(dataset.getId()); }

// A stored chunk to decode: its stored bytes, fetched by HDF5, or where
// they are in the file for the decoding thread to read.
struct fetched_chunk {
    std::uint64_t row = 0, col = 0;  // first element
    std::uint64_t address = 0, size = 0;  // stored bytes, at an offset of the file
    std::vector<unsigned char> bytes;  // stored bytes, when HDF5 fetched them
    bool deflated = false;
};

// Reads `count` bytes at `offset` of a file; false when it ends before them.
bool read_at(int descriptor, std::uint64_t offset, unsigned char* to, std::uint64_t count) {
    while (count > 0) {
        const ssize_t got = ::pread(descriptor, to, std::min<std::uint64_t>(count, std::uint64_t{1} << 30),
                                    static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Stored bytes of a deflated chunk read before inflating its first
// `wanted` bytes: their share of the stream, with slack for rows that
// compress worse than the chunk's average.
std::uint64_t first_read_size(std::uint64_t stored, std::uint64_t wanted, std::uint64_t chunk_bytes) {
    const double share = static_cast<double>(wanted) / static_cast<double>(chunk_bytes);
    const auto estimate = static_cast<std::uint64_t>(static_cast<double>(stored) * share * 1.125) + 4096;
    return std::min(stored, estimate);
}

// Inflates the first `wanted` bytes of the zlib stream of `c` (stored in
// the file) into `out`, reading the stream into `in`: first the part that
// likely holds them, then, only if inflating that part leaves them short,
// the rest. False when the stream is damaged, shorter, or the file ends.
bool inflate_stored_prefix(inflate_state& state, int descriptor, const fetched_chunk& c, std::vector<unsigned char>& in,
                           unsigned char* out, std::uint64_t wanted, std::uint64_t chunk_bytes) {
    if (c.size > UINT32_MAX || wanted > UINT32_MAX) return false;
    in.resize(c.size);
    std::uint64_t have = first_read_size(c.size, wanted, chunk_bytes);
    if (!read_at(descriptor, c.address, in.data(), have)) return false;
    isal_inflate_init(&state);
    state.crc_flag = IGZIP_ZLIB;
    state.next_in = in.data();
    state.avail_in = static_cast<std::uint32_t>(have);
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(wanted);
    for (;;) {
        if (isal_inflate(&state) != ISAL_DECOMP_OK) return false;
        if (state.total_out == wanted) return true;
        if (state.block_state == ISAL_BLOCK_FINISH || state.avail_in != 0 || have == c.size) return false;
        // The input ran out first: the rest of the stream.
        if (!read_at(descriptor, c.address + have, in.data() + have, c.size - have)) return false;
        state.next_in = in.data() + have;
        state.avail_in = static_cast<std::uint32_t>(c.size - have);
        have = c.size;
    }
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

// HDF5's own descriptor of the file of `dataset` and where HDF5's address
// space begins in it (after a user block), when chunks may be read there
// directly: a file opened read-only through the default driver, whose
// bytes HDF5 neither buffers nor changes. Descriptor -1 otherwise.
std::pair<int, std::uint64_t> readable_descriptor(const H5::DataSet& dataset) {
    const hid_t file = H5Iget_file_id(dataset.getId());
    if (file < 0) return {-1, 0};
    unsigned intent = 0;
    hsize_t userblock = 0;
    void* handle = nullptr;
    const hid_t access = H5Fget_access_plist(file), creation = H5Fget_create_plist(file);
    const bool ok = access >= 0 && creation >= 0 && H5Fget_intent(file, &intent) >= 0 &&
                    intent == H5F_ACC_RDONLY && H5Pget_driver(access) == H5FD_SEC2 &&
                    H5Pget_userblock(creation, &userblock) >= 0 &&
                    H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle != nullptr;
    if (access >= 0) H5Pclose(access);
    if (creation >= 0) H5Pclose(creation);
    H5Fclose(file);
    H5Eclear2(H5E_DEFAULT);
    if (!ok) return {-1, 0};
    return {*static_cast<int*>(handle), userblock};
}

block_observer quiet_observer;
block_observer* default_block_observer = &quiet_observer;

}  // namespace

void set_default_observer(block_observer* observer) { default_block_observer = observer ? observer : &quiet_observer; }

block_observer& default_observer() { return *default_block_observer; }

void after_block(block_observer& observer, std::uint64_t done, std::uint64_t total) {
    observer.between_blocks(done, total);
    if (watched_work::active()) observer.progress(done, total);
}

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

matrix_reader::matrix_reader(const H5::DataSet& dataset, const H5::DataType& type) : dataset_(dataset), type_(type) {
    const std::vector<hsize_t> extent = checked_extent(dataset);
    rank_ = static_cast<int>(extent.size());
    if (rank_ < 1 || rank_ > 2) throw std::invalid_argument("dataset " + dataset.getObjName() + " is not 1-D or 2-D");
    rows_ = extent[0];
    if (rank_ == 2) cols_ = extent[1];
    element_size_ = type.getSize();
    std::vector<hsize_t> dims, chunk;
    if (!chunk_shape(dataset, dims, chunk)) return;
    chunk_rows_ = chunk[0];
    if (rank_ == 2) chunk_cols_ = chunk[1];
    const std::vector<H5Z_filter_t> filters = pipeline(dataset);
    deflate_ = filters.size() == 1 && filters[0] == H5Z_FILTER_DEFLATE;
    const H5::DataType stored = dataset.getDataType();
    const H5T_class_t type_class = stored.getClass();
    if ((!filters.empty() && !deflate_) ||
        (type_class != H5T_INTEGER && type_class != H5T_FLOAT && type_class != H5T_STRING) ||
        is_variable_length(stored) || H5Tequal(stored.getId(), type.getId()) <= 0 || rows_ == 0 || cols_ == 0)
        return;
    chunk_bytes_ = chunk_bytes_of(dataset, chunk);
    // Unwritten chunks read as the fill value: HDF5's own path does that.
    if (stored_chunk_count(dataset) != grid_size(dims, chunk)) return;
    file_size_ = file_size_of(dataset);
    indexed_bytes_ = indexed_bytes(dataset);
    std::tie(descriptor_, base_) = readable_descriptor(dataset);
    direct_ = true;
}

void matrix_reader::read(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end,
                         void* out, block_observer* observer) const {
    if (col_begin > col_end || col_end > cols_) throw std::out_of_range("columns outside dataset " + dataset_.getObjName());
    std::uint64_t previous_end = 0;
    for (const row_run& run : runs) {
        if (run.begin > run.end || run.end > rows_ || run.begin < previous_end)
            throw std::out_of_range("rows outside dataset " + dataset_.getObjName() + " or out of order");
        previous_end = run.end;
    }
    block_observer& told = observer ? *observer : default_observer();
    if (col_begin == col_end || runs.empty()) return;
    auto* bytes = static_cast<unsigned char*>(out);
    if (direct_)
        read_chunks(runs, col_begin, col_end, bytes, told);
    else
        read_slabs(runs, col_begin, col_end, bytes, told);
}

void matrix_reader::read_chunks(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end,
                                unsigned char* out, block_observer& observer) const {
    const H5::DataSet& dataset = dataset_;
    const std::uint64_t es = element_size_, width = col_end - col_begin, chunk_bytes = chunk_bytes_;
    require_allocatable(chunk_bytes, 2, "chunk of dataset " + dataset.getObjName());
    // The rows of the chunk grid that hold asked rows, each once, ascending.
    std::vector<std::uint64_t> grid_rows;
    for (const row_run& run : runs) {
        if (run.begin == run.end) continue;
        for (std::uint64_t g = run.begin / chunk_rows_; g <= (run.end - 1) / chunk_rows_; ++g)
            if (grid_rows.empty() || grid_rows.back() < g) grid_rows.push_back(g);
    }
    const std::uint64_t first_col = col_begin / chunk_cols_, per_row = (col_end - 1) / chunk_cols_ + 1 - first_col;
    const std::uint64_t total = grid_rows.size() * per_row;
    const bool every_chunk = grid_rows.size() == ceil_div(rows_, chunk_rows_) && per_row == ceil_div(cols_, chunk_cols_);
    std::uint64_t fetched_bytes = 0;
    const std::uint64_t per_block = std::max<std::uint64_t>(1, read_block_bytes / chunk_bytes);
    const std::string damaged = damaged_chunks_message(dataset);
    const bool from_file = descriptor_ >= 0;
    std::vector<fetched_chunk> block(static_cast<std::size_t>(std::min(per_block, total)));
    // Places a decoded chunk's part that was asked for; `decoded` holds the
    // chunk from its first row through the last asked one.
    const auto place = [&](const fetched_chunk& c, const unsigned char* decoded) {
        const std::uint64_t row_end = std::min(c.row + chunk_rows_, rows_);
        const std::uint64_t col_first = std::max(c.col, col_begin), col_last = std::min(c.col + chunk_cols_, col_end);
        auto run = std::partition_point(runs.begin(), runs.end(), [&](const row_run& r) { return r.end <= c.row; });
        for (; run != runs.end() && run->begin < row_end; ++run)
            for (std::uint64_t r = std::max(run->begin, c.row); r < std::min(run->end, row_end); ++r)
                std::memcpy(out + ((run->to + r - run->begin) * width + col_first - col_begin) * es,
                            decoded + ((r - c.row) * chunk_cols_ + col_first - c.col) * es, (col_last - col_first) * es);
    };
    // Bytes of a chunk up to the end of the last asked row it holds: a
    // deflated chunk is inflated no further.
    const auto needed_bytes = [&](const fetched_chunk& c) {
        const std::uint64_t row_end = std::min(c.row + chunk_rows_, rows_);
        auto after = std::partition_point(runs.begin(), runs.end(), [&](const row_run& r) { return r.begin < row_end; });
        const std::uint64_t last = after == runs.begin() ? c.row : std::max(c.row, std::min(std::prev(after)->end, row_end));
        return (last - c.row) * chunk_cols_ * es;
    };
    // Where the `wanted` bytes of a chunk decode straight into the result:
    // whole rows, all in one run from the chunk's first row on.
    const auto in_place = [&](const fetched_chunk& c, std::uint64_t wanted) -> unsigned char* {
        if (chunk_cols_ != cols_ || width != cols_) return nullptr;
        auto run = std::partition_point(runs.begin(), runs.end(), [&](const row_run& r) { return r.end <= c.row; });
        if (run == runs.end() || run->begin > c.row || (run->end - c.row) * width * es < wanted) return nullptr;
        return out + (run->to + c.row - run->begin) * width * es;
    };
    for (std::uint64_t first = 0; first < total; first += per_block) {
        const std::uint64_t count = std::min(per_block, total - first);
        // HDF5 is called from this thread only: it looks the chunks up and,
        // unless the decoding threads read them from the file, fetches them.
        for (std::uint64_t i = 0; i < count; ++i) {
            fetched_chunk& c = block[i];
            c.row = grid_rows[(first + i) / per_row] * chunk_rows_;
            c.col = (first_col + (first + i) % per_row) * chunk_cols_;
            const hsize_t offset[2] = {c.row, c.col};
            unsigned filter_mask = 0;
            haddr_t address = HADDR_UNDEF;
            hsize_t size = 0;
            if (H5Dget_chunk_info_by_coord(dataset.getId(), offset, &filter_mask, &address, &size) < 0 ||
                address == HADDR_UNDEF || size == 0 || size > file_size_ ||
                (deflate_ ? size > max_deflated_size(chunk_bytes) : size != chunk_bytes))
                damaged_chunks(dataset);
            c.size = size;
            c.deflated = deflate_ && !(filter_mask & 1u);
            if (c.deflated ? chunk_bytes > max_inflated_size(size) : size != chunk_bytes) damaged_chunks(dataset);
            fetched_bytes += size;
            if (from_file) {
                if (address > file_size_ || base_ > file_size_ - address || size > file_size_ - base_ - address)
                    damaged_chunks(dataset);
                c.address = base_ + address;
                continue;
            }
            c.bytes.resize(size);
            std::uint32_t fetched_mask = 0;
            if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &fetched_mask, c.bytes.data()) < 0 ||
                fetched_mask != filter_mask)
                damaged_chunks(dataset);
        }
        observer.decode([&] {
            parallel_rows(count, per_sample(chunk_bytes, inflate_units_per_byte), [&](std::size_t begin, std::size_t end) {
                inflater inflate;
                std::vector<unsigned char> stored, scratch;
                // The first `bytes` stored bytes of a chunk.
                const auto stored_part = [&](const fetched_chunk& c, std::uint64_t bytes) -> const unsigned char* {
                    if (!from_file) return c.bytes.data();
                    stored.resize(bytes);
                    if (!read_at(descriptor_, c.address, stored.data(), bytes)) throw file_damage(damaged);
                    return stored.data();
                };
                for (std::size_t i = begin; i < end; ++i) {
                    const fetched_chunk& c = block[i];
                    const std::uint64_t wanted = needed_bytes(c);
                    unsigned char* target = in_place(c, wanted);
                    if (!c.deflated) {  // stored as decoded
                        if (!target)
                            place(c, stored_part(c, wanted));
                        else if (!from_file)
                            std::memcpy(target, c.bytes.data(), wanted);
                        else if (!read_at(descriptor_, c.address, target, wanted))
                            throw file_damage(damaged);
                        continue;
                    }
                    unsigned char* decoded = target;
                    if (!target) {
                        scratch.resize(chunk_bytes);
                        decoded = scratch.data();
                    }
                    bool ok = false;
                    if (wanted == chunk_bytes)
                        ok = inflate(stored_part(c, c.size), c.size, decoded, chunk_bytes);
                    else if (from_file)
                        ok = inflate_stored_prefix(*inflate.state, descriptor_, c, stored, decoded, wanted, chunk_bytes);
                    else
                        ok = inflate.prefix(c.bytes.data(), c.size, decoded, wanted);
                    if (!ok) throw file_damage(damaged);
                    if (!target) place(c, decoded);
                }
            });
        });
        after_block(observer, first + count, total);
    }
    if (every_chunk && fetched_bytes != indexed_bytes_) damaged_chunks(dataset);
}

void matrix_reader::read_slabs(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end,
                               unsigned char* out, block_observer& observer) const {
    const std::uint64_t width = col_end - col_begin, row_bytes = width * element_size_;
    std::uint64_t rows_per_read = std::max<std::uint64_t>(1, read_block_bytes / row_bytes);
    if (dataset_.getCreatePlist().getLayout() == H5D_CHUNKED) {
        if (!*verified_) verify_stored_chunks(dataset_);
        *verified_ = true;
        // HDF5 keeps bookkeeping per chunk one read touches.
        const std::uint64_t across = (col_end - 1) / chunk_cols_ + 1 - col_begin / chunk_cols_;
        rows_per_read = std::min(rows_per_read, std::max<std::uint64_t>(1, max_chunks_per_read / across) * chunk_rows_);
    }
    std::uint64_t total = 0, done = 0;
    for (const row_run& run : runs) total += run.end - run.begin;
    for (const row_run& run : runs) {
        for (std::uint64_t row = run.begin; row < run.end; row += rows_per_read) {
            const hsize_t n = std::min(rows_per_read, run.end - row);
            const hsize_t start[2] = {row, col_begin}, count[2] = {n, width};
            H5::DataSpace slab = dataset_.getSpace();
            slab.selectHyperslab(H5S_SELECT_SET, count, start);
            H5::DataSpace memory(rank_, count);
            dataset_.read(out + (run.to + row - run.begin) * row_bytes, type_, memory, slab);
            done += n;
            after_block(observer, done, total);
        }
    }
}

bool read_chunks_directly(const H5::DataSet& dataset, const H5::DataType& type, void* buffer,
                          block_observer* observer) {
    const H5::DSetCreatPropList properties = dataset.getCreatePlist();
    const int rank = dataset.getSpace().getSimpleExtentNdims();
    if (properties.getLayout() != H5D_CHUNKED || rank < 1 || rank > 2) return false;
    const matrix_reader reader(dataset, type);
    if (!reader.direct()) return false;
    reader.read({row_run{0, reader.rows(), 0}}, 0, reader.cols(), buffer, observer);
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
        if (c.size == 0) return true;
        if (c.size > bound) damaged_chunks(dataset);
        stored.resize(c.size);
        std::uint32_t filter_mask = 0;
        if (H5Dread_chunk(dataset.getId(), H5P_DEFAULT, c.offset, &filter_mask, stored.data()) < 0)
            damaged_chunks(dataset);
        // Undo the sizes of the filters applied to this chunk, last first.
        std::vector<unsigned char>* bytes = &stored;
        for (std::size_t f = filters.size(); f-- > 0;) {
            if (filter_mask & (1u << f)) continue;
            if (filters[f] == H5Z_FILTER_FLETCHER32) {
                if (bytes->size() < 4) damaged_chunks(dataset);
                bytes->resize(bytes->size() - 4);
            } else if (filters[f] == H5Z_FILTER_DEFLATE) {
                // Checksums applied before the deflate still follow inside.
                std::uint64_t expected = chunk_bytes;
                for (std::size_t g = 0; g < f; ++g)
                    if (filters[g] == H5Z_FILTER_FLETCHER32 && !(filter_mask & (1u << g))) expected += 4;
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
        std::uint64_t bytes = 0;
        if (!for_each_grid_chunk(dataset, dims, chunk, [&](const indexed_chunk& c) {
                bytes += c.size;
                return c.size != 0;
            }))
            return false;
        if (bytes != indexed_bytes(dataset)) damaged_chunks(dataset);
        return true;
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
        // Compressing makes no HDF5 call: the observer may let other threads run meanwhile.
        default_observer().decode([&] {
            parallel_rows(count, cost, [&](std::size_t begin, std::size_t end) {
                deflater deflate;
                for (std::size_t i = begin; i < end; ++i) deflate(chunks[first + i], chunk_bytes, compressed[i]);
            });
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            const hsize_t offset[2] = {chunks_written_ * chunk_rows_, 0};
            if (H5Dwrite_chunk(dataset_.getId(), H5P_DEFAULT, 0, offset, compressed[i].size(),
                               compressed[i].data()) < 0)
                throw H5::DataSetIException("H5Dwrite_chunk", "cannot write a chunk of " + name_);
            ++chunks_written_;
        }
        default_observer().between_blocks(chunks_written_, ceil_div(rows_, chunk_rows_));
        if (watched_) default_observer().progress(chunks_written_, ceil_div(rows_, chunk_rows_));
    }
}

void write_chunked_2d(H5::Group& location, const std::string& name, const H5::DataType& type, const void* values,
                      std::uint64_t rows, std::uint64_t cols, std::uint64_t chunk_rows) {
    chunked_matrix_writer writer(location, name, type, rows, cols, chunk_rows);
    writer.append(values, rows);
    writer.finish();
}

}  // namespace ondavex

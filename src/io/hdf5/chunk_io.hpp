// Chunks of HDF5 datasets read and written directly: the stored bytes of each
// chunk go through the compressor on all cores instead of HDF5's
// single-threaded filter pipeline. Files keep exactly the layout HDF5 itself
// writes (chunk shapes, the deflate filter in the pipeline, zlib streams).
//
// Reading is bounded by what a chunk must hold: a stored chunk that does not
// decode to exactly its declared bytes is damage, never a read or write
// outside a buffer. Readers call read_whole_dataset (io/hdf5/safe_read.hpp)
// or matrix_reader, which take the direct path where it applies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <H5Cpp.h>

namespace ondavex {

// Chunks one HDF5 read may touch: HDF5 keeps about a kilobyte per chunk.
constexpr std::uint64_t max_chunks_per_read = 16384;

// Size of one element of `dataset` as stored in the file. A variable-length
// element is stored as a heap reference (4-byte length, address, 4-byte
// index), not as it is held in memory.
std::uint64_t stored_element_size(const H5::DataSet& dataset);

// Size of the file that holds `dataset`.
std::uint64_t file_size_of(const H5::DataSet& dataset);

// Rows [begin, end) of a dataset, placed in a result from its row `to` on.
struct row_run {
    std::uint64_t begin = 0, end = 0, to = 0;
};

// What a long read or write tells its caller between blocks, and how it
// runs the decoding of a block (which makes no HDF5 call and touches only
// buffers the reader owns, so a caller may let other threads run meanwhile).
class block_observer {
public:
    virtual ~block_observer() = default;
    // `done` of `total` steps are done; may throw to stop the work.
    virtual void between_blocks(std::uint64_t done, std::uint64_t total) { (void)done, (void)total; }
    virtual void decode(const std::function<void()>& work) { work(); }
    // The watched work (see watched_work) has done `done` of `total` steps.
    virtual void progress(std::uint64_t done, std::uint64_t total) { (void)done, (void)total; }
};

// A flag of the calling thread, raised while a scope of type Scope lives:
// what a call deep inside may need to know without being handed it.
template <class Scope>
class thread_scope {
public:
    thread_scope() { ++depth(); }
    ~thread_scope() { --depth(); }
    thread_scope(const thread_scope&) = delete;
    thread_scope& operator=(const thread_scope&) = delete;
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int scopes = 0;
        return scopes;
    }
};

// While one lives on a thread, the reads made there and the writers created
// there tell their observer's progress(): an operation watches the one big
// dataset it moves, so that the small ones around it do not restart the count.
class watched_work : public thread_scope<watched_work> {};

// What a read tells its observer after each block: between_blocks, and
// progress when the work is watched.
void after_block(block_observer& observer, std::uint64_t done, std::uint64_t total);

// The observer of reads and writes that are given none: the host process
// sets one (not owned, living as long as the process) so that an interrupt
// stops every long read and write between blocks.
void set_default_observer(block_observer* observer);
block_observer& default_observer();

// A dataset of rank 1 or 2 (a vector is one column) read by rows and a
// range of columns. Chunks stored unfiltered or with deflate alone, as the
// memory type, all written, are fetched in blocks and only those that hold
// the asked rows and columns are decoded, on all cores, straight into the
// result where a chunk covers whole rows of it. Any other dataset is read
// by HDF5 slab by slab, after its stored chunks were checked. Every chunk
// is looked up in the chunk index by its coordinates, so a read costs in
// proportion to the chunks it touches. Damaged chunks throw file_damage.
class matrix_reader {
public:
    matrix_reader(const H5::DataSet& dataset, const H5::DataType& type);

    std::uint64_t rows() const { return rows_; }
    std::uint64_t cols() const { return cols_; }
    // Rows per chunk (1 for a dataset not chunked).
    std::uint64_t chunk_rows() const { return chunk_rows_; }
    // Whether chunks are decoded here rather than by HDF5.
    bool direct() const { return direct_; }

    // Reads the rows of `runs` (ascending, disjoint, within the dataset),
    // columns [col_begin, col_end), into `out`: rows of col_end - col_begin
    // elements of the memory type.
    void read(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end, void* out,
              block_observer* observer = nullptr) const;

private:
    void read_chunks(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end,
                     unsigned char* out, block_observer& observer) const;
    void read_slabs(const std::vector<row_run>& runs, std::uint64_t col_begin, std::uint64_t col_end,
                    unsigned char* out, block_observer& observer) const;

    H5::DataSet dataset_;
    H5::DataType type_;
    int rank_ = 1;
    std::uint64_t rows_ = 0, cols_ = 1, chunk_rows_ = 1, chunk_cols_ = 1, element_size_ = 1;
    std::uint64_t chunk_bytes_ = 0, file_size_ = 0, indexed_bytes_ = 0;
    bool direct_ = false, deflate_ = false;
    // HDF5's descriptor of the file, read by the decoding threads (-1: HDF5
    // fetches the stored chunks), and the file offset of HDF5 address 0.
    int descriptor_ = -1;
    std::uint64_t base_ = 0;
    // Stored chunks checked before HDF5 decodes them; shared by copies and
    // set by whichever read verifies first (reads may run on several threads).
    std::shared_ptr<std::atomic<bool>> verified_ = std::make_shared<std::atomic<bool>>(false);
};

// Reads all of a dataset that matrix_reader decodes itself into `buffer`
// (row-major, its element count times the type's size); returns false,
// having read nothing, for any other dataset.
bool read_chunks_directly(const H5::DataSet& dataset, const H5::DataType& type, void* buffer,
                          block_observer* observer = nullptr);

// Checks every stored chunk of a chunked dataset before HDF5 decodes it:
// its filters must be ones HDF5 undoes within bounds (deflate, shuffle,
// Fletcher-32) and, undone, give exactly the chunk's bytes; file_damage
// otherwise.
void verify_stored_chunks(const H5::DataSet& dataset);

// Whether every chunk of a chunked dataset is stored (a dataset of another
// layout: whether its storage is allocated or it is empty). An index whose
// chunks, looked up one by one, disagree with a walk of it is file_damage.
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
    bool watched_ = watched_work::active();
};

// A whole matrix through chunked_matrix_writer.
void write_chunked_2d(H5::Group& location, const std::string& name, const H5::DataType& type, const void* values,
                      std::uint64_t rows, std::uint64_t cols, std::uint64_t chunk_rows);

}  // namespace ondavex

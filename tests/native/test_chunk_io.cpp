/*
 * Exercises the HDF5 chunk I/O layer on temporary files. It covers the parallel chunk writer and
 * the row-by-row chunked_matrix_writer, the direct chunk reader against HDF5's own pipeline,
 * matrix_reader over row runs and column ranges in many chunk layouts, and the observer hooks that
 * carry block boundaries and progress. Each test writes a file, closes it, reopens it read-only
 * and compares what comes back with the source array. The observer test installs its counter as
 * the process-wide default through a scope guard, so the earlier observer is back in place after
 * the test ends, however it ends.
 */
#include <H5Cpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.hpp"
#include "io/hdf5/chunk_io.hpp"
#include "io/hdf5/safe_read.hpp"
#include "temp_files.hpp"

using namespace native_tests;
using namespace ondavex;

// A float32 matrix (as the dataset file stores) through the parallel chunk
// writer, read back by HDF5's own pipeline and by the direct chunk reader.
static registrar chunk_round_trip("chunked float32 matrix: parallel writer, HDF5 and direct reads agree", [] {
    // mkdtemp rewrites the XXXXXX in place, so the name must live in a writable array, not a
    // string literal.
    char folder[] = "/tmp/ondavex_native_XXXXXX";
    check(mkdtemp(folder) != nullptr, "mkdtemp");
    const std::string path = std::string(folder) + "/x.h5";
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    // The cases are 128-row chunks with a partial last chunk (1000 = 7·128 + 104), one chunk
    // holding every row, an 8-row chunk larger than the 3-row matrix, and an empty 0×4 matrix.
    for (const auto& [rows, cols, chunk_rows] : std::vector<std::array<std::uint64_t, 3>>{
             {1000, 300, 128}, {1000, 300, 1000}, {3, 5, 8}, {0, 4, 1}}) {
        std::vector<float> values(rows * cols);
        // Rounding to quarters makes every value exact in float and in double, so the equality
        // checks below hold bit for bit.
        for (float& v : values) v = std::round(noise(random) * 4.0f) / 4.0f;
        {
            H5::H5File file(path, H5F_ACC_TRUNC);
            write_chunked_2d(file, "X", H5::PredType::NATIVE_FLOAT, values.data(), rows, cols, chunk_rows);
        }
        H5::H5File file(path, H5F_ACC_RDONLY);
        H5::DataSet dataset = file.openDataSet("X");
        std::vector<float> by_hdf5(values.size(), -1.0f), direct(values.size(), -1.0f);
        // HDF5's own read and the property checks run only for matrices with elements.
        if (!values.empty()) {
            dataset.read(by_hdf5.data(), H5::PredType::NATIVE_FLOAT);
            check(by_hdf5 == values, "HDF5 reads what the chunk writer wrote");
            const H5::DSetCreatPropList properties = dataset.getCreatePlist();
            // One filter and a chunked layout are expected, so the writer must have stored
            // deflated chunks.
            check(properties.getNfilters() == 1 && properties.getLayout() == H5D_CHUNKED, "deflate in the pipeline");
        }
        // The returned flag tells whether the direct path was taken. It must be true for each
        // non-empty matrix and false for the empty one.
        check(read_chunks_directly(dataset, H5::PredType::NATIVE_FLOAT, direct.data()) == !values.empty(),
              "direct path taken for chunked data");
        // read_whole_dataset fills direct again for every case, the empty one included, and is
        // given the element size in bytes.
        read_whole_dataset(dataset, H5::PredType::NATIVE_FLOAT, direct.data(), sizeof(float));
        check(direct == values, "direct read");
        std::vector<double> converted(values.size());
        if (!values.empty()) {  // another memory type: HDF5 converts, after the chunks were checked
            // A memory type other than the stored float makes read_chunks_directly decline and
            // return false.
            check(!read_chunks_directly(dataset, H5::PredType::NATIVE_DOUBLE, converted.data()), "no direct path");
            read_whole_dataset(dataset, H5::PredType::NATIVE_DOUBLE, converted.data(), sizeof(double));
            // std::equal compares each float against its double conversion. The comparison is
            // exact because the values are quarters.
            check(std::equal(values.begin(), values.end(), converted.begin()), "converted read");
        }
    }
    std::remove(path.c_str());
    rmdir(folder);
});

namespace {

// Every stored chunk of a 2-D dataset chunked by whole rows, as stored.
std::vector<std::vector<unsigned char>> stored_chunks(const std::string& path) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    H5::DataSet dataset = file.openDataSet("X");
    hsize_t dims[2] = {0, 0}, chunk[2] = {0, 0};
    dataset.getSpace().getSimpleExtentDims(dims);
    dataset.getCreatePlist().getChunk(2, chunk);
    std::vector<std::vector<unsigned char>> chunks;
    // Steps by chunk height along the rows with column offset 0, so each chunk is taken to span
    // every column, as the comment above says.
    for (hsize_t row = 0; row < dims[0]; row += chunk[0]) {
        const hsize_t offset[2] = {row, 0};
        hsize_t size = 0;
        check(H5Dget_chunk_storage_size(dataset.getId(), offset, &size) >= 0, "chunk size");
        std::vector<unsigned char> bytes(size);
        std::uint32_t mask = 0;
        // A filter mask of 0 means no filter of the pipeline was skipped for this chunk. The bytes
        // stay in stored, still filtered, form.
        check(H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, bytes.data()) >= 0 && mask == 0, "chunk");
        chunks.push_back(std::move(bytes));
    }
    return chunks;
}

}  // namespace

// Rows given in pieces that end inside chunks, on their edges and past
// several of them store the same chunks as the whole matrix at once.
static registrar chunk_writer_pieces("chunked matrix writer: rows in any pieces store the same chunks", [] {
    // temp_path makes a separate folder for each name, and remove_with_folder deletes each file
    // together with its folder at the end.
    const std::string whole = temp_path("whole.h5"), pieces = temp_path("pieces.h5");
    const std::uint64_t rows = 100, cols = 37, chunk_rows = 8;
    std::vector<float> values(rows * cols);
    // Values repeat every 251 elements, so neighbouring rows and 8-row chunks differ. Halving and
    // shifting keeps them exact in float.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251) * 0.5f - 60.0f;
    {
        H5::H5File file(whole, H5F_ACC_TRUNC);
        write_chunked_2d(file, "X", H5::PredType::NATIVE_FLOAT, values.data(), rows, cols, chunk_rows);
    }
    // Each split sums to 100 rows. The first has pieces ending inside chunks and a zero-row
    // append. {8, 8, 84} starts on chunk edges, {99, 1} leaves a single row for the partial last
    // chunk (100 = 12·8 + 4), and {7, 93} spans many chunks in one call.
    for (const std::vector<std::uint64_t>& split : std::vector<std::vector<std::uint64_t>>{
             {1, 2, 3, 2, 25, 0, 8, 59}, {8, 8, 84}, {99, 1}, {7, 93}}) {
        {
            H5::H5File file(pieces, H5F_ACC_TRUNC);
            chunked_matrix_writer writer(file, "X", H5::PredType::NATIVE_FLOAT, rows, cols, chunk_rows);
            std::uint64_t row = 0;
            for (const std::uint64_t n : split) {
                writer.append(values.data() + row * cols, n);
                row += n;
            }
            writer.finish();
        }
        // Comparing the stored, compressed bytes, and not only the decoded values, shows the
        // writer encodes the same chunks however the rows arrive.
        check(stored_chunks(pieces) == stored_chunks(whole), "same chunks as one piece");
        H5::H5File file(pieces, H5F_ACC_RDONLY);
        std::vector<float> back(values.size());
        file.openDataSet("X").read(back.data(), H5::PredType::NATIVE_FLOAT);
        check(back == values, "values");
    }
    {
        H5::H5File file(pieces, H5F_ACC_TRUNC);
        chunked_matrix_writer writer(file, "X", H5::PredType::NATIVE_FLOAT, rows, cols, chunk_rows);
        // 95 + 6 = 101 rows would pass the 100 declared, so that append is refused. finish is then
        // refused because the dataset is still short.
        writer.append(values.data(), 95);
        check_throws<std::logic_error>([&] { writer.append(values.data(), 6); }, "more rows than dataset X has");
        check_throws<std::logic_error>([&] { writer.finish(); }, "fewer rows than dataset X has");
    }
    remove_with_folder(whole);
    remove_with_folder(pieces);
});

namespace {

// plain means chunks without filters, and contiguous means no chunking at all.
enum class storage { deflate, plain, contiguous, shuffle_deflate };

// An int8 matrix of rows x cols written by HDF5 itself in chunks of
// chunk_rows x chunk_cols (or contiguously), with the given filters.
void write_stored(const std::string& path, const std::vector<std::int8_t>& values, hsize_t rows, hsize_t cols,
                  hsize_t chunk_rows, hsize_t chunk_cols, storage how) {
    H5::H5File file(path, H5F_ACC_TRUNC);
    const hsize_t dims[2] = {rows, cols}, chunk[2] = {chunk_rows, chunk_cols};
    H5::DSetCreatPropList properties;
    // HDF5 applies filters only to chunked data, so contiguous storage gets neither a chunk shape
    // nor filters.
    if (how != storage::contiguous) properties.setChunk(2, chunk);
    if (how == storage::shuffle_deflate) properties.setShuffle();
    if (how == storage::deflate || how == storage::shuffle_deflate) properties.setDeflate(4);
    H5::DataSet dataset = file.createDataSet("X", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), properties);
    dataset.write(values.data(), H5::PredType::NATIVE_INT8);
}

}  // namespace

// Any rows and columns of a matrix in any chunk shape, compared with the
// same part cut from the whole matrix: runs that start and end inside
// chunks, single rows, column ranges that cut chunks, edge chunks.
static registrar matrix_reader_parts("matrix_reader: rows and columns of any chunk shape and layout", [] {
    char folder[] = "/tmp/ondavex_native_XXXXXX";
    check(mkdtemp(folder) != nullptr, "mkdtemp");
    const std::string path = std::string(folder) + "/x.h5";
    std::mt19937 random(11);
    const hsize_t rows = 37, cols = 29;
    std::vector<std::int8_t> values(rows * cols);
    for (auto& v : values) v = static_cast<std::int8_t>(random());
    struct layout {
        hsize_t chunk_rows, chunk_cols;
        storage how;
        bool direct;
    };
    // The layouts include 1×1 chunks, one chunk for the whole matrix, and shapes like 4×7 and 6×8
    // that leave edge chunks, since 37 and 29 are not multiples of them. direct is expected only
    // for chunked data with deflate alone or no filter.
    for (const layout& l : std::vector<layout>{{5, 29, storage::deflate, true}, {4, 7, storage::deflate, true},
                                               {1, 1, storage::plain, true}, {37, 29, storage::plain, true},
                                               {6, 8, storage::plain, true}, {1, 29, storage::contiguous, false},
                                               {3, 4, storage::shuffle_deflate, false}}) {
        write_stored(path, values, rows, cols, l.chunk_rows, l.chunk_cols, l.how);
        H5::H5File file(path, H5F_ACC_RDONLY);
        const matrix_reader reader(file.openDataSet("X"), H5::PredType::NATIVE_INT8);
        check(reader.direct() == l.direct, "decoded here exactly for deflate-only or unfiltered chunks");
        // A row_run {begin, end, to} sends rows [begin, end) to output rows starting at to. In the
        // third case, rows 2–8 go to 0–6, row 9 to 7, and rows 21–36 to 8–23. The fifth case
        // gathers rows 0 and 5 into output rows 0 and 1.
        const std::vector<std::vector<row_run>> cases = {
            {{0, rows, 0}}, {{3, 4, 0}}, {{2, 9, 0}, {9, 10, 7}, {21, 37, 8}}, {{36, 37, 0}}, {{0, 1, 0}, {5, 6, 1}},
        };
        for (const auto& runs : cases) {
            for (const auto& [c0, c1] : std::vector<std::array<hsize_t, 2>>{{0, cols}, {3, 17}, {28, 29}, {7, 8}}) {
                std::uint64_t n = 0;
                // The output needs as many rows as the largest to + length over the runs.
                for (const row_run& r : runs) n = std::max(n, r.to + r.end - r.begin);
                // The output starts filled with 99, so any element the reader leaves unwritten
                // shows up as a mismatch.
                std::vector<std::int8_t> got(n * (c1 - c0), 99), expected(got.size());
                for (const row_run& r : runs)
                    for (std::uint64_t row = r.begin; row < r.end; ++row)
                        for (std::uint64_t c = c0; c < c1; ++c)
                            expected[(r.to + row - r.begin) * (c1 - c0) + c - c0] = values[row * cols + c];
                reader.read(runs, c0, c1, got.data());
                check(got == expected, "part read equals the same part of the whole matrix");
            }
        }
        bool refused = false;
        try {
            std::vector<std::int8_t> out(cols);
            // The second run begins at row 2, before the first run's row 5. read must throw
            // out_of_range for this.
            reader.read({{5, 6, 0}, {2, 3, 1}}, 0, cols, out.data());
        } catch (const std::out_of_range&) {
            refused = true;
        }
        check(refused, "runs out of order are refused");
    }
    std::remove(path.c_str());
    rmdir(folder);
});

namespace {

// Counts what reads and writes tell the default observer.
class counting_observer : public block_observer {
public:
    // blocks counts between_blocks calls, and progress_told keeps each reported (done, total) pair
    // in order.
    std::uint64_t blocks = 0;
    std::vector<std::array<std::uint64_t, 2>> progress_told;

    void between_blocks(std::uint64_t, std::uint64_t) override { ++blocks; }
    void progress(std::uint64_t done, std::uint64_t total) override { progress_told.push_back({done, total}); }
};

// Restores the process's default observer however the test ends.
class observing {
public:
    // The current default is saved before the counter is installed, so the destructor restores it
    // even when a check throws.
    explicit observing(block_observer& observer) : previous_(&default_observer()) { set_default_observer(&observer); }
    ~observing() { set_default_observer(previous_); }
    observing(const observing&) = delete;
    observing& operator=(const observing&) = delete;

private:
    block_observer* previous_;
};

// True only if at least one report came, every report has the same total, done strictly rises, and
// the last report reaches the total. For example, (3,10),(7,10),(10,10) passes, while
// (3,10),(3,10) fails.
bool grows_to_the_end(const std::vector<std::array<std::uint64_t, 2>>& told) {
    if (told.empty()) return false;
    for (std::size_t i = 0; i < told.size(); ++i)
        if (told[i][1] != told.back()[1] || (i > 0 && told[i][0] <= told[i - 1][0])) return false;
    return told.back()[0] == told.back()[1];
}

}  // namespace

// Only the work an operation watches tells its progress; every block still
// passes through between_blocks, where an interrupt can stop it.
static registrar watched_progress("watched_work: only watched reads and writes tell progress, up to their total", [] {
    char folder[] = "/tmp/ondavex_native_XXXXXX";
    check(mkdtemp(folder) != nullptr, "mkdtemp");
    const std::string path = std::string(folder) + "/x.h5";
    // 48 MiB of rows in 1 MiB chunks: several write batches and read blocks.
    const std::uint64_t rows = 3072, cols = 16384;
    std::vector<std::int8_t> values(rows * cols);
    // Every 4099th byte is set to i % 127, which stays within int8, and the rest are left zero.
    for (std::uint64_t i = 0; i < values.size(); i += 4099) values[i] = static_cast<std::int8_t>(i % 127);
    counting_observer observer;
    const observing observed(observer);
    for (const bool watched : {false, true}) {
        // The counts are reset by assigning into the same object, whose address the guard
        // installed. The installed observer stays in place.
        observer = counting_observer();
        {
            H5::H5File file(path, H5F_ACC_TRUNC);
            if (watched) {
                // Only while a watched_work lives are the writes inside its scope expected to
                // report progress.
                const watched_work work;
                write_chunked_2d(file, "X", H5::PredType::NATIVE_INT8, values.data(), rows, cols, 64);
            } else {
                write_chunked_2d(file, "X", H5::PredType::NATIVE_INT8, values.data(), rows, cols, 64);
            }
        }
        // Block boundaries are passed in both the watched and unwatched runs. Only progress
        // depends on watching.
        check(observer.blocks > 1, "the writer passes between blocks");
        check(watched ? grows_to_the_end(observer.progress_told) : observer.progress_told.empty(),
              "the writer tells progress when watched only");
        observer = counting_observer();
        std::vector<std::int8_t> back(values.size(), 1);
        {
            H5::H5File file(path, H5F_ACC_RDONLY);
            const H5::DataSet dataset = file.openDataSet("X");
            if (watched) {
                const watched_work work;
                read_whole_dataset(dataset, H5::PredType::NATIVE_INT8, back.data(), 1);
            } else {
                read_whole_dataset(dataset, H5::PredType::NATIVE_INT8, back.data(), 1);
            }
        }
        check(back == values, "read back");
        check(observer.blocks > 1, "the reader passes between blocks");
        check(watched ? grows_to_the_end(observer.progress_told) : observer.progress_told.empty(),
              "the reader tells progress when watched only");
    }
    std::remove(path.c_str());
    rmdir(folder);
});

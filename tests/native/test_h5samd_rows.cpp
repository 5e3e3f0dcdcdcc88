/*
 * Tests h5samd_row_reader, which reads chosen rows of X without loading the whole matrix. Files
 * with float32 and int8 storage are written from the same count matrix, and reads by row runs or
 * by ascending indices must match the matrix from read_h5samd. The reader must refuse runs outside
 * the matrix or out of order, reads after close, and a file replaced or truncated after opening.
 * It must also refuse any file that read_h5samd refuses.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.hpp"
#include "temp_files.hpp"
#include "io/h5samd.hpp"
#include "io/h5samd_metadata.hpp"
#include "io/h5samd_row_reader.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// Counts in int8 range, so that the same matrix stores either way; rows
// enough for several 1 MiB chunks of float32 and of int8.
sam_dataset counts_dataset(std::uint64_t rows, std::uint64_t cols) {
    sam_dataset ds;
    ds.X = array2d<float>(rows, cols);
    // i * 37 % 256 - 128 stays within -128 to 127, so every value fits int8 exactly.
    for (std::size_t i = 0; i < ds.X.size(); ++i) ds.X.data()[i] = static_cast<float>(static_cast<std::int64_t>(i * 37 % 256) - 128);
    std::vector<std::int8_t> labels(rows);
    for (std::size_t i = 0; i < rows; ++i) labels[i] = static_cast<std::int8_t>(i % 3);
    ds.labels = sam_labels(buffer<std::int8_t>(std::move(labels)), {"a", "b", "c"});
    // One cube of rows / 4 by 4 A-scans matches the row count when rows is a multiple of 4, as
    // 600000 and 40 are.
    ds.cube_shapes = {{static_cast<std::int32_t>(rows / 4), 4}};
    ds.cube_resolutions = {1.0};
    ds.scanlens = {static_cast<std::int32_t>(cols)};
    return ds;
}

void write(const std::string& path, const sam_dataset& ds, bool int8_storage) {
    // One entry per provenance field for the single cube.
    h5samd_extras extras;
    extras.provenance.samplerates = {100.0};
    extras.provenance.tzeros = {0.0};
    extras.provenance.headers = {""};
    extras.provenance.sources = {""};
    extras.provenance.start_counts = {-1};
    extras.int8_storage = int8_storage;
    write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised, ds.Z,
                 ds.V, &extras);
}

bool rows_equal(const array2d<float>& got, const array2d<float>& all, const std::vector<std::uint64_t>& rows) {
    // Row i of got must equal row rows[i] of the whole matrix; a wrong count of rows or columns
    // fails at once.
    if (got.rows != rows.size() || got.cols != all.cols) return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::uint64_t c = 0; c < all.cols; ++c)
            if (got(i, c) != all(rows[i], c)) return false;
    return true;
}

std::vector<std::uint64_t> rows_of(const std::vector<row_run>& runs) {
    std::vector<std::uint64_t> rows;
    // Each run covers begin up to, but not including, end, so an empty run adds nothing.
    for (const row_run& run : runs)
        for (std::uint64_t r = run.begin; r < run.end; ++r) rows.push_back(r);
    return rows;
}

}  // namespace

static registrar rows_match_eager("row reads of float32 and int8 files equal the whole-file read", [] {
    const std::uint64_t rows = 600000, cols = 4;  // 1 MiB chunks: float32 10 of them, int8 3
    const sam_dataset ds = counts_dataset(rows, cols);
    for (const bool int8_storage : {false, true}) {
        const std::string path = temp_path("rows.h5samd");
        write(path, ds, int8_storage);
        const sam_dataset eager = read_h5samd(path);
        const h5samd_row_reader reader(path);
        check(reader.rows() == rows && reader.cols() == cols && reader.int8_storage() == int8_storage, "shape, kind");
        check(reader.chunk_rows() < rows, "several chunks");
        // c is the rows per chunk: with 16-byte float32 rows in 1 MiB it is 65536, which gives the
        // 10 chunks noted above.
        const std::uint64_t c = reader.chunk_rows();
        // Runs that start and end inside chunks, cross their edges, touch the last row.
        const std::vector<std::vector<row_run>> cases = {
            {{0, rows, 0}},
            {{c - 3, c + 5, 0}},
            {{1, 2, 0}, {c - 1, c, 0}, {2 * c + 7, 2 * c + 9, 0}, {rows - 1, rows, 0}},
            {{5, 5, 0}, {10, 20, 0}},
            {},
        };
        // The {5, 5} run adds no rows, and the empty list must give a matrix with no rows.
        for (const auto& runs : cases) check(rows_equal(reader.read(runs), eager.X, rows_of(runs)), "runs");
        const std::vector<std::uint64_t> picked = {0, 1, 2, 7, c, c + 1, rows - 2};
        // runs_of_rows groups the picked indices into runs; the indices lie on both sides of the
        // first chunk edge and near the end.
        check(rows_equal(reader.read(runs_of_rows(picked.data(), picked.size())), eager.X, picked), "indices");
        const sam_dataset& parts = reader.parts();
        // parts carries the metadata with a zero-width X of the full row count.
        check(parts.X.rows == rows && parts.X.cols == 0, "parts hold no signal");
        check(parts.labels && parts.labels->labels == eager.labels->labels && parts.cube_shapes == eager.cube_shapes &&
                  parts.scanlens == eager.scanlens && parts.train_indices == eager.train_indices,
              "parts as read whole");
        remove_with_folder(path);
    }
});

static registrar rows_refused("row reads outside the matrix, out of order or after close are refused", [] {
    const std::string path = temp_path("bad_rows.h5samd");
    write(path, counts_dataset(40, 3), true);
    h5samd_row_reader reader(path);
    // End 41 goes past the 40 rows.
    check_throws<std::out_of_range>([&] { reader.read({{0, 41, 0}}); }, "rows [0, 41) outside [0, 40) or out of order");
    // The second run begins at 8, inside the first run that ends at 9, so overlapping runs count
    // as out of order.
    check_throws<std::out_of_range>([&] { reader.read({{5, 9, 0}, {8, 10, 0}}); },
                                    "rows [8, 10) outside [0, 40) or out of order");
    const std::vector<std::uint64_t> repeated = {3, 3};
    check_throws<std::out_of_range>([&] { runs_of_rows(repeated.data(), repeated.size()); },
                                    "row indices must be strictly ascending: 3 follows 3");
    reader.close();
    // After close the error is invalid_argument and names read_rows.
    check_throws<std::invalid_argument>([&] { reader.read({{0, 1, 0}}); }, "read_rows(" + path + "): the reader is closed");
    remove_with_folder(path);
});

static registrar rows_changed("a file replaced or truncated after opening is an error, never its new bytes", [] {
    const std::string path = temp_path("changed.h5samd");
    for (const bool truncate_it : {false, true}) {
        write(path, counts_dataset(40, 3), false);
        const h5samd_row_reader reader(path);
        // A first read succeeds, so the later failure comes from the change alone.
        reader.read({{0, 40, 0}});
        if (truncate_it)
            check(::truncate(path.c_str(), 100) == 0, "truncate");
        else
            write(path, counts_dataset(80, 3), false);  // a new file at the same path
        // The reader must report the change rather than return the new file's rows or the
        // truncated bytes.
        check_throws<std::runtime_error>([&] { reader.read({{0, 40, 0}}); },
                                         "read_rows(" + path + "): the file changed since it was opened");
    }
    remove_with_folder(path);
});

static registrar rows_door_checks("the row reader refuses what the whole-file reader refuses", [] {
    const std::string path = temp_path("door.h5samd");
    sam_dataset ds = counts_dataset(40, 3);
    ds.scanlens = {4};  // wider than X
    write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised, ds.Z, ds.V);
    const std::string what = ": scanlens holds 4 for cube 0, expected 0 to the width of 'X' (3)";
    check_throws<std::runtime_error>([&] { read_h5samd(path); }, "read_h5samd(" + path + ")" + what);
    // The constructor applies the same check as read_h5samd; only the operation name in the
    // message differs.
    check_throws<std::runtime_error>([&] { h5samd_row_reader reader(path); }, "read_rows(" + path + ")" + what);
    remove_with_folder(path);
});

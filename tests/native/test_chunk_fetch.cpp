// matrix_reader on files opened read-only: the decoding threads read the
// stored chunks from the file themselves, only as much of a chunk as the
// rows asked need, and a file cut or overwritten under an open reader
// gives damage, never its bytes.
#include <H5Cpp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "check.hpp"
#include "io/hdf5/chunk_io.hpp"
#include "io/hdf5/file_damage.hpp"
#include "temp_files.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

constexpr hsize_t rows = 1000, cols = 1024, chunk_rows = 256, noisy_rows = 128;

// Every chunk's first half random and the rest zero: nearly all of a
// chunk's stored bytes hold its first rows, about twice their share, so a
// prefix of them needs more than a read sized to its share.
std::vector<std::int8_t> lopsided_matrix() {
    std::mt19937 random(5);
    std::vector<std::int8_t> values(rows * cols, 0);
    for (hsize_t r = 0; r < rows; ++r)
        if (r % chunk_rows < noisy_rows)
            for (hsize_t c = 0; c < cols; ++c) values[r * cols + c] = static_cast<std::int8_t>(random());
    return values;
}

// Chunks of (chunk_rows, chunk_cols), deflated by HDF5, after a user block
// of `userblock` bytes (0: none).
void write_matrix(const std::string& path, const std::vector<std::int8_t>& values, hsize_t chunk_cols,
                  hsize_t userblock) {
    H5::FileCreatPropList creation;
    if (userblock > 0) creation.setUserblock(userblock);
    H5::H5File file(path, H5F_ACC_TRUNC, creation);
    const hsize_t dims[2] = {rows, cols}, chunk[2] = {chunk_rows, chunk_cols};
    H5::DSetCreatPropList properties;
    properties.setChunk(2, chunk);
    properties.setDeflate(4);
    H5::DataSet dataset = file.createDataSet("X", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), properties);
    dataset.write(values.data(), H5::PredType::NATIVE_INT8);
}

std::vector<std::int8_t> expected_part(const std::vector<std::int8_t>& values, const std::vector<row_run>& runs,
                                       hsize_t c0, hsize_t c1) {
    std::vector<std::int8_t> part;
    for (const row_run& run : runs)
        for (hsize_t r = run.begin; r < run.end; ++r)
            part.insert(part.end(), values.begin() + static_cast<std::ptrdiff_t>(r * cols + c0),
                        values.begin() + static_cast<std::ptrdiff_t>(r * cols + c1));
    return part;
}

std::vector<std::int8_t> read_part(const matrix_reader& reader, std::vector<row_run> runs, hsize_t c0, hsize_t c1) {
    std::uint64_t count = 0;
    for (row_run& run : runs) {
        run.to = count;
        count += run.end - run.begin;
    }
    std::vector<std::int8_t> out(count * (c1 - c0), 99);
    reader.read(runs, c0, c1, out.data());
    return out;
}

// The file offset and stored size of the chunk holding row `row`.
std::pair<haddr_t, hsize_t> stored_chunk(const H5::DataSet& dataset, hsize_t row) {
    const hsize_t offset[2] = {row / chunk_rows * chunk_rows, 0};
    unsigned mask = 0;
    haddr_t address = 0;
    hsize_t size = 0;
    check(H5Dget_chunk_info_by_coord(dataset.getId(), offset, &mask, &address, &size) >= 0, "chunk info");
    return {address, size};
}

}  // namespace

// Prefixes of every chunk, the last one cut by the grid's edge, whose
// stored bytes reach past the first estimate or not, in whole rows and in
// a column range; with and without a user block before HDF5's data, read
// from the file or fetched by HDF5.
static registrar prefix_reads("matrix_reader: prefixes of chunks read from the file equal the matrix's rows", [] {
    const std::string path = temp_path("x.h5");
    const std::vector<std::int8_t> values = lopsided_matrix();
    struct setting {
        hsize_t userblock, chunk_cols;
        unsigned access;  // read-write: HDF5 fetches the stored chunks
    };
    for (const setting& s : std::vector<setting>{{0, cols, H5F_ACC_RDONLY}, {0, 384, H5F_ACC_RDONLY},
                                                 {512, cols, H5F_ACC_RDONLY}, {512, 384, H5F_ACC_RDONLY},
                                                 {0, 384, H5F_ACC_RDWR}, {512, cols, H5F_ACC_RDWR}}) {
        write_matrix(path, values, s.chunk_cols, s.userblock);
        H5::H5File file(path, s.access);
        const H5::DataSet dataset = file.openDataSet("X");
        check(stored_chunk(dataset, 0).second > 8 * 4096, "chunks stored in many blocks of the file");
        const matrix_reader reader(dataset, H5::PredType::NATIVE_INT8);
        check(reader.direct(), "deflated chunks are decoded here");
        for (const hsize_t first : {hsize_t{0}, chunk_rows, 3 * chunk_rows}) {
            for (const hsize_t length : {hsize_t{1}, hsize_t{120}, noisy_rows, hsize_t{230}}) {
                const std::vector<row_run> runs = {{first, std::min(first + length, rows), 0}};
                for (const auto& [c0, c1] : std::vector<std::pair<hsize_t, hsize_t>>{{0, cols}, {5, 700}})
                    check(read_part(reader, runs, c0, c1) == expected_part(values, runs, c0, c1),
                          "rows [" + std::to_string(first) + ", +" + std::to_string(length) + ") of columns " +
                              std::to_string(c0) + ".." + std::to_string(c1) + ", user block " +
                              std::to_string(s.userblock) + ", access " + std::to_string(s.access));
            }
        }
        const std::vector<row_run> spread = {{3, 40, 0}, {300, 301, 0}, {600, 760, 0}, {990, 1000, 0}};
        check(read_part(reader, spread, 0, cols) == expected_part(values, spread, 0, cols),
              "runs in several chunks");
        const std::vector<row_run> all = {{0, rows, 0}};
        check(read_part(reader, all, 0, cols) == values, "the whole matrix");
    }
    remove_with_folder(path);
});

// A file cut or overwritten while a reader holds it open: what the reader
// fetched before does not hide it, and no read returns the new bytes.
static registrar changed_file("matrix_reader: a file cut or overwritten under an open reader is damage", [] {
    const std::string path = temp_path("x.h5");
    const std::vector<std::int8_t> values = lopsided_matrix();
    const std::string damaged = "damaged chunk storage of dataset /X";
    const std::vector<row_run> prefix = {{768, 800, 0}}, whole = {{0, rows, 0}};
    {  // cut inside the last chunk's stored bytes, after HDF5 read the chunk index
        write_matrix(path, values, cols, 0);
        H5::H5File file(path, H5F_ACC_RDONLY);
        const H5::DataSet dataset = file.openDataSet("X");
        const matrix_reader reader(dataset, H5::PredType::NATIVE_INT8);
        check(read_part(reader, whole, 0, cols) == values, "intact before the cut");
        const auto [address, size] = stored_chunk(dataset, 768);
        check(truncate(path.c_str(), static_cast<off_t>(address + 64)) == 0, "truncate");
        check_throws<file_damage>([&] { read_part(reader, prefix, 0, cols); }, damaged);
        check_throws<file_damage>([&] { read_part(reader, whole, 0, cols); }, damaged);
    }
    {  // the stored bytes of one chunk overwritten in place
        write_matrix(path, values, cols, 0);
        H5::H5File file(path, H5F_ACC_RDONLY);
        const H5::DataSet dataset = file.openDataSet("X");
        const matrix_reader reader(dataset, H5::PredType::NATIVE_INT8);
        const auto [address, size] = stored_chunk(dataset, 256);
        const std::vector<unsigned char> garbage(size, 0xff);
        const int descriptor = open(path.c_str(), O_WRONLY);
        check(descriptor >= 0 && pwrite(descriptor, garbage.data(), size, static_cast<off_t>(address)) ==
                                     static_cast<ssize_t>(size),
              "overwrite a chunk");
        close(descriptor);
        const std::vector<row_run> in_chunk = {{300, 301, 0}};
        check_throws<file_damage>([&] { read_part(reader, in_chunk, 0, cols); }, damaged);
        const std::vector<row_run> other = {{0, 10, 0}};
        check(read_part(reader, other, 0, cols) == expected_part(values, other, 0, cols), "other chunks still read");
    }
    remove_with_folder(path);
});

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
#include "temp_files.hpp"
#include "io/chunk_io.hpp"
#include "io/hdf5_safe_read.hpp"

using namespace native_tests;
using namespace ondavex;

// A float32 matrix (as the dataset file stores) through the parallel chunk
// writer, read back by HDF5's own pipeline and by the direct chunk reader.
static registrar chunk_round_trip("chunked float32 matrix: parallel writer, HDF5 and direct reads agree", [] {
    char folder[] = "/tmp/ondavex_native_XXXXXX";
    check(mkdtemp(folder) != nullptr, "mkdtemp");
    const std::string path = std::string(folder) + "/x.h5";
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for (const auto& [rows, cols, chunk_rows] : std::vector<std::array<std::uint64_t, 3>>{
             {1000, 300, 128}, {1000, 300, 1000}, {3, 5, 8}, {0, 4, 1}}) {
        std::vector<float> values(rows * cols);
        for (float& v : values) v = std::round(noise(random) * 4.0f) / 4.0f;
        {
            H5::H5File file(path, H5F_ACC_TRUNC);
            write_chunked_2d(file, "X", H5::PredType::NATIVE_FLOAT, values.data(), rows, cols, chunk_rows);
        }
        H5::H5File file(path, H5F_ACC_RDONLY);
        H5::DataSet dataset = file.openDataSet("X");
        std::vector<float> by_hdf5(values.size(), -1.0f), direct(values.size(), -1.0f);
        if (!values.empty()) {
            dataset.read(by_hdf5.data(), H5::PredType::NATIVE_FLOAT);
            check(by_hdf5 == values, "HDF5 reads what the chunk writer wrote");
            const H5::DSetCreatPropList properties = dataset.getCreatePlist();
            check(properties.getNfilters() == 1 && properties.getLayout() == H5D_CHUNKED, "deflate in the pipeline");
        }
        check(read_chunks_directly(dataset, H5::PredType::NATIVE_FLOAT, direct.data()) == !values.empty(),
              "direct path taken for chunked data");
        read_whole_dataset(dataset, H5::PredType::NATIVE_FLOAT, direct.data(), sizeof(float));
        check(direct == values, "direct read");
        std::vector<double> converted(values.size());
        if (!values.empty()) {  // another memory type: HDF5 converts, after the chunks were checked
            check(!read_chunks_directly(dataset, H5::PredType::NATIVE_DOUBLE, converted.data()), "no direct path");
            read_whole_dataset(dataset, H5::PredType::NATIVE_DOUBLE, converted.data(), sizeof(double));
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
    for (hsize_t row = 0; row < dims[0]; row += chunk[0]) {
        const hsize_t offset[2] = {row, 0};
        hsize_t size = 0;
        check(H5Dget_chunk_storage_size(dataset.getId(), offset, &size) >= 0, "chunk size");
        std::vector<unsigned char> bytes(size);
        std::uint32_t mask = 0;
        check(H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &mask, bytes.data()) >= 0 && mask == 0, "chunk");
        chunks.push_back(std::move(bytes));
    }
    return chunks;
}

}  // namespace

// Rows given in pieces that end inside chunks, on their edges and past
// several of them store the same chunks as the whole matrix at once.
static registrar chunk_writer_pieces("chunked matrix writer: rows in any pieces store the same chunks", [] {
    const std::string whole = temp_path("whole.h5"), pieces = temp_path("pieces.h5");
    const std::uint64_t rows = 100, cols = 37, chunk_rows = 8;
    std::vector<float> values(rows * cols);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251) * 0.5f - 60.0f;
    {
        H5::H5File file(whole, H5F_ACC_TRUNC);
        write_chunked_2d(file, "X", H5::PredType::NATIVE_FLOAT, values.data(), rows, cols, chunk_rows);
    }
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
        check(stored_chunks(pieces) == stored_chunks(whole), "same chunks as one piece");
        H5::H5File file(pieces, H5F_ACC_RDONLY);
        std::vector<float> back(values.size());
        file.openDataSet("X").read(back.data(), H5::PredType::NATIVE_FLOAT);
        check(back == values, "values");
    }
    {
        H5::H5File file(pieces, H5F_ACC_TRUNC);
        chunked_matrix_writer writer(file, "X", H5::PredType::NATIVE_FLOAT, rows, cols, chunk_rows);
        writer.append(values.data(), 95);
        check_throws<std::logic_error>([&] { writer.append(values.data(), 6); }, "more rows than dataset X has");
        check_throws<std::logic_error>([&] { writer.finish(); }, "fewer rows than dataset X has");
    }
    remove_with_folder(whole);
    remove_with_folder(pieces);
});

#include <H5Cpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.hpp"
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

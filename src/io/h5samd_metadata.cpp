/*
 * Reads and writes the provenance items of a .h5samd file and converts X between float and int8
 * count storage. On writing, check_provenance requires one entry per cube in each per-cube vector
 * and requires the starts to match the start counts. It also keeps split rows inside X's rows;
 * write_provenance then stores each item, writing the split items only when there is a split. On
 * reading, read_contents accepts missing items and sizes every per-cube vector to the cube count
 * from "cube_shapes". It marks as unknown any start count that overruns the stored starts.
 * exact_counts, holds_counts and widened move X between the float matrix and its int8 form.
 */
#include "io/h5samd_metadata.hpp"

#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "core/parallel.hpp"
#include "io/h5samd.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/error.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/file_path.hpp"
#include "io/hdf5/header_check.hpp"
#include "io/hdf5/values.hpp"

namespace ondavex {

namespace {

constexpr const char* samplerates_item = "cube_samplerates";
constexpr const char* tzeros_item = "cube_tzeros";
constexpr const char* headers_item = "cube_headers";
constexpr const char* sources_item = "cube_sources";
constexpr const char* start_counts_item = "cube_start_counts";
constexpr const char* starts_item = "cube_starts";
constexpr const char* split_train_item = "split_train";
constexpr const char* split_test_item = "split_test";
constexpr const char* split_kind_item = "split_kind";  // [kind, by]
constexpr const char* split_seed_item = "split_seed";

// Nine significant digits are enough to show any float32 without rounding it to another value.
std::string value_text(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// For example, 3 sample rates for 4 cubes are refused.
void require_per_cube(std::size_t size, std::size_t n_cubes, const char* what) {
    if (size != n_cubes)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(size) + " entries for " +
                                    std::to_string(n_cubes) + " cubes");
}

// The range is half-open: -1 and n_rows itself are both refused.
void require_rows(const std::vector<std::int64_t>& rows, std::uint64_t n_rows, const char* what) {
    for (const std::int64_t r : rows)
        if (r < 0 || static_cast<std::uint64_t>(r) >= n_rows)
            throw std::invalid_argument(std::string(what) + ": row " + std::to_string(r) + " outside [0, " +
                                        std::to_string(n_rows) + ")");
}

template <class T>
void write_values(H5::Group& file, const char* name, const H5::PredType& type, const std::vector<T>& values) {
    write_vector(file, name, type, values.data(), values.size());
}

template <class T>
std::vector<T> read_values(const H5::H5File& file, const char* name, const H5::PredType& type,
                           const std::string& context) {
    // A missing item reads as an empty vector, which read_contents later pads to the cube count.
    if (!file.nameExists(name)) return {};
    return read_all_points<T>(open_checked_dataset(file, name), type, context + ": '" + name + "'");
}

std::vector<std::string> read_strings(const H5::H5File& file, const char* name) {
    if (!file.nameExists(name)) return {};
    return read_string_dataset(open_checked_dataset(file, name));
}

// The vectors as stored, each resized to the cube count so that a file
// written by other tools (or cut short) reads with unknowns filled in.
dataset_provenance read_contents(const H5::H5File& file, const std::string& context) {
    dataset_provenance p;
    std::size_t n_cubes = 0;
    if (file.nameExists("cube_shapes")) {
        const H5::DataSet shapes = open_checked_dataset(file, "cube_shapes");
        // The cube count is the first dimension of "cube_shapes", or 0 without it; every per-cube
        // vector is then resized to it.
        n_cubes = static_cast<std::size_t>(checked_extent(shapes).at(0));
    }
    // `present` reflects only the sample-rates item.
    p.present = file.nameExists(samplerates_item);
    p.samplerates = read_values<double>(file, samplerates_item, H5::PredType::NATIVE_DOUBLE, context);
    p.tzeros = read_values<double>(file, tzeros_item, H5::PredType::NATIVE_DOUBLE, context);
    p.headers = read_strings(file, headers_item);
    p.sources = read_strings(file, sources_item);
    p.start_counts = read_values<std::int64_t>(file, start_counts_item, H5::PredType::NATIVE_INT64, context);
    p.starts = read_values<std::int32_t>(file, starts_item, H5::PredType::NATIVE_INT32, context);
    // resize also cuts vectors longer than the cube count; shorter ones are padded with NAN, empty
    // strings or -1.
    p.samplerates.resize(n_cubes, NAN);
    p.tzeros.resize(n_cubes, NAN);
    p.headers.resize(n_cubes);
    p.sources.resize(n_cubes);
    p.start_counts.resize(n_cubes, -1);
    std::uint64_t total = 0;
    // A count is kept only if it is non-negative and fits in the starts left over. With 10 starts,
    // {4, 5, 3, 1} becomes {4, 5, -1, 1}: 3 would reach 12, so the total stays at 9 and 1 still
    // fits.
    for (auto& count : p.start_counts) {
        if (count < 0 || total + static_cast<std::uint64_t>(count) > p.starts.size()) count = -1;
        else total += static_cast<std::uint64_t>(count);
    }
    if (file.nameExists(split_kind_item)) {
        stored_split split;
        const std::vector<std::string> kind = read_strings(file, split_kind_item);
        // A missing kind string reads as "manual" and a missing second string as an empty "by".
        split.kind = kind.empty() ? "manual" : kind[0];
        split.by = kind.size() > 1 ? kind[1] : "";
        split.train = read_values<std::int64_t>(file, split_train_item, H5::PredType::NATIVE_INT64, context);
        split.test = read_values<std::int64_t>(file, split_test_item, H5::PredType::NATIVE_INT64, context);
        const auto seed = read_values<std::int64_t>(file, split_seed_item, H5::PredType::NATIVE_INT64, context);
        // A seed is taken only when exactly one value is stored.
        if (seed.size() == 1) split.seed = seed[0];
        p.split = std::move(split);
    }
    return p;
}

}  // namespace

// NaN fails every comparison and so is not a count. 3.0f passes, while 3.5f and 128.0f do not.
bool is_count(float value) { return value >= -128.0f && value <= 127.0f && std::nearbyint(value) == value; }

array2d<std::int8_t> exact_counts(const array2d<float>& X) {
    // Left uninitialised because the loop writes every element or throws.
    auto counts = array2d<std::int8_t>::uninitialized(X.rows, X.cols);
    const float* in = X.data();
    std::int8_t* out = counts.data();
    const std::uint64_t n = X.rows * X.cols;
    for (std::uint64_t i = 0; i < n; ++i) {
        // The first offending value is reported with its position: with 100 columns, index 250 is
        // row 2, column 50.
        if (!is_count(in[i]))
            throw std::invalid_argument("int8 storage holds the integer counts of unprocessed scans; X holds " +
                                        value_text(in[i]) + " at row " + std::to_string(i / X.cols) + ", column " +
                                        std::to_string(i % X.cols) + ": store preprocessed data as float32");
        out[i] = static_cast<std::int8_t>(in[i]);
    }
    return counts;
}

// Only a one-byte, two's-complement integer type qualifies, so uint8 data is not taken as counts.
bool holds_counts(const H5::DataSet& dataset) {
    const H5::DataType type = dataset.getDataType();
    return type.getClass() == H5T_INTEGER && type.getSize() == 1 &&
           H5Tget_sign(type.getId()) == H5T_SGN_2;
}

array2d<float> widened(const array2d<std::int8_t>& counts) {
    auto out = array2d<float>::uninitialized(counts.rows, counts.cols);
    widen_into(counts, out.data());
    return out;
}

void widen_into(const array2d<std::int8_t>& counts, float* out) {
    // std::copy widens each int8 to float, row by row, with the rows shared out by parallel_rows.
    parallel_rows(counts.rows, per_sample(counts.cols, 0.25), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            std::copy(counts.row(r), counts.row(r) + counts.cols, out + r * counts.cols);
    });
}

void check_provenance(const dataset_provenance& p, std::size_t n_cubes, std::uint64_t rows) {
    require_per_cube(p.samplerates.size(), n_cubes, "cube sample rates");
    require_per_cube(p.tzeros.size(), n_cubes, "cube time origins");
    require_per_cube(p.headers.size(), n_cubes, "cube headers");
    require_per_cube(p.sources.size(), n_cubes, "cube source files");
    require_per_cube(p.start_counts.size(), n_cubes, "cube start counts");
    std::int64_t total = 0;
    // Negative counts add nothing, matching the reader's treatment of them as unknown: {3, -1, 2}
    // needs exactly 5 starts.
    for (const std::int64_t count : p.start_counts) total += count > 0 ? count : 0;
    if (static_cast<std::uint64_t>(total) != p.starts.size())
        throw std::invalid_argument("cube starts: " + std::to_string(p.starts.size()) + " values for start counts of " +
                                    std::to_string(total));
    // Split rows are checked against X's row count.
    if (p.split) {
        require_rows(p.split->train, rows, "split train rows");
        require_rows(p.split->test, rows, "split test rows");
    }
}

void write_provenance(H5::Group& file, const dataset_provenance& p) {
    write_values(file, samplerates_item, H5::PredType::NATIVE_DOUBLE, p.samplerates);
    write_values(file, tzeros_item, H5::PredType::NATIVE_DOUBLE, p.tzeros);
    write_string_dataset(file, headers_item, p.headers);
    write_string_dataset(file, sources_item, p.sources);
    write_values(file, start_counts_item, H5::PredType::NATIVE_INT64, p.start_counts);
    write_values(file, starts_item, H5::PredType::NATIVE_INT32, p.starts);
    // The split items are written only with a split, and the reader recognises a split by
    // "split_kind" alone.
    if (!p.split) return;
    // kind and by are stored as two strings, which the reader takes back as elements 0 and 1.
    write_string_dataset(file, split_kind_item, {p.split->kind, p.split->by});
    write_values(file, split_train_item, H5::PredType::NATIVE_INT64, p.split->train);
    write_values(file, split_test_item, H5::PredType::NATIVE_INT64, p.split->test);
    // The seed is written as a one-value vector, the only form the reader accepts.
    if (p.split->seed) write_values(file, split_seed_item, H5::PredType::NATIVE_INT64, std::vector{*p.split->seed});
}

h5samd_extras_read read_h5samd_extras(const std::string& path) {
    // The same path checks as the .h5samd reader, and the context names read_h5samd so messages
    // match.
    require_valid_path(path);
    if (!has_exact_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    silence_hdf5_errors();
    const std::string context = "read_h5samd(" + path + ")";
    return with_read_errors(context, [&] {
        H5::H5File file = open_checked_file(path);
        check_root_group(file);
        h5samd_extras_read result;
        result.provenance = read_contents(file, context);
        // Without "X", int8_storage keeps its default.
        if (file.nameExists("X")) result.int8_storage = holds_counts(open_checked_dataset(file, "X"));
        return result;
    });
}

}  // namespace ondavex

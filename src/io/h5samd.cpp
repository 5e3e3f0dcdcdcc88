/*
 * Writes and reads .h5samd dataset files. A write checks the path, the optional provenance and the
 * int8 conversion before the atomic target exists. It then writes every item into the temporary
 * file and commits only after that file has closed without error. A read opens the required "X",
 * reads it as float (widening int8 counts), and read_parts fills in every other item it finds. It
 * then checks them against X's shape and numbers train_indices 0..rows-1. open_h5samd shares
 * read_parts but gives parts.X no columns and leaves "X" open.
 */
#include "io/h5samd.hpp"

#include <limits>
#include <numeric>
#include <stdexcept>

#include "io/file_contents_check.hpp"
#include "io/h5sam.hpp"
#include "io/hdf5/atomic_file.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/error.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/file_path.hpp"
#include "io/hdf5/header_check.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/output.hpp"
#include "io/hdf5/values.hpp"

namespace ondavex {

namespace {

constexpr const char* bad_path = "Path must end with .h5samd";
constexpr const char* matrix_not_2d = "expected a 2-D dataset";
constexpr const char* cube_shapes_not_2d = "'cube_shapes' dataset must be 2-D";
constexpr const char* cube_shapes_not_pairs = "'cube_shapes' dataset must have 2 columns";
constexpr const char* flag_not_single = "'unsupervised' dataset must hold a single value";

// The extension is compared exactly: "a.H5SAMD" is refused, and so is a name that is only
// ".h5samd".
void check_path(const std::string& path) {
    require_valid_path(path);
    if (!has_exact_extension(path, h5samd_extension)) throw std::invalid_argument(bad_path);
}

// A contiguous dataset of `count` values, written when there are any.
void write_small(H5::Group& file, const std::string& name, const H5::PredType& type, const void* values,
                 int rank, const hsize_t* dims, std::uint64_t count) {
    // A rank of 0 with null dims makes a scalar dataspace, which the unsupervised flag uses.
    H5::DataSet dataset = file.createDataSet(name, type, H5::DataSpace(rank, dims));
    // With no values the dataset is still created, just left empty.
    if (count > 0) dataset.write(values, type);
    dataset.close();
}

// -1 for every row: what a dataset without labels stores.
buffer<std::int8_t> unlabeled_values(std::uint64_t rows, const std::string& context) {
    // The allocation is checked before the buffer of one byte per row is built; an error names
    // 'labels'.
    require_allocatable(rows, 1, context + ": 'labels'");
    return buffer<std::int8_t>(rows, label_unlabeled);
}

// ---- reading ----

// Every item is read only once its declared size is backed by the file.
std::optional<H5::DataSet> open_if_present(const H5::H5File& file, const std::string& name) {
    // An absent item gives nullopt, so the caller keeps the field's default.
    if (!file.nameExists(name)) return std::nullopt;
    H5::DataSet dataset = open_checked_dataset(file, name);
    require_stored(dataset, name);
    return dataset;
}

// `what` names the matrix in memory errors.
array2d<float> read_float_matrix(const H5::DataSet& dataset, const std::string& what) {
    // The shape is checked first, so a dataset that is not 2-D is refused with matrix_not_2d
    // whatever its type.
    const matrix_shape shape = shape_of_matrix(dataset, matrix_not_2d);
    // int8 counts are read as stored (their chunks inflate on all cores) and widened after.
    if (holds_counts(dataset))
        return widened(read_matrix<std::int8_t>(dataset, H5::PredType::NATIVE_INT8, shape, what));
    // Any other stored type is read into float through HDF5's type conversion.
    return read_matrix<float>(dataset, H5::PredType::NATIVE_FLOAT, shape, what);
}

bool read_unsupervised_flag(const H5::DataSet& dataset, const std::string& context) {
    // One value, whatever the rank: anything else has no single meaning.
    if (element_count(dataset, 1, context + ": 'unsupervised'") != 1) throw std::runtime_error(flag_not_single);
    std::uint8_t value = 0;
    read_whole_dataset(dataset, H5::PredType::NATIVE_UINT8, &value, 1);
    // Any nonzero byte counts as true.
    return value != 0;
}

cube_shape_list read_cube_shapes(const H5::DataSet& dataset, const std::string& context) {
    // The rank is checked before checked_extent, so dims[1] exists.
    if (dataset.getSpace().getSimpleExtentNdims() != 2) throw std::runtime_error(cube_shapes_not_2d);
    const std::vector<hsize_t> dims = checked_extent(dataset);
    if (dims[1] != 2) throw std::runtime_error(cube_shapes_not_pairs);
    const auto values =
        read_all_points<std::int32_t>(dataset, H5::PredType::NATIVE_INT32, context + ": 'cube_shapes'");
    // The flat values pair up in row order: 6 values give 3 pairs, (values[0], values[1]) and so
    // on.
    cube_shape_list shapes(values.size() / 2);
    for (std::size_t c = 0; c < shapes.size(); ++c) shapes[c] = {values[2 * c], values[2 * c + 1]};
    return shapes;
}

// "X", required: a file without it (an empty HDF5 file, say) is not an empty dataset.
H5::DataSet open_signal_matrix(const H5::H5File& file) {
    // The root group is checked before "X" or any other name is looked up.
    check_root_group(file);  // before any name is looked up in it
    auto X = open_if_present(file, "X");
    if (!X) throw file_damage("'X' is missing: not a dataset file");
    return *X;
}

// Everything but the values of "X" into `ds`, checked against X's shape.
void read_parts(const H5::H5File& file, const std::string& context, const matrix_shape& x, sam_dataset& ds) {
    // The flag is read first because it decides, at the labels step, whether labels are kept.
    if (auto flag = open_if_present(file, "unsupervised")) ds.unsupervised = read_unsupervised_flag(*flag, context);
    std::vector<std::int8_t> values;
    if (auto labels = open_if_present(file, "labels"))
        values = read_label_values(*labels, context + ": 'labels'");
    std::vector<std::string> names;
    if (auto label_names = open_if_present(file, "label_names")) names = read_string_dataset(*label_names);
    // Labels are still read and names looked up when unsupervised, but only a supervised file with
    // label values keeps them. Names without values are dropped.
    if (!ds.unsupervised && !values.empty())
        ds.labels = sam_labels(buffer<std::int8_t>(std::move(values)), std::move(names));
    if (auto shapes = open_if_present(file, "cube_shapes")) ds.cube_shapes = read_cube_shapes(*shapes, context);
    if (auto resolutions = open_if_present(file, "cube_resolutions"))
        ds.cube_resolutions =
            read_all_points<double>(*resolutions, H5::PredType::NATIVE_DOUBLE, context + ": 'cube_resolutions'");
    // "scanlens" is read after "cube_shapes" because the fallback below sizes itself from the cube
    // count.
    if (auto scanlens = open_if_present(file, "scanlens")) {
        ds.scanlens = read_all_points<std::int32_t>(*scanlens, H5::PredType::NATIVE_INT32, context + ": 'scanlens'");
    } else {
        // Files of other tools may leave it out: every cube spans all of X.
        if (x.cols > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw file_damage("'X' is wider than a scan length can be");
        // Each cube gets X's width: with 3 cubes and X 2048 wide, scanlens is {2048, 2048, 2048}.
        // A width above INT32_MAX cannot be stored and is refused above.
        ds.scanlens.assign(ds.cube_shapes.size(), static_cast<std::int32_t>(x.cols));
    }
    if (auto Z = open_if_present(file, "Z")) ds.Z = read_float_matrix(*Z, context + ": 'Z'");
    if (auto V = open_if_present(file, "V")) ds.V = read_float_matrix(*V, context + ": 'V'");
    // The consistency check runs only after every optional item has been read, so it sees the
    // whole dataset.
    check_dataset_parts(ds, x.rows, x.cols);
    require_allocatable(x.rows, sizeof(std::int64_t), context + ": 'train_indices'");
    ds.train_indices.resize(x.rows);
    // train_indices lists every row: 4 rows give 0, 1, 2, 3. Its eight bytes per row are checked
    // as allocatable before the resize.
    std::iota(ds.train_indices.begin(), ds.train_indices.end(), std::int64_t{0});
}

sam_dataset read_contents(const H5::H5File& file, const std::string& context) {
    // "X" is opened first, so a file without it is refused before any other item is read.
    const H5::DataSet X = open_signal_matrix(file);
    sam_dataset ds;
    ds.X = read_float_matrix(X, context + ": 'X'");
    // The shape passed on is that of the matrix just read.
    read_parts(file, context, matrix_shape{ds.X.rows, ds.X.cols}, ds);
    return ds;
}

}  // namespace

// Only '/' separates components. "scan.h5samd" passes (suffix 7 characters, name 11), while
// "dir/.h5samd" fails because suffix and name have the same length.
bool has_exact_extension(const std::string& path, const std::string& extension) {
    const std::string suffix = path_extension(path);
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return suffix == extension && suffix.size() < name.size();
}

void write_float_matrix(H5::Group& file, const std::string& name, const array2d<float>& matrix) {
    write_matrix(file, name, H5::PredType::NATIVE_FLOAT, matrix.data(), matrix.rows, matrix.cols);
}

void write_cube_shapes(H5::Group& file, const cube_shape_list& cube_shapes) {
    std::vector<std::int32_t> values;
    values.reserve(2 * cube_shapes.size());
    // Pairs are flattened row-major, first value then second, which is the order read_cube_shapes
    // rebuilds them in.
    for (const auto& [nlines, cols] : cube_shapes) {
        values.push_back(nlines);
        values.push_back(cols);
    }
    // Zero cubes give a (0, 2) dataset and, through write_small, no write call.
    const hsize_t dims[2] = {cube_shapes.size(), 2};
    write_small(file, "cube_shapes", H5::PredType::NATIVE_INT32, values.data(), 2, dims, values.size());
}

void write_unsupervised_flag(H5::Group& file, bool unsupervised) {
    // Stored as a uint8 scalar; the reader takes any nonzero byte as true.
    const std::uint8_t value = unsupervised ? 1 : 0;
    write_small(file, "unsupervised", H5::PredType::NATIVE_UINT8, &value, 0, nullptr, 1);
}

void write_h5samd_items(H5::Group& file, const buffer<std::int8_t>& label_values,
                        const std::vector<std::string>& label_names, const cube_shape_list& cube_shapes,
                        const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                        bool unsupervised) {
    write_vector(file, "labels", H5::PredType::NATIVE_INT8, label_values.data(), label_values.size());
    write_string_dataset(file, "label_names", label_names);
    write_cube_shapes(file, cube_shapes);
    const hsize_t resolution_count[1] = {cube_resolutions.size()};
    write_small(file, "cube_resolutions", H5::PredType::NATIVE_DOUBLE, cube_resolutions.data(), 1, resolution_count,
                cube_resolutions.size());
    const hsize_t scanlen_count[1] = {scanlens.size()};
    write_small(file, "scanlens", H5::PredType::NATIVE_INT32, scanlens.data(), 1, scanlen_count, scanlens.size());
    write_unsupervised_flag(file, unsupervised);
}

void write_h5samd(const std::string& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const cube_shape_list& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V, const h5samd_extras* extras) {
    // The path is checked before anything is allocated or any file is touched.
    check_path(path);
    silence_hdf5_errors();
    const std::string context = "write_h5samd(" + path + ")";
    // Without labels, one -1 per row of X is stored; with labels the empty buffer goes unused.
    const buffer<std::int8_t> no_labels = labels ? buffer<std::int8_t>() : unlabeled_values(X.rows, context);
    // Provenance is checked against the cube count and X's rows before the temporary exists, so a
    // refusal leaves no file.
    if (extras) check_provenance(extras->provenance, cube_shapes.size(), X.rows);
    std::optional<array2d<std::int8_t>> counts;
    // exact_counts throws std::invalid_argument on the first value that is not an int8 count,
    // still before any file is made.
    if (extras && extras->int8_storage) counts = exact_counts(X);
    atomic_file target(path, context);
    try {
        hdf5_output_file output(target.temp_path());
        H5::H5File& file = output.file();
        {
            const watched_work signals;
            // Counts are stored as int8; readers recognise them with holds_counts and widen them
            // back to float.
            if (counts)
                write_matrix(file, "X", H5::PredType::NATIVE_INT8, counts->data(), X.rows, X.cols);
            else
                write_float_matrix(file, "X", X);
        }
        write_h5samd_items(file, labels ? labels->labels : no_labels,
                           labels ? labels->label_names : std::vector<std::string>(), cube_shapes, cube_resolutions,
                           scanlens, unsupervised);
        if (Z) write_float_matrix(file, "Z", *Z);
        if (V) write_float_matrix(file, "V", *V);
        if (extras) write_provenance(file, extras->provenance);
        // The file is closed inside the try, so a failure while closing is reported with the
        // context and commit is never reached.
        output.close();
    } catch (const H5::Exception&) {
        // HDF5 exceptions are turned into a message with the context; other exceptions pass
        // unchanged. Either way commit is skipped.
        rethrow_hdf5_error(context);
    }
    // The target is replaced only after the temporary has been fully written and closed.
    target.commit();
}

// No extras are passed, so the file gets no provenance items and X is stored as float32.
void save_h5samd(const std::string& path, const sam_dataset& ds) {
    write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised, ds.Z,
                 ds.V);
}

sam_dataset read_h5samd(const std::string& path) {
    check_path(path);
    silence_hdf5_errors();
    const std::string context = "read_h5samd(" + path + ")";
    return with_read_errors(context, [&] {
        H5::H5File file = open_checked_file(path);
        return read_contents(file, context);
    });
}

h5samd_open_file open_h5samd(const std::string& path, const std::string& operation) {
    check_path(path);
    silence_hdf5_errors();
    const std::string context = operation + "(" + path + ")";
    return with_read_errors(context, [&] {
        const H5::H5File file = open_checked_file(path);
        const H5::DataSet X = open_signal_matrix(file);
        const matrix_shape shape = shape_of_matrix(X, matrix_not_2d);
        sam_dataset parts;
        // X gets the stored row count and no columns, so the dataset knows its rows without
        // holding any signal value.
        parts.X = array2d<float>(shape.rows, 0);
        read_parts(file, context, shape, parts);
        // The file and "X" stay open in the result, with the flag telling the caller whether rows
        // must be widened from int8.
        return h5samd_open_file{file, X, holds_counts(X), std::move(parts)};
    });
}

}  // namespace ondavex

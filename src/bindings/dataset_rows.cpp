/*
 * Exposes an h5samd_row_reader to Python as `_DatasetRowReader`, which reads rows of the matrix X
 * as float32. The wrappers turn Python arguments into the reader's own form: parallel start and
 * stop lists become row_run values, an int64 index array becomes unsigned indices, and the
 * optional progress object is wrapped in a python_observer whose address goes to the reader. read
 * and read_rows return a new NumPy array, read_into fills the caller's array after a column check,
 * and load fills a dataset's X. Each observer is a local of its wrapper, so it lives as long as
 * the reader call that receives it.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/python_observer.hpp"
#include "bindings/register.hpp"
#include "io/h5samd_row_reader.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

using row_indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using output_rows = nb::ndarray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Pairs starts[i] with stops[i] into one run whose third field is 0; a length mismatch is refused
// before any run is built. Example: starts [0, 10] and stops [5, 12] give {0, 5, 0} and {10, 12,
// 0}, and two empty lists give no runs.
std::vector<row_run> runs_of(const std::vector<std::uint64_t>& starts, const std::vector<std::uint64_t>& stops) {
    if (starts.size() != stops.size()) throw std::invalid_argument("starts and stops differ in length");
    std::vector<row_run> runs(starts.size());
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = row_run{starts[i], stops[i], 0};
    return runs;
}

numpy_array<float> read_runs(const h5samd_row_reader& reader, const std::vector<std::uint64_t>& starts,
                             const std::vector<std::uint64_t>& stops, nb::object progress) {
    python_observer observer(std::move(progress));
    return to_numpy(reader.read(runs_of(starts, stops), &observer));
}

// The caller's array stays referenced (and so alive) for the whole call.
void read_runs_into(const h5samd_row_reader& reader, const std::vector<std::uint64_t>& starts,
                    const std::vector<std::uint64_t>& stops, output_rows out, nb::object progress) {
    // Only the column count is checked here; the row count reaches the reader as out.shape(0).
    // Example: an out of shape (100, 512) against an X of 1024 columns raises invalid_argument
    // before any row is read.
    if (out.shape(1) != reader.cols())
        throw std::invalid_argument("out has " + std::to_string(out.shape(1)) + " columns, X has " +
                                    std::to_string(reader.cols()));
    python_observer observer(std::move(progress));
    reader.read_into(runs_of(starts, stops), out.data(), out.shape(0), &observer);
}

numpy_array<float> read_rows(const h5samd_row_reader& reader, const row_indices& rows, nb::object progress) {
    // Each index is checked before the unsigned cast, because -1 would otherwise become 2^64 - 1;
    // a negative index raises out_of_range naming its value.
    std::vector<std::uint64_t> values(rows.shape(0));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (rows(i) < 0) throw std::out_of_range("row " + std::to_string(rows(i)) + " is negative");
        values[i] = static_cast<std::uint64_t>(rows(i));
    }
    python_observer observer(std::move(progress));
    return to_numpy(reader.read(runs_of_rows(values.data(), values.size()), &observer));
}

sam_dataset load(const h5samd_row_reader& reader, const sam_dataset& parts, nb::object progress) {
    python_observer observer(std::move(progress));
    return reader.load(parts, &observer);
}

nb::tuple identity_of(const h5samd_row_reader& reader) {
    const file_identity& id = reader.identity();
    // Seconds and nanoseconds are flattened into one signed nanosecond count: tv_sec 2 and tv_nsec
    // 500 give 2000000500.
    const std::int64_t modified = static_cast<std::int64_t>(id.modified.tv_sec) * 1000000000 + id.modified.tv_nsec;
    return nb::make_tuple(static_cast<std::uint64_t>(id.device), static_cast<std::uint64_t>(id.inode),
                          static_cast<std::int64_t>(id.size), modified);
}

}  // namespace

void register_dataset_rows(nb::module_& io) {
    // shape is the (rows, cols) tuple of the reader, and the parts lambda returns the reader's
    // dataset by value.
    nb::class_<h5samd_row_reader>(io, "_DatasetRowReader",
                                  "A .h5samd file kept open to read rows of its signal matrix X as float32.")
        .def(nb::init<const std::string&>(), "path"_a)
        .def_prop_ro("shape", [](const h5samd_row_reader& r) { return nb::make_tuple(r.rows(), r.cols()); })
        .def_prop_ro("path", &h5samd_row_reader::path)
        .def_prop_ro("chunk_rows", &h5samd_row_reader::chunk_rows)
        .def_prop_ro("int8_storage", &h5samd_row_reader::int8_storage)
        .def_prop_ro("identity", &identity_of,
                     "(device, inode, size, modification time in ns) of the file when it was opened.")
        .def("parts", [](const h5samd_row_reader& r) { return r.parts(); },
             "The dataset without the values of X: a SAMDataset whose X has no column.")
        .def("read", &read_runs, "starts"_a, "stops"_a, "progress"_a = nb::none(),
             "Rows [starts[i], stops[i]) in order (ascending, disjoint) as a float32 array;\n"
             "progress(done, total) is called between blocks.")
        .def("read_into", &read_runs_into, "starts"_a, "stops"_a, "out"_a, "progress"_a = nb::none(),
             "As read, into ``out``: a C-ordered float32 array of exactly as many rows.")
        .def("read_rows", &read_rows, "rows"_a, "progress"_a = nb::none(),
             "The rows of a strictly ascending int64 index array as a float32 array.")
        .def("load", &load, "parts"_a, "progress"_a = nb::none(),
             "A copy of ``parts`` (the SAMDataset of this file without signals) with every row of X read.")
        .def("close", &h5samd_row_reader::close);
}

}  // namespace ondavex::bindings

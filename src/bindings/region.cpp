/*
 * Binds region_reader as io._RegionReader, a Python class over an open .h5sam file that reads int8
 * runs of rows within a window of samples. register_region also installs one process-wide
 * interrupt_observer as the default observer for the module's reads and writes. read_region pairs
 * starts and stops into row_run values, then reads with the interpreter lock released. Signal
 * checks and progress calls go to an unlocked_python_observer, which retakes the lock between
 * blocks.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/python_observer.hpp"
#include "bindings/register.hpp"
#include "io/region_reader.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

numpy_array<std::int8_t> read_region(const region_reader& reader, const std::vector<std::uint64_t>& starts,
                                     const std::vector<std::uint64_t>& stops, std::uint64_t sample_start,
                                     std::uint64_t sample_stop, nb::object progress) {
    // Mismatched lengths fail before any read, and std::invalid_argument surfaces in Python as
    // ValueError.
    if (starts.size() != stops.size()) throw std::invalid_argument("starts and stops differ in length");
    std::vector<row_run> runs(starts.size());
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = row_run{starts[i], stops[i], 0};
    // The reader owns the file and the result: nothing Python reaches.
    array2d<std::int8_t> region = [&] {
        // Built before the lock is released and destroyed after it is retaken, and it only refers
        // to progress, which lives in this frame for the whole read.
        unlocked_python_observer observer(progress);
        const nb::gil_scoped_release unlocked;
        return reader.read(std::move(runs), sample_start, sample_stop, &observer);
    }();
    return to_numpy(std::move(region));
}

}  // namespace

void register_region(nb::module_& io) {
    // Static, so the pointer given to set_default_observer stays valid for every later call.
    static interrupt_observer interrupts;  // lives as long as the process
    set_default_observer(&interrupts);
    nb::class_<region_reader>(io, "_RegionReader",
                              "A .h5sam file kept open to read rows and sample windows of its signals.")
        .def(
            "__init__",
            [](region_reader* self, const std::string& path) {
                // Released before construction, so opening the file does not block other Python
                // threads; placement new builds the reader in the storage nanobind provides.
                const nb::gil_scoped_release unlocked;  // the reader is not yet reachable from Python
                new (self) region_reader(path);
            },
            "path"_a)
        .def_prop_ro("shape", [](const region_reader& r) { return nb::make_tuple(r.rows(), r.samples()); })
        .def_prop_ro("path", &region_reader::path)
        .def("read", &read_region, "starts"_a, "stops"_a, "sample_start"_a, "sample_stop"_a,
             "progress"_a = nb::none(),
             "Rows [starts[i], stops[i]) in order (ascending, disjoint), samples [sample_start, sample_stop),\n"
             "as an int8 array; progress(done, total) is called between blocks.")
        .def("close", &region_reader::close);
}

}  // namespace ondavex::bindings

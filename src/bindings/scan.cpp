/*
 * Exposes the core sam_scan type to Python as SAMScan. It offers constructors from .h5sam files or
 * numpy arrays, properties over the header, labels and starts, and indexing that returns numpy
 * arrays over the signal rows. register_scan creates the class, add_container_members attaches
 * these core members, and each subsystem file then adds its own group of methods to the same class
 * object. Several accessors call load() first, so a scan opened with mmap reads its signals on
 * first use. Row views are built on the data buffer's owner(), while starts, time axes and strided
 * slices come back as new arrays.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/python_observer.hpp"
#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "bindings/scan_methods.hpp"
#include "core/errors.hpp"
#include "io/scan_file.hpp"
#include "scan/sam_scan.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Class docstring handed to the class_ constructor in register_scan; its attribute list describes
// properties that add_container_members registers.
constexpr const char* scan_doc =
    "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and optional "
    "per-scan start indices.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signal data as an (n_signals, scanlen) int8 array; ``data`` is a zero-copy numpy view.\n"
    "header : SAMHeader\n"
    "    Acquisition metadata (grid geometry, sampling, timing).\n"
    "samlabels : SAMLabels\n"
    "    One label per A-scan and the label names.\n"
    "starts : numpy.ndarray or None\n"
    "    Per-scan start indices (int32; -1 = no gate crossing), or None.\n"
    "path : str\n"
    "    Source file path; empty when the scan was built from arrays.";

// Explicit stub signature used in place of the one nanobind would generate, so starts shows as an
// int32 array or int sequence and both optional arguments default to None.
constexpr const char* from_data_sig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None "
    "= None) -> SAMScan";
// Same signature under the handler_from_data name: both names bind scan_from_data, but a signature
// string has to carry the name of the method it describes.
constexpr const char* handler_from_data_sig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None "
    "= None) -> SAMScan";

constexpr const char* from_data_doc =
    "Build a scan from an int8 signal array and its header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals of shape (nlines * cols, scanlen); copied.\n"
    "header : SAMHeader\n"
    "    Acquisition metadata; its grid must match ``data``.\n"
    "starts : sequence of int, optional\n"
    "    Per-scan start indices; copied.\n"
    "samlabels : SAMLabels, optional\n"
    "    Labels; copied.  Defaults to one unlabeled (-1) entry per signal.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    A new, loaded scan with an empty ``path``.";

// Backs from_data and handler_from_data: starts are checked, labels are turned into an owned
// optional, and data is converted by to_array2d before sam_scan::from_data assembles the scan. A
// None for samlabels reaches the pointer parameter as nullptr.
sam_scan scan_from_data(const input_2d<std::int8_t>& data, const sam_header& header,
                        std::optional<std::vector<std::int32_t>> starts, const sam_labels* samlabels) {
    // Checked first, so invalid starts raise before the signal array is converted.
    require_valid_starts(starts);
    std::optional<sam_labels> labels;
    // Copies the labels out of the Python-owned object; with a null pointer the optional stays
    // empty and from_data supplies its default labels.
    if (samlabels) labels = *samlabels;
    return sam_scan::from_data(to_array2d(data), header, std::move(starts), std::move(labels));
}

// One A-scan as a 1-D view of data.cols samples. Here data.cols is the length of a signal (the
// array's second dimension), not the grid column count behind the cols property. row_view does not
// call load() itself.
numpy_array<std::int8_t> row_view(sam_scan& scan, std::uint64_t row) {
    return make_view<std::int8_t>(scan.data.row(row), {static_cast<std::size_t>(scan.data.cols)}, scan.data.owner());
}

// count rows from first as a (count, samples) view. With count 0, first may lie past the last row
// (slice 5:5 on 5 rows gives start 5), so row() is not called and the buffer's base pointer backs
// an empty (0, samples) view.
numpy_array<std::int8_t> rows_view(sam_scan& scan, std::uint64_t first, std::uint64_t count) {
    std::int8_t* start = count > 0 ? scan.data.row(first) : scan.data.data();
    return make_view<std::int8_t>(start, {static_cast<std::size_t>(count), static_cast<std::size_t>(scan.data.cols)},
                                  scan.data.owner());
}

// Integer indexing: signal_index resolves the Python-style index (e.g. -1 on 10 signals to row 9)
// before load(), so if it throws the deferred signals are never read.
numpy_array<std::int8_t> getitem_index(sam_scan& scan, std::int64_t index) {
    const std::uint64_t row = scan.signal_index(index);
    scan.load();
    return row_view(scan, row);
}

// Slice indexing; both branches read data, so the scan is loaded up front. compute() clamps the
// slice to data.rows like Python's slice.indices. On 10 rows, 1:4 gives start 1, step 1, count 3
// and becomes a view of rows 1 to 3. 2:8:3 gives start 2, step 3, count 2 (rows 2 and 5) and goes
// to select_rows. stop is not needed, since start, step and count define the rows.
nb::object getitem_slice(sam_scan& scan, const nb::slice& selection) {
    scan.load();
    const auto [start, stop, step, count] = selection.compute(static_cast<std::size_t>(scan.data.rows));
    (void)stop;
    // Contiguous selections share memory with the scan, so writing into the result changes the
    // scan; an empty selection also takes this path.
    if (count == 0 || step == 1) return nb::cast(rows_view(scan, static_cast<std::uint64_t>(start), count));
    // Any other step, negative ones included, is gathered by select_rows into a new array, so
    // writes to it do not reach the scan.
    return nb::cast(to_numpy(scan.select_rows(start, step, count)));
}

// Only a real tuple of two ints is a grid position: a list, an array or a
// range of two items is not (the generic pair conversion would take them).
numpy_array<std::int8_t> getitem_position(sam_scan& scan, const nb::tuple& position) {
    // A non-int item, as in (1.5, 2), or a tuple of another length raises the same type_error;
    // otherwise grid_index maps (line, col) to a signal row.
    std::int64_t line = 0, col = 0;
    if (position.size() != 2 || !nb::try_cast(position[0], line) || !nb::try_cast(position[1], col))
        throw type_error("scan index must be an int, a slice or a tuple of two ints");
    return row_view(scan, scan.grid_index(line, col));
}

// Blocks are compressed without the interpreter lock: the file is written
// from what was taken under it, which no call from another thread can free
// or change (the scan's operations replace its buffers, never touch them).
void to_h5sam(sam_scan& scan, const std::string& path) {
    const scan_to_write taken = prepare_scan_write(scan, path);
    // Declared after taken, the guard is destroyed first when the function returns or throws, so
    // the lock is held again before taken is destroyed.
    const unlocked_blocks unlocked;
    write_prepared_scan(taken, path);
}

// Backs scan(index). The index is unsigned, so a negative Python int fails nanobind's conversion
// instead of counting from the end. checked_row runs before load(), so if it throws, deferred
// signals are not read.
numpy_array<std::int8_t> scan_at(sam_scan& scan, std::uint64_t index) {
    const std::uint64_t row = scan.checked_row(index);
    scan.load();
    return row_view(scan, row);
}

// Registers construction, properties, indexing and file I/O. __getitem__ has int, slice and tuple
// overloads, and nanobind chooses among them by argument type; scan likewise has an index form and
// a (line, col) form. Derived properties are computed from the header on each access:
// samplespacing turns a 250 MHz sample rate into 1000 / 250 = 4 ns.
void add_container_members(scan_class& cls) {
    cls.def(nb::init<>(), "Create an empty scan.")
        .def(
            "__init__",
            [](sam_scan* self, const std::string& path, bool mmap) {
                const unlocked_blocks unlocked;  // the new scan is not yet reachable from Python
                // A custom __init__ receives uninitialised storage, so the scan is built into it
                // with placement new from read_scan's result; if read_scan throws, nothing is
                // constructed in self.
                new (self) sam_scan(read_scan(path, mmap));
            },
            "path"_a, "mmap"_a = false,
            "Load a scan from a .h5sam file.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "path : str\n"
            "    Path of a file whose extension is exactly ``.h5sam``.\n"
            "mmap : bool, optional\n"
            "    Leave the signals on disk until an operation needs them.")
        .def_static("from_file", &read_scan, "path"_a, "mmap"_a = false,
                    "Load a scan from a .h5sam file (``mmap=True`` defers reading the signals).")
        .def_static("from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a = nb::none(),
                    "samlabels"_a = nb::none(), nb::sig(from_data_sig), from_data_doc)
        .def_static("handler_from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a = nb::none(),
                    "samlabels"_a = nb::none(), nb::sig(handler_from_data_sig), from_data_doc);

    // Loads deferred signals, then returns view_of(s.data), which the class docstring describes as
    // a zero-copy view of the scan's own buffer.
    cls.def_prop_ro(
           "data",
           [](sam_scan& s) {
               s.load();
               return view_of(s.data);
           },
           nb::rv_policy::automatic, "Signal data as an (n_signals, scanlen) int8 array.")
        .def_prop_rw(
            "header", [](sam_scan& s) -> sam_header& { return s.header; },
            [](sam_scan& s, const sam_header& h) { s.header = h; }, "Acquisition header (a reference into the scan).")
        .def_prop_rw(
            "samlabels", [](sam_scan& s) -> sam_labels& { return s.samlabels; },
            [](sam_scan& s, const sam_labels& l) { s.samlabels = l; }, "Label set (a reference into the scan).")
        .def_prop_ro(
            "labels", [](sam_scan& s) { return view_of(s.samlabels.labels); }, nb::rv_policy::automatic,
            "Label values as a zero-copy int8 array.")
        .def_prop_ro(
            "label_names", [](const sam_scan& s) { return s.samlabels.label_names; }, "List of label names.")
        .def_prop_rw(
            "starts",
            [](const sam_scan& s) -> nb::object {
                if (!s.starts) return nb::none();
                // The vector is copied before conversion, so scan.starts[0] = 5 does not change
                // the scan, while assigning a whole array to scan.starts does.
                return nb::cast(to_numpy(std::vector<std::int32_t>(*s.starts)));
            },
            [](sam_scan& s, std::optional<std::vector<std::int32_t>> starts) {
                // Validated before assignment, so if require_valid_starts throws the previous
                // starts are kept; assigning None stores an empty optional.
                require_valid_starts(starts);
                s.starts = std::move(starts);
            },
            nb::for_getter(nb::sig("def starts(self) -> numpy.typing.NDArray[numpy.int32] | None")),
            nb::for_setter(nb::sig("def starts(self, starts: numpy.typing.NDArray[numpy.int32] | "
                                   "collections.abc.Sequence[int] | None) -> None")),
            "Per-scan start indices as a new int32 array, or None.")
        .def_prop_ro(
            "timescale", [](const sam_scan& s) { return to_numpy(s.timescale()); }, nb::rv_policy::automatic,
            nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]"),
            "Time axis in ns for the full scan length.")
        .def_prop_ro(
            "downsample_factor", [](const sam_scan& s) { return s.header.downsample_factor; },
            "Factor by which the acquisition was downsampled.")
        .def_prop_rw(
            "path", [](const sam_scan& s) { return s.path; }, [](sam_scan& s, std::string p) { s.path = std::move(p); },
            "Source file path; empty when the scan was built from arrays.")
        .def_prop_ro("loaded", &sam_scan::loaded, "Whether the signals are in memory.")
        .def("load", &sam_scan::load, "Read the signals from the file now (no-op when already loaded).")
        .def_prop_ro(
            "nlines", [](const sam_scan& s) { return s.header.nlines; }, "Number of scan lines (grid rows).")
        .def_prop_ro(
            "rows", [](const sam_scan& s) { return s.header.nlines; }, "Number of scan lines (grid rows).")
        .def_prop_ro(
            "cols", [](const sam_scan& s) { return s.header.scanspline; }, "Scans per line (grid columns).")
        .def_prop_ro(
            "scanlen", [](const sam_scan& s) { return s.header.scanlen; }, "Samples per A-scan.")
        .def_prop_ro(
            "samplerate", [](const sam_scan& s) { return s.header.samplerate; }, "Sampling rate in MHz.")
        .def_prop_ro(
            "shape", [](const sam_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
            "Grid shape (nlines, cols).")
        .def_prop_ro(
            "samplespacing", [](const sam_scan& s) { return 1000.0 / s.header.samplerate; },
            "Time between samples in ns.")
        .def("header_hash", &sam_scan::header_hash, "Stable hash of the header.")
        .def("__len__", &sam_scan::num_signals, "Number of signals (A-scans).")
        .def("__getitem__", &getitem_index, "index"_a,
             "A-scan ``index`` (negative counts from the end) as a zero-copy int8 view.")
        .def("__getitem__", &getitem_slice, "index"_a,
             nb::sig("def __getitem__(self, index: slice) -> numpy.typing.NDArray[numpy.int8]"),
             "A-scans selected by a slice: a zero-copy view for step 1, else a new array.")
        .def("__getitem__", &getitem_position, "index"_a,
             nb::sig("def __getitem__(self, index: tuple[int, int]) -> numpy.typing.NDArray[numpy.int8]"),
             "A-scan at grid position (line, col) as a zero-copy int8 view.")
        .def("scan", &scan_at, "index"_a, "A-scan ``index`` as a zero-copy int8 view.")
        .def(
            "scan",
            [](sam_scan& s, std::int64_t line, std::int64_t col) { return row_view(s, s.grid_index(line, col)); },
            "line"_a, "col"_a, "A-scan at grid position (``line``, ``col``) as a zero-copy int8 view.")
        .def(
            "time", [](const sam_scan& s, std::optional<std::uint64_t> index) { return to_numpy(s.time(index)); },
            "index"_a = nb::none(), nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
            "Time axis in ns.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "index : int, optional\n"
            "    A-scan whose start index shifts the axis; None gives the unshifted axis.\n"
            "\n"
            "Returns\n"
            "-------\n"
            "numpy.ndarray\n"
            "    float64 times in ns, ``scanlen`` values.")
        .def(
            "normalized_data", [](sam_scan& s) { return to_numpy(s.normalized_data()); },
            nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
            "Signals as float32 scaled by 1/128, so int8 values map into [-1, 127/128].")
        .def(
            "set_labels",
            [](sam_scan& s, const input_1d<std::int8_t>& labels, std::vector<std::string> label_names) {
                // Copies labels.shape(0) values into a buffer the scan owns, so later changes to
                // the Python array do not reach the scan.
                buffer<std::int8_t> values(labels.data(), labels.data() + labels.shape(0));
                s.set_labels(std::move(values), std::move(label_names));
            },
            "labels"_a, "label_names"_a = std::vector<std::string>{},
            nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                    "collections.abc.Sequence[str] = []) -> None"),
            "Replace the labels and their names.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "labels : numpy.ndarray\n"
            "    One int8 label per A-scan (nlines * cols values).\n"
            "label_names : sequence of str, optional\n"
            "    Name of each label value by index; must cover the largest label.")
        .def("to_h5sam", &to_h5sam, "path"_a, "Write the scan (data, header, labels, starts) to a .h5sam file.")
        .def("copy", &sam_scan::copy, "Return a loaded deep copy of the scan.")
        .def("_assign", &sam_scan::assign, "other"_a, "Replace this scan by a loaded copy of ``other``.")
        .def("_load_file", &reload_scan, "path"_a, "Replace this scan by an eager load of a .h5sam file.");
}

}  // namespace

// Creates SAMScan on module m with the container members first, then the spatial, temporal, image,
// downsample and spectral groups, each adding methods to this one class object.
void register_scan(nb::module_& m) {
    scan_class cls(m, "SAMScan", scan_doc);
    add_container_members(cls);
    add_scan_spatial_methods(cls);
    add_scan_temporal_methods(cls);
    add_scan_image_methods(cls);
    add_scan_downsample_methods(cls);
    add_scan_spectral_methods(cls);
}

}  // namespace ondavex::bindings

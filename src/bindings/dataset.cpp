// SAMDataset: scans pooled into one padded float32 matrix, its accessors,
// label operations and preprocessing strategies.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings/dataset_files.hpp"
#include "bindings/label_mapping.hpp"
#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "dataset/sam_dataset.hpp"
#include "scan/sam_scan.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

// Row indices as set from Python: an integer array of any shape (read in
// row-major order) or a sequence of ints.
struct index_values {
    // Row indices in the order they were read; nothing here checks their range or looks for
    // duplicates.
    std::vector<std::int64_t> values;
};

}  // namespace ondavex::bindings

namespace nanobind::detail {

// Caster that lets Python set train_indices and test_indices from either an integer NumPy array or
// a plain sequence of ints.
template <>
struct type_caster<ondavex::bindings::index_values> {
    // The type name given here is what appears in the generated signatures of the index setters.
    NB_TYPE_CASTER(ondavex::bindings::index_values,
                   const_name("numpy.typing.NDArray[numpy.int64] | collections.abc.Sequence[int]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        // Bytes objects offer the buffer protocol but are kept off the array path. Arrays whose
        // dtype is not integer (float, bool) fail is_integer_array and fall through to the
        // sequence caster below.
        if (!PyBytes_Check(src.ptr()) && PyObject_CheckBuffer(src.ptr()) && is_integer_array(src, cleanup)) {
            // Converts other integer widths and memory orders to C-ordered int64.
            make_caster<ndarray<const std::int64_t, c_contig, device::cpu>> array;
            // The convert flag is forced on so that an int32 or Fortran-ordered array is copied
            // into C-ordered int64 even during nanobind's first, non-converting pass; the dtype
            // was already checked to be integer.
            if (!array.from_python(src, flags | static_cast<uint32_t>(cast_flags::convert), cleanup)) return false;
            const auto& a = array.value;
            // size() is the product of all dimensions, so any shape is flattened in row-major
            // order: a 2x3 array [[0,1,2],[3,4,5]] gives the six indices 0..5.
            value.values.assign(a.data(), a.data() + a.size());
            return true;
        }
        // Lists, tuples and other sequences go through the standard vector caster with the
        // caller's flags unchanged.
        make_caster<std::vector<std::int64_t>> items;
        if (!items.from_python(src, flags, cleanup)) return false;
        value.values = std::move(items.value);
        return true;
    }

private:
    // Probes with flags 0: the read-only ndarray caster of any dtype then accepts the object only
    // as it is, without conversion, and the dtype code decides the path.
    static bool is_integer_array(handle src, cleanup_list* cleanup) {
        make_caster<ndarray<ro, device::cpu>> any;
        if (!any.from_python(src, 0, cleanup)) return false;
        const auto code = any.value.dtype().code;
        return code == static_cast<uint8_t>(dlpack::dtype_code::Int) ||
               code == static_cast<uint8_t>(dlpack::dtype_code::UInt);
    }
};

}  // namespace nanobind::detail

namespace ondavex::bindings {

namespace {

constexpr const char* unsupervised_message = "This dataset is unsupervised. Labels are not available.";

// Class docstring of SAMDataset.
constexpr const char* dataset_doc =
    "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing and "
    "supervised or unsupervised learning.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "X : numpy.ndarray\n"
    "    Signal matrix (num_samples, maxlen) float32, a zero-copy view; shorter scans are padded with "
    "``pad_value``.\n"
    "labels : SAMLabels or None\n"
    "    Merged labels, one per row of ``X``; None for unsupervised datasets.\n"
    "Z, V : numpy.ndarray or None\n"
    "    Optional feature matrix and extra per-sample vectors set by the caller.\n"
    "cube_shapes, cube_resolutions, scanlens : list\n"
    "    Grid shape (nlines, cols), resolution (um/pixel) and unpadded scan length of each cube.\n"
    "train_indices, test_indices : numpy.ndarray\n"
    "    Row indices of the split chosen by the caller.";

// Docstring of __init__; the unsupervised rule it states is applied by the sam_dataset
// constructor.
constexpr const char* init_doc =
    "Build a dataset from a list of scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "handlers : sequence of SAMScan\n"
    "    The cubes, in order; deferred scans are loaded.\n"
    "pad_value : float, optional\n"
    "    Value written after the samples of scans shorter than the longest one.\n"
    "unsupervised : bool or None, optional\n"
    "    True drops the labels, False requires every cube to be labeled, None decides from the labels.";

// Docstring of _preprocess; its parameter names match the keyword arguments registered there.
constexpr const char* preprocess_doc =
    "Apply a preprocessing strategy to ``X`` in place.\n"
    "\n"
    "Strategies\n"
    "----------\n"
    "'lp' : Butterworth low-pass (``cutoff``, ``fs``).\n"
    "'bp' : Butterworth band-pass (``cutoff_low``, ``cutoff_high``, ``fs``).\n"
    "'normalize' : per-signal normalization (``mode``: 'max', 'zscore' or 'minmax').\n"
    "'savgol' : Savitzky-Golay smoothing (``window_length``, ``polyorder``).\n"
    "'medfilt' : median filter (``kernel_size``).\n"
    "'detrend' : linear detrending.\n"
    "'gate' : keep samples ``start..end`` (``end`` 0 means the full length); changes ``maxlen``.\n"
    "'envelope' : Hilbert envelope.\n"
    "'moving_average' : moving-average smoothing (``window``).\n"
    "\n"
    "Only the parameters of the chosen strategy are used.";

// Appended to the train_indices and test_indices docs, because their getters build a new array on
// every access.
constexpr const char* index_doc_tail = "  Returns a fresh copy: in-place numpy mutation is not persisted.";

// Rejects a None entry before constructing, so the dataset constructor never receives a null scan
// pointer. pad_value arrives as a Python float and is narrowed to float to match the float32
// matrix X.
sam_dataset build(const std::vector<sam_scan*>& handlers, double pad_value, std::optional<bool> unsupervised) {
    for (const sam_scan* s : handlers)
        if (!s) throw nb::next_overload();  // None is not a scan: the standard argument error
    return sam_dataset(handlers, static_cast<float>(pad_value), unsupervised);
}

// Getter for Z and V: None when the matrix is unset, otherwise the view_of result for it.
nb::object optional_view(std::optional<array2d<float>>& m) {
    if (!m) return nb::none();
    return nb::cast(view_of(*m));
}

// Setter for Z and V. Assigning None resets the matrix. The idle check comes first because a save
// running in another thread may still be compressing the current Z or V; replacing it then would
// free buffers in use.
void set_optional(const sam_dataset& ds, std::optional<array2d<float>>& m,
                  const std::optional<input_2d<float>>& value) {
    saving_dataset::require_idle(ds);
    if (value)
        m = to_array2d(*value);
    else
        m.reset();
}

// Builds a NumPy record array with one record per signal. The names string "idx,x,y" must stay in
// the same order as the three arrays in the tuple, since fromarrays pairs them by position.
nb::object spatial_table(const sam_dataset& ds) {
    spatial_columns columns = ds.spatial_entries();
    nb::object numpy = nb::module_::import_("numpy");
    nb::tuple arrays = nb::make_tuple(to_numpy(std::move(columns.idx)), to_numpy(std::move(columns.x)),
                                      to_numpy(std::move(columns.y)));
    return numpy.attr("rec").attr("fromarrays")(arrays, "names"_a = "idx,x,y");
}

// Registers the constructor and the matrix, label and shape properties.
void add_model_members(nb::class_<sam_dataset>& cls) {
    // nanobind's custom __init__ hands over uninitialized storage in self, so the dataset is built
    // with placement new.
    cls.def(
        "__init__",
        [](sam_dataset* self, const std::vector<sam_scan*>& handlers, double pad_value,
           std::optional<bool> unsupervised) { new (self) sam_dataset(build(handlers, pad_value, unsupervised)); },
        "handlers"_a, "pad_value"_a = 0.0, "unsupervised"_a = nb::none(),
        nb::sig("def __init__(self, handlers: collections.abc.Sequence[SAMScan], pad_value: float = 0.0, "
                "unsupervised: bool | None = None) -> None"),
        init_doc);
    // load and save are added here so they sit right after the constructor among the class
    // members.
    add_load_save_members(cls);
    cls.def(
           "copy", [](const sam_dataset& ds) { return ds.copy(); }, "Return a deep copy of the dataset.")
        .def_prop_ro(
            "X", [](sam_dataset& ds) { return view_of(ds.X); }, nb::rv_policy::automatic,
            nb::sig("def X(self) -> numpy.typing.NDArray[numpy.float32]"), "Signal matrix (num_samples, maxlen) float32.")
        .def_prop_ro(
            "labels", [](sam_dataset& ds) -> sam_labels* { return ds.labels ? &*ds.labels : nullptr; },
            nb::rv_policy::reference_internal, nb::sig("def labels(self) -> SAMLabels | None"),
            "Merged labels, or None for unsupervised datasets.")
        .def_prop_rw(
            "Z", [](sam_dataset& ds) { return optional_view(ds.Z); },
            [](sam_dataset& ds, std::optional<input_2d<float>> z) { set_optional(ds, ds.Z, z); },
            nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            nb::for_setter(nb::sig("def Z(self, value: numpy.typing.NDArray[numpy.float32] | None) -> None")),
            "Transformed feature matrix (float32), or None.")
        .def_prop_rw(
            "V", [](sam_dataset& ds) { return optional_view(ds.V); },
            [](sam_dataset& ds, std::optional<input_2d<float>> v) { set_optional(ds, ds.V, v); },
            nb::for_getter(nb::sig("def V(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            nb::for_setter(nb::sig("def V(self, value: numpy.typing.NDArray[numpy.float32] | None) -> None")),
            "Optional extra per-sample vectors (num_samples, features) float32, or None.")
        .def_prop_ro(
            "unsupervised", [](const sam_dataset& ds) { return ds.unsupervised; },
            "Whether the dataset carries no labels.")
        .def_prop_ro(
            "pad_value", [](const sam_dataset& ds) { return static_cast<double>(ds.pad_value); },
            "Value used to pad shorter scans.")
        .def_prop_ro("num_samples", &sam_dataset::num_samples, "Total number of signals across all cubes.")
        .def_prop_ro(
            "num_features",
            [](const sam_dataset& ds) -> std::optional<std::uint64_t> {
                // num_features is None until Z has been set; then it is the column count of Z.
                if (!ds.Z) return std::nullopt;
                return ds.Z->cols;
            },
            nb::sig("def num_features(self) -> int | None"), "Number of columns of ``Z``, or None if not set.")
        .def_prop_ro("maxlen", &sam_dataset::maxlen, "Common (padded) scan length of ``X``.")
        .def_prop_ro(
            "num_classes", [](const sam_dataset& ds) { return ds.require_labels().num_classes(); },
            "Number of distinct labeled classes (requires labels).")
        .def_prop_ro(
            "cube_shapes", [](const sam_dataset& ds) { return ds.cube_shapes; },
            "Grid shape (nlines, cols) of each cube.")
        .def_prop_ro(
            "cube_resolutions", [](const sam_dataset& ds) { return ds.cube_resolutions; },
            "Lateral resolution of each cube in um/pixel.")
        .def_prop_ro(
            "scanlens", [](const sam_dataset& ds) { return ds.scanlens; },
            "Unpadded scan length of each cube.");
}

// The doc strings are static: def_prop_rw receives only c_str() pointers, so the strings must
// outlive the registration.
void add_accessor_members(nb::class_<sam_dataset>& cls) {
    static const std::string train_doc = std::string("Row indices of ``X`` used for training.") + index_doc_tail;
    static const std::string test_doc = std::string("Row indices of ``X`` used for testing.") + index_doc_tail;
    // The getter copies the index vector before converting it, so writes to the returned array
    // never reach the dataset. The setter replaces the whole vector and does no idle check.
    cls.def_prop_rw(
           "train_indices", [](const sam_dataset& ds) { return to_numpy(std::vector<std::int64_t>(ds.train_indices)); },
           [](sam_dataset& ds, index_values v) { ds.train_indices = std::move(v.values); },
           nb::rv_policy::automatic, nb::for_getter(nb::sig("def train_indices(self) -> numpy.typing.NDArray[numpy.int64]")),
           train_doc.c_str())
        .def_prop_rw(
            "test_indices", [](const sam_dataset& ds) { return to_numpy(std::vector<std::int64_t>(ds.test_indices)); },
            [](sam_dataset& ds, index_values v) { ds.test_indices = std::move(v.values); },
            nb::rv_policy::automatic, nb::for_getter(nb::sig("def test_indices(self) -> numpy.typing.NDArray[numpy.int64]")),
            test_doc.c_str())
        .def_prop_rw(
            "shuffled", [](const sam_dataset& ds) { return ds.shuffled; },
            [](sam_dataset& ds, bool value) { ds.shuffled = value; },
            "Whether the last split randomized the sample indices (informational; reset to False on load).")
        .def_prop_ro("spatial", &spatial_table, nb::sig("def spatial(self) -> numpy.recarray"),
                     "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.")
        .def_prop_ro(
            "dataset_label_names", [](const sam_dataset& ds) { return ds.require_labels().label_names; },
            "The list of class label names (requires labels).")
        .def_prop_ro(
            "handler_ids", [](const sam_dataset& ds) { return to_numpy(ds.handler_ids()); }, nb::rv_policy::automatic,
            nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]"), "Cube id of each signal (int32).")
        .def_prop_ro("cube_counts", &sam_dataset::cube_counts, "Number of signals per cube id.");
    // convert_from_paths is placed after the accessor properties.
    add_conversion_member(cls);
}

// Registers _preprocess, the per-cube array getters and the label operations.
void add_strategy_members(nb::class_<sam_dataset>& cls) {
    cls.def(
        "_preprocess",
        [](sam_dataset& ds, const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high,
           double fs, const std::string& mode, std::uint64_t window_length, std::uint64_t polyorder,
           std::uint64_t kernel_size, std::uint64_t start, std::uint64_t end, std::uint64_t window) {
            // Every strategy's parameters are always passed; a strategy reads only its own, so the
            // defaults of the others are harmless.
            preprocess_params p;
            p.cutoff = cutoff;
            p.cutoff_low = cutoff_low;
            p.cutoff_high = cutoff_high;
            p.fs = fs;
            p.mode = mode;
            p.window_length = window_length;
            p.polyorder = polyorder;
            p.kernel_size = kernel_size;
            p.start = start;
            p.end = end;
            p.window = window;
            // Preprocessing rewrites X in place, and 'gate' even changes maxlen, so a save in
            // another thread must have finished first.
            saving_dataset::require_idle(ds);
            ds.preprocess(strategy, p);
        },
        "strategy"_a, "cutoff"_a = 0.0, "cutoff_low"_a = 0.0, "cutoff_high"_a = 0.0, "fs"_a = 0.0,
        "mode"_a = "minmax", "window_length"_a = 5, "polyorder"_a = 2, "kernel_size"_a = 3, "start"_a = 0,
        "end"_a = 0, "window"_a = 5, preprocess_doc);

    // Each getter reshapes one cube's rows, selected by its int32 cube id, into a NumPy array
    // through to_numpy.
    cls.def(
           "get_cube_X", [](const sam_dataset& ds, std::int32_t idx) { return to_numpy(ds.get_cube_X(idx)); }, "idx"_a,
           nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
           "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.")
        .def(
            "get_cube_Z", [](const sam_dataset& ds, std::int32_t idx) { return to_numpy(ds.get_cube_Z(idx)); },
            "idx"_a, nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of the transformed features ``Z``.")
        .def(
            "get_cube_V", [](const sam_dataset& ds, std::int32_t idx) { return to_numpy(ds.get_cube_V(idx)); },
            "idx"_a, nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of the extra per-sample vectors ``V``.")
        .def(
            "get_cube_labels",
            [](const sam_dataset& ds, std::int32_t idx) { return to_numpy(ds.get_cube_labels(idx)); }, "idx"_a,
            nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
            "Cube ``idx`` labels as a (nlines, cols) int8 array.");

    cls.def("class_distribution", &sam_dataset::class_distribution,
            "Counts of each label name across the dataset (requires labels).")
        .def(
            "to_binary",
            [](const sam_dataset& ds, const std::variant<std::int8_t, std::string>& positive_label) {
                // A Python int binds to the int8_t alternative and a str to the string one;
                // std::visit then calls the matching to_binary overload.
                return to_numpy(std::visit([&](const auto& p) { return ds.to_binary(p); }, positive_label));
            },
            "positive_label"_a,
            nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
            "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a "
            "name.")
        .def(
            "to_one_hot", [](const sam_dataset& ds) { return to_numpy(ds.to_one_hot()); },
            nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
            "One-hot matrix (num_samples, num_classes) float32.")
        .def(
            "_relabel",
            [](sam_dataset& ds, const nb::dict& mapping) {
                // Relabeling changes the labels a concurrent save may be writing, hence the idle
                // check before applying the mapping.
                saving_dataset::require_idle(ds);
                ds.relabel(mapping_from_python(mapping));
            },
            "mapping"_a, nb::sig("def _relabel(self, mapping: dict[int | str, int | str]) -> None"),
            "Remap the dataset labels according to ``mapping``.");
}

}  // namespace

// The order of the three calls fixes the order in which members are registered on the class.
void register_dataset(nb::module_& m) {
    nb::class_<sam_dataset> cls(m, "SAMDataset", dataset_doc);
    add_model_members(cls);
    add_accessor_members(cls);
    add_strategy_members(cls);
}

}  // namespace ondavex::bindings

// SAMLabels and merge_labels: per-signal int8 class labels with names.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings/label_mapping.hpp"
#include "bindings/numpy_arrays.hpp"
#include "bindings/python_values.hpp"
#include "bindings/register.hpp"
#include "core/sam_labels.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

// Label values as passed to the constructor: a sequence of ints within int8.
struct label_values {
    // Wrapped in its own struct so the custom caster below applies to this argument only, not to
    // every std::vector of int8.
    std::vector<std::int8_t> values;
};

}  // namespace ondavex::bindings

namespace nanobind::detail {

// NumPy integer arrays are read directly instead of item by item (which
// boxes every element); any other sequence goes through the list caster.
// Either way an item outside int8 makes the argument not match.
template <>
struct type_caster<ondavex::bindings::label_values> {
    // The advertised type name collections.abc.Sequence[int] is what signatures show for this
    // argument.
    NB_TYPE_CASTER(ondavex::bindings::label_values, const_name("collections.abc.Sequence[int]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        // Buffer objects other than bytes are first tried as a 1-D CPU array; bytes skip this path
        // and go straight to the list caster.
        if (!PyBytes_Check(src.ptr()) && PyObject_CheckBuffer(src.ptr())) {
            make_caster<ndarray<ro, ndim<1>, device::cpu>> array;
            // The convert flag is cleared so the array is taken as it is and never cast to another
            // dtype; a float array then fails is_integer and falls back to the item-by-item path.
            const auto no_convert = flags & ~static_cast<uint32_t>(cast_flags::convert);
            if (array.from_python(src, no_convert, cleanup) && is_integer(array.value.dtype()))
                return read_integers(array.value);
        }
        // The fallback uses the caller's flags unchanged.
        make_caster<std::vector<std::int8_t>> items;
        if (!items.from_python(src, flags, cleanup)) return false;
        value.values = std::move(items.value);
        return true;
    }

private:
    // Accepts signed or unsigned integer dtypes of one lane and 8, 16, 32 or 64 bits; booleans,
    // floats and complex numbers carry other type codes and are refused.
    static bool is_integer(const dlpack::dtype& t) {
        const bool integral = t.code == static_cast<uint8_t>(dlpack::dtype_code::Int) ||
                              t.code == static_cast<uint8_t>(dlpack::dtype_code::UInt);
        return integral && t.lanes == 1 && (t.bits == 8 || t.bits == 16 || t.bits == 32 || t.bits == 64);
    }

    template <class T>
    bool read_as(const ndarray<ro, ndim<1>, device::cpu>& a) {
        // stride(0) counts elements, so a view like a[::2] of an int64 array reads element i at
        // data[2 * i] and non-contiguous arrays need no copy.
        const auto* data = static_cast<const T*>(a.data());
        const std::int64_t stride = a.stride(0);
        std::vector<std::int8_t> out(a.shape(0));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const T v = data[static_cast<std::int64_t>(i) * stride];
            // Unsigned types check only the upper bound: uint8 200 fails while uint16 100 passes,
            // and int16 -129 fails. Returning false makes the whole argument not match rather than
            // raising.
            if (v > T(127) || (std::is_signed_v<T> && v < T(-128))) return false;
            out[i] = static_cast<std::int8_t>(v);
        }
        value.values = std::move(out);
        return true;
    }

    // is_integer has already limited the width to 8, 16, 32 or 64, so the default branch only ever
    // sees 64.
    bool read_integers(const ndarray<ro, ndim<1>, device::cpu>& a) {
        const bool is_signed = a.dtype().code == static_cast<uint8_t>(dlpack::dtype_code::Int);
        switch (a.dtype().bits) {
            case 8: return is_signed ? read_as<std::int8_t>(a) : read_as<std::uint8_t>(a);
            case 16: return is_signed ? read_as<std::int16_t>(a) : read_as<std::uint16_t>(a);
            case 32: return is_signed ? read_as<std::int32_t>(a) : read_as<std::uint32_t>(a);
            default: return is_signed ? read_as<std::int64_t>(a) : read_as<std::uint64_t>(a);
        }
    }
};

}  // namespace nanobind::detail

namespace ondavex::bindings {

namespace {

constexpr const char* labels_doc =
    "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named 'healthy'.\n"
    "\n"
    "Class constants ``LABEL_UNLABELED`` (-1), ``LABEL_NAME_UNLABELED`` ('unlabeled'), ``LABEL_HEALTHY`` (0) and "
    "``LABEL_NAME_HEALTHY`` ('healthy') are available on the class.";

constexpr const char* init_doc =
    "Create labels from an array of int8 class ids and an optional list of label names.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : sequence of int\n"
    "    One int8 class id per signal; -1 marks unlabeled and 0 is reserved for 'healthy'.\n"
    "label_names : sequence of str, optional\n"
    "    Name of each label value by index.  ``label_names[0]`` is always 'healthy'.";

constexpr const char* name_to_value_doc =
    "Resolve a label name (case-insensitive) to its integer label value.\n"
    "\n"
    "The reserved names 'unlabeled' and 'healthy' map to -1 and 0. Auto-generated names of the form "
    "'label<int>' are also resolved for positive values that appear in the data.  Unknown names return -1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The label value, or -1 when the name is unknown.";

constexpr const char* has_name_doc =
    "Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the reserved "
    "names 'healthy' and 'unlabeled'.";

constexpr const char* to_binary_doc =
    "Convert the labels to binary classification labels.\n"
    "\n"
    "Signals matching ``positive_label`` (by value or name, case-insensitive) become 1, healthy (0) signals "
    "become 0, and unlabeled (-1) signals stay -1.  Every other value maps to 0.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    int8 array of the same length as ``labels``.";

constexpr const char* class_distribution_doc =
    "Count the number of signals in each class.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Mapping from each label name to its count; unlabeled signals are reported under the key 'unlabeled'.";

constexpr const char* clean_labels_doc =
    "Compact the label space in place so label values are consecutive integers starting from 0.\n"
    "\n"
    "Label -1 (unlabeled) is left unchanged and label 0 (healthy) stays at index 0 of ``label_names``.  Every "
    "other value that appears is remapped to 1, 2, 3, ... in ascending order, carrying over the corresponding "
    "name; names that never occur are dropped.";

constexpr const char* relabel_doc =
    "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mapping : dict\n"
    "    Old label value or name to new value or name.\n"
    "\n"
    "Raises\n"
    "------\n"
    "KeyError\n"
    "    If a mapping key is a name that is not registered.";

constexpr const char* to_dict_doc =
    "Serialize the labels to a dict.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    ``'labels'`` (list of int) and ``'label_names'`` (list of str).";

constexpr const char* merge_labels_doc =
    "Merge a list of label objects into a single one.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "instances : sequence of SAMLabels\n"
    "    Two or more instances to merge; none are modified.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels\n"
    "    A new instance with the concatenated, remapped labels.";

// Accepts int or str only. Python's bool is a subclass of int, so True passes PyLong_Check and
// becomes 1; an int beyond 64 bits raises runtime_error.
label_key label_key_from_python(nb::handle item, const char* wrong_type_message) {
    if (PyLong_Check(item.ptr())) {
        const std::optional<std::int64_t> v = int64_of(item);
        if (!v) throw std::runtime_error("int value does not fit in 64 bits");
        return *v;
    }
    if (PyUnicode_Check(item.ptr())) return utf8_of(item);
    throw std::invalid_argument(wrong_type_message);
}

nb::dict to_dict(const sam_labels& s) {
    nb::dict d;
    // Both entries are cast to Python lists through the STL casters.
    d["labels"] = nb::cast(s.labels.to_vector());
    d["label_names"] = nb::cast(s.label_names);
    return d;
}

// Missing or non-list entries fall back: label_names to the single healthy name, labels to an
// empty buffer. A list that is present replaces the default whole, so an empty label_names list
// gives no names at all; a label outside -128..127, such as 200, raises.
sam_labels from_dict(nb::handle data) {
    if (!PyDict_Check(data.ptr())) throw std::runtime_error("from_dict: expected a dict");
    nb::dict d = nb::borrow<nb::dict>(data);
    std::vector<std::string> names{label_name_healthy};
    if (d.contains("label_names") && PyList_Check(d["label_names"].ptr())) {
        names.clear();
        for (nb::handle item : nb::borrow<nb::list>(d["label_names"])) {
            if (!PyUnicode_Check(item.ptr())) throw std::runtime_error("from_dict: 'label_names' items must be str");
            names.push_back(utf8_of(item));
        }
    }
    buffer<std::int8_t> values;
    if (d.contains("labels") && PyList_Check(d["labels"].ptr())) {
        std::vector<std::int8_t> read;
        for (nb::handle item : nb::borrow<nb::list>(d["labels"])) {
            if (!PyLong_Check(item.ptr())) throw std::runtime_error("from_dict: 'labels' items must be int");
            const std::optional<std::int64_t> v = int64_of(item);
            if (!v || *v < -128 || *v > 127) throw std::runtime_error("from_dict: 'labels' items must be in -128..127");
            read.push_back(static_cast<std::int8_t>(*v));
        }
        values = buffer<std::int8_t>(std::move(read));
    }
    return sam_labels(std::move(values), std::move(names));
}

}  // namespace

// Keys and values are converted independently, each with its own error message; the first entry of
// the wrong type stops the conversion.
relabel_mapping mapping_from_python(const nb::dict& mapping) {
    relabel_mapping out;
    for (auto [key, value] : mapping) {
        label_key k = label_key_from_python(key, "Mapping keys must be int or str.");
        label_key v = label_key_from_python(value, "Mapping values must be int or str.");
        out[std::move(k)] = std::move(v);
    }
    return out;
}

void register_labels(nb::module_& m) {
    // The four constants are class attributes, readable from the class and from its instances.
    auto cls = nb::class_<sam_labels>(m, "SAMLabels", labels_doc);
    cls.attr("LABEL_UNLABELED") = label_unlabeled;
    cls.attr("LABEL_NAME_UNLABELED") = label_name_unlabeled;
    cls.attr("LABEL_HEALTHY") = label_healthy;
    cls.attr("LABEL_NAME_HEALTHY") = label_name_healthy;

    // Two constructors: the default one and one taking label_values through the custom caster plus
    // optional names. The _mask overloads are tried in order, the int8 form first and then the str
    // form.
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_labels* self, label_values labels, std::vector<std::string> label_names) {
                // The caster has already range-checked every value, so the vector is moved into
                // the label buffer without further checks here.
                new (self) sam_labels(buffer<std::int8_t>(std::move(labels.values)), std::move(label_names));
            },
            nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>{},
            nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                    "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
            init_doc)
        .def_static("create_unlabeled", &sam_labels::create_unlabeled, nb::arg("num_signals"),
                    "Create ``num_signals`` unlabeled (-1) labels.")
        .def_prop_ro(
            "labels", [](sam_labels& s) { return view_of(s.labels); },
            // The view holds the label storage itself, so it outlives relabelling.
            nb::rv_policy::reference, "The per-scan label values as an int8 array.")
        .def_prop_ro(
            "label_names", [](const sam_labels& s) { return s.label_names; }, "The list of class label names.")
        .def_prop_ro("num_classes", &sam_labels::num_classes,
                     "Number of distinct labeled classes (excludes unlabeled).")
        .def_prop_ro("unique_labels", &sam_labels::unique_labels, "The distinct numeric label values present.")
        .def("__len__", &sam_labels::size, "Number of labels.")
        .def("__getitem__", &sam_labels::at,
             "Label value at index ``i`` (negative indices count from the end).")
        .def(
            "label_name",
            // A negative index wraps to a huge one, which the range check rejects.
            [](const sam_labels& s, std::int64_t index) { return s.label_name(static_cast<std::uint64_t>(index)); },
            nb::arg("index"), "Name of the label of the scan at ``index``.")
        .def("label_name_val", &sam_labels::label_name_val, nb::arg("label_value"),
             "Name of the given numeric label value.")
        .def("name_to_value", &sam_labels::name_to_value, nb::arg("name"), name_to_value_doc)
        .def("has_name", &sam_labels::has_name, nb::arg("name"), has_name_doc)
        .def("is_labeled", &sam_labels::is_labeled, "Whether any label is not unlabeled (-1).")
        .def("max_label", &sam_labels::max_label, "Largest numeric label value present.")
        .def("verify_integrity", &sam_labels::verify_integrity, "Raise if the labels are inconsistent with their names.")
        .def("_healthy_mask", [](const sam_labels& s) { return to_numpy(s.healthy_mask()); })
        .def("_labeled_mask", [](const sam_labels& s) { return to_numpy(s.labeled_mask()); })
        .def("_unlabeled_mask", [](const sam_labels& s) { return to_numpy(s.unlabeled_mask()); })
        .def("_mask", [](const sam_labels& s, std::int8_t value) { return to_numpy(s.mask(value)); })
        .def("_mask", [](const sam_labels& s, const std::string& name) { return to_numpy(s.mask(name)); })
        .def(
            "to_binary",
            [](const sam_labels& s, const std::variant<std::int8_t, std::string>& positive_label) {
                // std::visit calls the to_binary overload matching the held alternative, int8 or
                // string.
                return to_numpy(std::visit([&](const auto& p) { return s.to_binary(p); }, positive_label));
            },
            nb::arg("positive_label"),
            nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
            to_binary_doc)
        .def("class_distribution", &sam_labels::class_distribution, class_distribution_doc)
        .def(
            "to_one_hot", [](const sam_labels& s) { return to_numpy(s.to_one_hot()); },
            nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
            "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.")
        .def("clean_labels", &sam_labels::clean_labels, clean_labels_doc)
        .def(
            "relabel", [](sam_labels& s, const nb::dict& mapping) { s.relabel(mapping_from_python(mapping)); },
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), relabel_doc)
        .def("merge", &sam_labels::merge,
             "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the "
             "same value in the result.")
        .def("copy", &sam_labels::copy, "Return a deep copy of the labels.")
        .def("take", &sam_labels::take, "Return the labels at the given scan indices.")
        .def("to_dict", &to_dict, nb::sig("def to_dict(self) -> dict[str, object]"), to_dict_doc)
        .def_static("from_dict", &from_dict, nb::arg("data"),
                    nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"),
                    "Recreate labels from a ``to_dict`` dict.");

    // merge_labels is bound as a module-level function taking a sequence of instances.
    m.def("merge_labels", &sam_labels::merge_labels, nb::arg("instances"), merge_labels_doc);
}

}  // namespace ondavex::bindings

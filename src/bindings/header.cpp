// SAMHeader: acquisition metadata. The JSON forms and the `extra` map go
// through Python's json module, so they live here rather than in the core.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/numpy_arrays.hpp"
#include "bindings/python_values.hpp"
#include "bindings/register.hpp"
#include "core/sam_header.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

namespace {

constexpr const char* header_doc =
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "scanspline : int\n"
    "    Number of scans per line (grid columns).\n"
    "nlines : int\n"
    "    Number of scan lines (grid rows).\n"
    "scanlen : int\n"
    "    Length of each A-scan in samples.\n"
    "interpolated : bool\n"
    "    Whether the acquisition was interpolated.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time origin in nanoseconds.\n"
    "quality : bool\n"
    "    True for high acquisition quality, False for low quality.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "mode : str\n"
    "    Scan mode, 'echo', 'through' or an empty string.\n"
    "transducer_in : str\n"
    "    Description of the input transducer.\n"
    "transducer_through : str\n"
    "    Description of the through transducer.\n"
    "cellid : str\n"
    "    Identifier of the scanned cell.\n"
    "downsample_factor : int\n"
    "    Factor by which the acquisition was downsampled.\n"
    "extra : dict\n"
    "    Additional metadata as key-value pairs.";

constexpr const char* init_doc =
    "Create a SAM header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scanspline : int\n"
    "    Number of scans per line (grid columns).\n"
    "nlines : int\n"
    "    Number of scan lines (grid rows).\n"
    "scanlen : int\n"
    "    Samples per A-scan.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time origin in ns.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "interpolated : bool, optional\n"
    "    Whether the acquisition was interpolated.\n"
    "quality : bool, optional\n"
    "    Quality flag of the acquisition.\n"
    "mode : str, optional\n"
    "    Acquisition mode, 'echo', 'through' or ''.\n"
    "transducer_in : str, optional\n"
    "    Input transducer.\n"
    "transducer_through : str, optional\n"
    "    Through transducer.\n"
    "cellid : str, optional\n"
    "    Cell identifier.\n"
    "downsample_factor : int, optional\n"
    "    Downsampling factor applied to the acquisition.\n"
    "extra : dict, optional\n"
    "    Additional metadata as key-value pairs.";

constexpr const char* time_doc =
    "Time axis in ns for samples ``start``..``end``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start : int, optional\n"
    "    First sample index (inclusive).\n"
    "end : int, optional\n"
    "    Last sample index (exclusive); -1 means the full scan length.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Linearly spaced time indices in ns, ``tzero + i / samplerate * 1e3``.";

// json.dumps(value, sort_keys=True, separators=(",", ":")): the one JSON text form.
nb::str compact_json(nb::handle value) {
    // json is looked up through Python's import machinery on each call rather than cached.
    nb::object dumps = nb::module_::import_("json").attr("dumps");
    // sort_keys and the compact separators make the text depend only on content: {'b': 1, 'a': 2}
    // and {'a': 2, 'b': 1} both give {"a":2,"b":1}.
    return nb::str(dumps(value, nb::arg("sort_keys") = true, nb::arg("separators") = nb::make_tuple(",", ":")));
}

extra_value extra_value_from_python(nb::handle item) {
    PyObject* p = item.ptr();
    // bool is tested by exact type before PyLong_Check, because Python's bool is a subclass of int
    // and True would otherwise be stored as the integer 1.
    if (Py_IS_TYPE(p, &PyBool_Type)) return p == Py_True;
    if (PyLong_Check(p)) {
        // An int outside 64 bits, such as 2**64, raises instead of being truncated.
        const std::optional<std::int64_t> v = int64_of(item);
        if (!v) throw std::runtime_error("extra: int value does not fit in 64 bits");
        return *v;
    }
    if (PyFloat_Check(p)) return PyFloat_AsDouble(p);
    if (PyUnicode_Check(p)) return utf8_of(item);
    // Lists and dicts are stored as their compact JSON text, so [1, 2] becomes the string [1,2];
    // parsed_value turns such text back on read. Any other type, such as a tuple or None, raises
    // invalid_argument.
    if (PyList_Check(p) || PyDict_Check(p)) return utf8_of(compact_json(item));
    throw std::invalid_argument("cannot convert value to JSON");
}

// The whole map is built before it replaces anything, so a failure leaves
// the header's previous `extra` in place.
extra_map extra_from_python(nb::handle value) {
    // None yields an empty map, so assigning None to extra clears it.
    extra_map out;
    if (value.is_none()) return out;
    if (!PyDict_Check(value.ptr())) throw std::runtime_error("extra: expected a dict");
    for (auto [key, item] : nb::borrow<nb::dict>(value)) {
        // A non-str key raises; the first bad key or value ends the loop and the partial map is
        // discarded.
        if (!PyUnicode_Check(key.ptr())) throw std::runtime_error("extra: keys must be str");
        out[utf8_of(key)] = extra_value_from_python(item);
    }
    return out;
}

nb::object plain_value(const extra_value& value) {
    return std::visit([](const auto& v) -> nb::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
            return str_of(v);
        else
            return nb::cast(v);
    }, value);
}

// Strings that look like JSON containers come back parsed; anything
// json cannot parse comes back as the raw string.
nb::object parsed_value(const extra_value& value) {
    // Only non-empty strings starting with [ or { are tried with json.loads; numbers, booleans and
    // other strings come back as stored. Example: [1,2] returns a list and [oops returns the
    // string itself. A string the user set that starts with a bracket and happens to be valid JSON
    // also comes back parsed.
    const auto* text = std::get_if<std::string>(&value);
    if (!text || text->empty() || (text->front() != '[' && text->front() != '{')) return plain_value(value);
    nb::str raw = str_of(*text);
    try {
        return nb::module_::import_("json").attr("loads")(raw);
    } catch (nb::python_error&) {
        // The same str object built for json.loads is returned when parsing fails.
        return std::move(raw);
    }
}

nb::dict extra_to_python(const extra_map& extra) {
    nb::dict out;
    for (const auto& [key, value] : extra) out[str_of(key)] = parsed_value(value);
    return out;
}

// The fixed fields are written first and the extra entries after them, so an extra key equal to a
// field name such as nlines replaces that field in the result. Extra values go through
// plain_value, so stored JSON text stays a string here, unlike in the extra property.
nb::dict to_json(const sam_header& h) {
    nb::dict d;
    d["scanspline"] = h.scanspline;
    d["nlines"] = h.nlines;
    d["interpolated"] = h.interpolated;
    d["scanlen"] = h.scanlen;
    d["samplerate"] = h.samplerate;
    d["tzero"] = h.tzero;
    d["quality"] = h.quality;
    d["resolution"] = h.resolution;
    d["mode"] = str_of(h.mode);
    d["transducer_in"] = str_of(h.transducer_in);
    d["transducer_through"] = str_of(h.transducer_through);
    d["cellid"] = str_of(h.cellid);
    d["downsample_factor"] = h.downsample_factor;
    for (const auto& [key, value] : h.extra) d[str_of(key)] = plain_value(value);
    return d;
}

// Serves both json_str and __str__, so str(header) gives the same sorted compact text.
nb::str json_str(const sam_header& h) { return compact_json(to_json(h)); }

}  // namespace

void register_header(nb::module_& m) {
    // Two constructors are registered: the default one and a keyword form whose trailing arguments
    // have defaults. The extra setter accepts None through for_setter, and extra_from_python turns
    // it into an empty map.
    nb::class_<sam_header>(m, "SAMHeader", header_doc)
        .def(nb::init<>())
        .def(
            "__init__",
            [](sam_header* self, std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen,
               double samplerate, std::int64_t tzero, double resolution, bool interpolated, bool quality,
               std::string mode, std::string transducer_in, std::string transducer_through, std::string cellid,
               std::int64_t downsample_factor, nb::object extra) {
                // The header is built in a local and placed into self only after the factor check
                // and the extra conversion succeed, so a raising argument never leaves a
                // half-built object in self.
                sam_header h;
                h.scanspline = scanspline;
                h.nlines = nlines;
                h.scanlen = scanlen;
                h.samplerate = samplerate;
                h.tzero = tzero;
                h.resolution = resolution;
                h.interpolated = interpolated;
                h.quality = quality;
                h.mode = std::move(mode);
                h.transducer_in = std::move(transducer_in);
                h.transducer_through = std::move(transducer_through);
                h.cellid = std::move(cellid);
                require_valid_downsample_factor(downsample_factor);
                h.downsample_factor = downsample_factor;
                h.extra = extra_from_python(extra);
                new (self) sam_header(std::move(h));
            },
            nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"), nb::arg("tzero"),
            nb::arg("resolution"), nb::arg("interpolated") = false, nb::arg("quality") = true,
            nb::arg("mode") = "", nb::arg("transducer_in") = "", nb::arg("transducer_through") = "",
            nb::arg("cellid") = "", nb::arg("downsample_factor") = 1, nb::arg("extra") = nb::none(), init_doc)
        .def_rw("scanspline", &sam_header::scanspline, "Scans per line (grid columns).")
        .def_rw("nlines", &sam_header::nlines, "Number of lines (grid rows).")
        .def_rw("interpolated", &sam_header::interpolated, "Whether the acquisition was interpolated.")
        .def_rw("scanlen", &sam_header::scanlen, "Samples per A-scan.")
        .def_rw("samplerate", &sam_header::samplerate, "Sampling rate in MHz.")
        .def_rw("tzero", &sam_header::tzero, "Time origin in ns.")
        .def_rw("quality", &sam_header::quality, "Quality flag of the acquisition.")
        .def_rw("resolution", &sam_header::resolution, "Lateral resolution in um per pixel.")
        .def_rw("mode", &sam_header::mode, "Acquisition mode.")
        .def_rw("transducer_in", &sam_header::transducer_in, "Input transducer.")
        .def_rw("transducer_through", &sam_header::transducer_through, "Through transducer.")
        .def_rw("cellid", &sam_header::cellid, "Cell identifier.")
        .def_prop_rw(
            "downsample_factor", [](const sam_header& h) { return h.downsample_factor; },
            [](sam_header& h, std::int64_t factor) {
                // The check runs before the assignment, so a rejected factor leaves the previous
                // one in place.
                require_valid_downsample_factor(factor);
                h.downsample_factor = factor;
            },
            "Downsampling factor applied to the acquisition.")
        .def_prop_rw(
            "extra", [](const sam_header& h) { return extra_to_python(h.extra); },
            [](sam_header& h, nb::object value) { h.extra = extra_from_python(value); },
            nb::for_setter(nb::arg("value").none()), "Additional metadata as a dict.")
        .def("to_json", &to_json, nb::sig("def to_json(self) -> dict[str, object]"),
             "Serialize the header to a JSON-compatible dict.")
        .def("json_str", &json_str, "Serialize the header to a JSON string.")
        .def(
            "time",
            [](const sam_header& h, std::int64_t start, std::int64_t end) { return to_numpy(h.time(start, end)); },
            nb::arg("start") = 0, nb::arg("end") = -1,
            nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"), time_doc)
        .def("copy", [](const sam_header& h) { return sam_header(h); }, "Return a copy of the header.")
        .def("__str__", &json_str, "JSON string representation of the header.")
        .def("__hash__", [](const sam_header& h) { return h.hash(); }, "Stable hash of the header.")
        .def(
            "__eq__",
            [](const sam_header& self, nb::handle other) {
                // A non-header gives False instead of raising; the isinstance test runs first so
                // the cast after it cannot fail.
                return nb::isinstance<sam_header>(other) && self == nb::cast<const sam_header&>(other);
            },
            "Compare two headers for equality.");
}

}  // namespace ondavex::bindings

#include "bindings/array_args.hpp"

#include <cstring>

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Only objects that offer an array protocol are arrays; a list is not.
bool offers_array_protocol(nb::handle src) {
    return PyObject_CheckBuffer(src.ptr()) || nb::hasattr(src, "__array__") ||
           nb::hasattr(src, "__array_interface__") || nb::hasattr(src, "__dlpack__");
}

// The first value of `array` (in C order) that int8 cannot hold exactly,
// as text, or "" when every value converts unchanged.
std::string first_lossy_int8_value(const nb::module_& np, const nb::object& array, char kind) {
    auto call = [&](const char* name, auto&&... args) { return np.attr(name)(args...); };
    nb::object bad;
    if (kind == 'f') {
        // NaN fails every comparison and so counts as bad.
        const nb::object inside = call("logical_and", call("greater_equal", array, -128), call("less_equal", array, 127));
        bad = call("logical_not", call("logical_and", inside, call("equal", call("trunc", array), array)));
    } else {
        bad = call("logical_or", call("less", array, -128), call("greater", array, 127));
    }
    const nb::object positions = np.attr("flatnonzero")(bad);
    if (nb::len(positions) == 0) return {};
    const nb::object value = array.attr("ravel")()[positions[nb::int_(0)]].attr("item")();
    return "cannot convert " + nb::cast<std::string>(nb::repr(value)) +
           " to int8 without changing it (int8 holds the integers -128 to 127)";
}

}  // namespace

nb::object convert_array_argument(nb::handle src, std::size_t ndim, const char* dtype, std::string& refused) noexcept {
    try {
        if (!offers_array_protocol(src)) return {};
        nb::module_ np = nb::module_::import_("numpy");
        nb::object array = np.attr("asarray")(src);
        if (nb::cast<std::size_t>(array.attr("ndim")) != ndim) return {};
        const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return {};
        const bool narrowing_to_int8 = std::strcmp(dtype, "int8") == 0 && kind != "b" &&
                                      !(kind == "i" && nb::cast<int>(array.attr("dtype").attr("itemsize")) == 1);
        if (narrowing_to_int8) {
            refused = first_lossy_int8_value(np, array, kind[0]);
            if (!refused.empty()) return {};
        }
        return np.attr("ascontiguousarray")(array, "dtype"_a = dtype);
    } catch (...) {
        // Whatever NumPy could not do, the argument simply does not match.
        refused.clear();
        return {};
    }
}

}  // namespace ondavex::bindings

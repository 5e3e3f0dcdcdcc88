/*
 * Implements the header's conversions directly with the CPython API. Each failure reported by
 * Python becomes nb::python_error, which re-raises the pending Python exception unchanged, while
 * int64_of reports overflow as nullopt instead.
 */
#include "bindings/python_values.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

std::string utf8_of(nb::handle text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw nb::python_error();
    // Built from the byte count, so embedded NUL characters survive.
    return std::string(bytes, static_cast<std::size_t>(size));
}

nb::str str_of(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

std::optional<std::int64_t> int64_of(nb::handle number) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    // -1 is also a valid value, so only -1 with a pending error means failure, for example a
    // TypeError from a non-int argument.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::int64_t>(v);
}

}  // namespace ondavex::bindings

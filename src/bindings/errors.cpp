// Native error kinds -> Python exceptions. nanobind already maps the
// standard exceptions (bad_alloc, invalid_argument, length_error,
// out_of_range, overflow_error, other std::exception -> RuntimeError); the
// project's own kinds are added here and are tried first.
#include <nanobind/nanobind.h>

#include "bindings/register.hpp"
#include "core/errors.hpp"

namespace nb = nanobind;

namespace ondavex::bindings {

void register_errors(nb::module_&) {
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const ondavex::key_error& e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        } catch (const ondavex::type_error& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
}

}  // namespace ondavex::bindings

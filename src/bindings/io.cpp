#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "io/h5sam.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

nb::tuple py_read_h5sam(const std::string& path) {
    h5sam_contents contents = read_h5sam(path);
    nb::object starts = nb::none();
    if (contents.starts) starts = nb::cast(to_numpy(std::move(*contents.starts)));
    return nb::make_tuple(to_numpy(std::move(contents.data)), nb::cast(std::move(contents.header)),
                          nb::cast(std::move(contents.labels)), starts);
}

void py_write_h5sam(const std::string& path, const input_2d<std::int8_t>& data, const sam_header& header,
                    const sam_labels& samlabels, const std::optional<std::vector<std::int32_t>>& starts) {
    write_h5sam(path, to_array2d(data), header, samlabels, starts);
}

}  // namespace

void register_io(nb::module_& io) {
    io.def("read_h5sam", &py_read_h5sam, "path"_a,
           nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                   "numpy.typing.NDArray[numpy.int32] | None]"),
           "Read a .h5sam file.\n"
           "\n"
           "Parameters\n"
           "----------\n"
           "path : str\n"
           "    Path of the file; the extension must be ``.h5sam`` (any letter case).\n"
           "\n"
           "Returns\n"
           "-------\n"
           "data : numpy.ndarray\n"
           "    int8 signals of shape (n_signals, scanlen).\n"
           "header : SAMHeader\n"
           "    Acquisition metadata.\n"
           "samlabels : SAMLabels\n"
           "    Labels and names; all unlabeled when the file has none.\n"
           "starts : numpy.ndarray or None\n"
           "    int32 per-scan start indices, or None when the file has none.");
    io.def("write_h5sam", &py_write_h5sam, "path"_a, "data"_a, "header"_a, "samlabels"_a, "starts"_a = nb::none(),
           nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, samlabels: "
                   "SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
           "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.\n"
           "\n"
           "Parameters\n"
           "----------\n"
           "path : str\n"
           "    Output path; the extension must be ``.h5sam`` (any letter case).  An existing file is replaced\n"
           "    only once the new one is complete.\n"
           "data : numpy.ndarray\n"
           "    int8 signals of shape (n_signals, scanlen).\n"
           "header : SAMHeader\n"
           "    Acquisition metadata.\n"
           "samlabels : SAMLabels\n"
           "    Labels and names.\n"
           "starts : sequence of int, optional\n"
           "    Per-scan start indices; no ``starts`` dataset is written when None.");
}

}  // namespace ondavex::bindings

/*
 * Registers the module-level file functions: reading and writing .h5sam files, reading .h5samd
 * datasets, converting .h5sam files into one .h5samd, and running a Python callable under a
 * progress observer. The file work runs inside an unlocked_blocks scope, and results become NumPy
 * arrays and Python objects only after that scope closes. register_io ends by calling
 * register_dataset_extras on the same submodule.
 */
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
#include "bindings/python_observer.hpp"
#include "bindings/register.hpp"
#include "io/convert.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

nb::tuple py_read_h5sam(const std::string& path) {
    // The read runs in an immediately invoked lambda so the unlocked scope ends when it returns,
    // before the contents are turned into Python objects below.
    h5sam_contents contents = [&] {
        const unlocked_blocks unlocked;
        return read_h5sam(path);
    }();
    nb::object starts = nb::none();
    // starts stays None when the file has no starts, which the optional holds as empty.
    if (contents.starts) starts = nb::cast(to_numpy(std::move(*contents.starts)));
    return nb::make_tuple(to_numpy(std::move(contents.data)), nb::cast(std::move(contents.header)),
                          nb::cast(std::move(contents.labels)), starts);
}

void py_write_h5sam(const std::string& path, const input_2d<std::int8_t>& data, const sam_header& header,
                    const sam_labels& samlabels, const std::optional<std::vector<std::int32_t>>& starts) {
    // The array stays alive through the argument, and only the compression of
    // its blocks runs without the interpreter lock (header and labels are
    // written with it held).
    const unlocked_blocks unlocked;
    // to_array2d adapts the input array for write_h5sam; starts, when given, is a vector nanobind
    // has already built from the int sequence.
    write_h5sam(path, to_array2d(data), header, samlabels, starts);
}

}  // namespace

// Declared outside the anonymous namespace, so the parameter text has external linkage and can be
// shared with other files.
const char* const convert_parameters_doc =
    "Parameters\n"
    "----------\n"
    "input_paths : sequence of str\n"
    "    The ``.h5sam`` files, in cube order; each extension must be ``.h5sam`` exactly.\n"
    "output_path : str\n"
    "    The ``.h5samd`` file to write.  An existing file is replaced only once the new one is complete.\n"
    "pad_value : float, default 0.0\n"
    "    Value written after the samples of scans shorter than the longest one.\n"
    "unsupervised : bool or None, default None\n"
    "    None stores labels only when every input is labeled; True never does; False requires every\n"
    "    input to be labeled.\n";

namespace {

void py_convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                                float pad_value, std::optional<bool> unsupervised) {
    const unlocked_blocks unlocked;  // every buffer belongs to the conversion
    convert_h5sam_to_h5samd(input_paths, output_path, pad_value, unsupervised);
}

}  // namespace

void register_io(nb::module_& io) {
    // Static, so the c_str() pointer handed to nanobind below stays valid for the life of the
    // program.
    static const std::string convert_doc =
        std::string("Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.\n"
                    "\n"
                    "Reads the headers and labels of every file first, then streams the signals of one file at a\n"
                    "time into the output, so memory is bounded by the largest input.\n"
                    "\n") +
        convert_parameters_doc;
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
    // read_h5samd is bound directly, so unlike the other file functions here it gets no
    // unlocked_blocks scope from this file.
    io.def("read_h5samd", &read_h5samd, "path"_a, nb::sig("def read_h5samd(path: str) -> SAMDataset"),
           "Read a .h5samd file as a :class:`SAMDataset`.");
    io.def("convert_h5sam_to_h5samd", &py_convert_h5sam_to_h5samd, "input_paths"_a, "output_path"_a,
           "pad_value"_a = 0.0f, "unsupervised"_a = nb::none(),
           nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                   "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
           convert_doc.c_str());
    io.def(
        "_observed",
        [](nb::callable work, nb::object progress) {
            // The scope is a local, so the progress object is installed for exactly the call to
            // work() and removed when work returns or raises.
            const progress_scope scope(progress);
            return work();
        },
        "work"_a, "progress"_a,
        "Call work() with progress(done, total) told between the blocks of the file reads and writes it makes "
        "on this thread.");
    // Further io functions are registered on the same submodule after these.
    register_dataset_extras(io);
}

}  // namespace ondavex::bindings

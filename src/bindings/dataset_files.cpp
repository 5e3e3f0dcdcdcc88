/*
 * Registers the file members of SAMDataset: a static load that reads a .h5samd file, save that
 * writes the dataset to one, and a static convert_from_paths that converts .h5sam files into one
 * .h5samd file and returns it read back. Writing and converting run inside an unlocked_blocks
 * scope. Save also marks the dataset busy through saving_dataset before that scope opens, so other
 * threads' changes are refused until the write ends.
 */
#include "bindings/dataset_files.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/python_observer.hpp"
#include "bindings/register.hpp"
#include "io/convert.hpp"
#include "io/h5samd.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

void add_load_save_members(nb::class_<sam_dataset>& cls) {
    cls.def_static("load", &read_h5samd, "path"_a, nb::sig("def load(path: str) -> SAMDataset"),
                   "Load a dataset from a .h5samd file.");
    cls.def(
        "save",
        [](const sam_dataset& ds, const std::string& path) {
            const saving_dataset saving(ds);
            const unlocked_blocks unlocked;
            save_h5samd(path, ds);
        },
        "path"_a,
        nb::sig("def save(self, path: str) -> None"), "Save the dataset to a .h5samd file.");
}

// The docstring is built at run time from convert_parameters_doc and kept static so its c_str()
// pointer stays valid.
void add_conversion_member(nb::class_<sam_dataset>& cls) {
    static const std::string doc =
        std::string("Convert multiple .h5sam files into a single .h5samd file.\n"
                    "\n"
                    "Reads headers and labels from all files first to pre-size the output, then streams signal data "
                    "one file at a time to bound memory usage.\n"
                    "\n") +
        convert_parameters_doc +
        "\n"
        "Returns\n"
        "-------\n"
        "SAMDataset\n"
        "    The converted dataset, read back from ``output_path``.\n";
    cls.def_static(
        "convert_from_paths",
        [](const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
           std::optional<bool> unsupervised) {
            {
                // The braces close the unlocked scope before read_h5samd runs, so the dataset is
                // read back and returned outside it.
                const unlocked_blocks unlocked;  // every buffer belongs to the conversion
                convert_h5sam_to_h5samd(input_paths, output_path, pad_value, unsupervised);
            }
            return read_h5samd(output_path);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0f, "unsupervised"_a = nb::none(),
        nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: "
                "float = 0.0, unsupervised: bool | None = None) -> SAMDataset"),
        doc.c_str());
}

}  // namespace ondavex::bindings

// Private io functions of the public package: .h5samd files written and read
// with the items kept beside the layout (per-cube provenance, the split) and
// with "X" optionally stored as int8 counts. The provenance crosses as a dict
// of plain lists and NumPy arrays; the public package builds and reads it.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/dataset_files.hpp"
#include "bindings/numpy_arrays.hpp"
#include "bindings/python_observer.hpp"
#include "bindings/register.hpp"
#include "dataset/sam_dataset.hpp"
#include "io/convert.hpp"
#include "io/h5samd.hpp"
#include "io/h5samd_metadata.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Copies a 1-D C-contiguous CPU array of T into a vector; a cast error is raised when the object
// cannot be taken as such an array.
template <class T>
std::vector<T> values_of(nb::handle array) {
    const auto in = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(array);
    return std::vector<T>(in.data(), in.data() + in.size());
}

// Only 'int8' and 'float32' are accepted; any other string raises std::invalid_argument, which
// nanobind turns into ValueError.
bool int8_storage(const std::string& storage) {
    if (storage == "int8") return true;
    if (storage == "float32") return false;
    throw std::invalid_argument("storage must be 'int8' or 'float32', got '" + storage + "'");
}

// Reads the provenance dict. Every key except 'split' and 'resample' is required, and a missing
// one raises from the lookup. The storage string is checked first, so a bad value fails before any
// array is read.
h5samd_extras extras_of(const nb::dict& p, const std::string& storage) {
    h5samd_extras extras;
    extras.int8_storage = int8_storage(storage);
    dataset_provenance& out = extras.provenance;
    out.samplerates = values_of<double>(p["samplerates"]);
    out.tzeros = values_of<double>(p["tzeros"]);
    out.headers = nb::cast<std::vector<std::string>>(p["headers"]);
    out.sources = nb::cast<std::vector<std::string>>(p["sources"]);
    out.start_counts = values_of<std::int64_t>(p["start_counts"]);
    out.starts = values_of<std::int32_t>(p["starts"]);
    // The split is optional: a missing key or None leaves out.split empty.
    if (p.contains("split") && !p["split"].is_none()) {
        const nb::dict s = nb::cast<nb::dict>(p["split"]);
        stored_split split;
        split.kind = nb::cast<std::string>(s["kind"]);
        split.by = nb::cast<std::string>(s["by"]);
        // The seed may be None, which gives an empty optional.
        split.seed = nb::cast<std::optional<std::int64_t>>(s["seed"]);
        split.train = values_of<std::int64_t>(s["train"]);
        split.test = values_of<std::int64_t>(s["test"]);
        out.split = std::move(split);
    }
    // Resample entries are pairs of unsigned integers. Without the key, extras.resample keeps its
    // default.
    if (p.contains("resample") && !p["resample"].is_none())
        extras.resample = nb::cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>>(p["resample"]);
    return extras;
}

// Takes the read result by rvalue and moves its vectors into NumPy arrays, so the result is
// consumed.
nb::dict dict_of(h5samd_extras_read&& read) {
    dataset_provenance& p = read.provenance;
    nb::dict out;
    out["present"] = p.present;
    out["int8_storage"] = read.int8_storage;
    out["samplerates"] = to_numpy(std::move(p.samplerates));
    out["tzeros"] = to_numpy(std::move(p.tzeros));
    out["headers"] = p.headers;
    out["sources"] = p.sources;
    out["start_counts"] = to_numpy(std::move(p.start_counts));
    out["starts"] = to_numpy(std::move(p.starts));
    // The 'split' key is always present, set to None when the file has no split.
    if (p.split) {
        nb::dict s;
        s["kind"] = p.split->kind;
        s["by"] = p.split->by;
        s["seed"] = p.split->seed;
        s["train"] = to_numpy(std::move(p.split->train));
        s["test"] = to_numpy(std::move(p.split->test));
        out["split"] = s;
    } else {
        out["split"] = nb::none();
    }
    return out;
}

}  // namespace

void register_dataset_extras(nb::module_& io) {
    io.def(
        "_save_h5samd",
        [](const sam_dataset& ds, const std::string& path, const std::string& storage, const nb::dict& provenance) {
            const h5samd_extras extras = extras_of(provenance, storage);
            // saving is declared before unlocked and so is destroyed after it: the busy mark is
            // removed only after the unlocked scope has ended, and the busy set is touched only
            // with the lock held.
            const saving_dataset saving(ds);
            const unlocked_blocks unlocked;
            write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised,
                         ds.Z, ds.V, &extras);
        },
        "dataset"_a, "path"_a, "storage"_a, "provenance"_a,
        "Write a dataset with its provenance; storage 'int8' keeps X as counts.");
    io.def(
        "_convert_h5sam_to_h5samd",
        [](const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
           std::optional<bool> unsupervised, const std::string& storage, const nb::dict& provenance) {
            // The dict is read into extras before the unlocked scope opens, because reading it
            // touches Python objects.
            const h5samd_extras extras = extras_of(provenance, storage);
            const unlocked_blocks unlocked;  // every buffer belongs to the conversion
            convert_h5sam_to_h5samd(input_paths, output_path, pad_value, unsupervised, &extras);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a, "unsupervised"_a.none(), "storage"_a, "provenance"_a,
        "Convert .h5sam files as convert_h5sam_to_h5samd, adding the provenance.");
    io.def(
        "_read_h5samd_extras", [](const std::string& path) { return dict_of(read_h5samd_extras(path)); }, "path"_a,
        "The provenance items of a .h5samd file and whether X is stored as int8 counts.");
}

}  // namespace ondavex::bindings

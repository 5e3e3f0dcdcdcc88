/*
 * Builds the _ondavex extension module: it starts the parallel runtime, then hands the module or a
 * named submodule to each registration unit in turn. Classes and errors go on the top module, and
 * filters, utilities and file I/O go into the preprocessing, utils, io and _imaging submodules.
 */
#include <nanobind/nanobind.h>

#include "bindings/register.hpp"
#include "core/parallel.hpp"

namespace nb = nanobind;
using namespace ondavex::bindings;

NB_MODULE(_ondavex, m) {
    // Runs once per import, before any binding is registered.
    ondavex::start_parallel_runtime();
    m.doc() = "ondavex: C++ (libondavex) backend for SAM data processing";
    register_errors(m);
    register_header(m);
    register_labels(m);
    register_scan(m);
    register_dataset(m);
    auto preprocessing = m.def_submodule(
        "preprocessing",
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data``.");
    register_preprocessing(preprocessing);
    auto utils = m.def_submodule("utils", "Utility functions for signal analysis.");
    register_utils(utils);
    auto io = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
    register_io(io);
    // The region reader, dataset rows and writer all go into io rather than into submodules of
    // their own.
    register_region(io);
    register_dataset_rows(io);
    register_h5sam_writer(io);
    register_imaging(m.def_submodule("_imaging", "Per-A-scan measures behind the C-scan modes."));
}

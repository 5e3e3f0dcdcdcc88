// One registration unit per class and per submodule, called in this order
// by the module body.
#pragma once

#include <nanobind/nanobind.h>

namespace ondavex::bindings {

void register_errors(nanobind::module_& m);
void register_header(nanobind::module_& m);
void register_labels(nanobind::module_& m);
void register_scan(nanobind::module_& m);
void register_dataset(nanobind::module_& m);
void register_preprocessing(nanobind::module_& preprocessing);
// Private resampler of the public package, registered by register_preprocessing.
void register_resample(nanobind::module_& preprocessing);
void register_utils(nanobind::module_& utils);
void register_io(nanobind::module_& io);
// Private io functions of the public package, registered by register_io.
void register_dataset_extras(nanobind::module_& io);

// The parameters section shared by the two conversion entries (io function
// and SAMDataset static method).
extern const char* const convert_parameters_doc;

}  // namespace ondavex::bindings

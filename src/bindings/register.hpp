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
void register_utils(nanobind::module_& utils);
void register_io(nanobind::module_& io);
void register_region(nanobind::module_& io);
void register_dataset_rows(nanobind::module_& io);
void register_h5sam_writer(nanobind::module_& io);
void register_imaging(nanobind::module_ imaging);

// The parameters section shared by the two conversion entries (io function
// and SAMDataset static method).
extern const char* const convert_parameters_doc;

// Private functions of the public package: the .h5samd provenance and int8
// storage (registered by register_io), the resampler (by
// register_preprocessing).
void register_dataset_extras(nanobind::module_& io);
void register_resample(nanobind::module_& preprocessing);

}  // namespace ondavex::bindings

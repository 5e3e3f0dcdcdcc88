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
void register_imaging(nanobind::module_ imaging);

// The parameters section shared by the two conversion entries (io function
// and SAMDataset static method).
extern const char* const convert_parameters_doc;

}  // namespace ondavex::bindings

// The file members of SAMDataset (.h5samd reading and writing, conversion
// from .h5sam files), registered at their places among the class members.
#pragma once

#include <nanobind/nanobind.h>

#include "dataset/sam_dataset.hpp"

namespace ondavex::bindings {

// load (static) and save.
void add_load_save_members(nanobind::class_<sam_dataset>& cls);
// convert_from_paths (static).
void add_conversion_member(nanobind::class_<sam_dataset>& cls);

}  // namespace ondavex::bindings

// The Python form of a relabel mapping (a dict of int / str keys and
// values), shared by SAMLabels.relabel and SAMDataset._relabel.
#pragma once

#include <nanobind/nanobind.h>

#include "core/sam_labels.hpp"

namespace ondavex::bindings {

relabel_mapping mapping_from_python(const nanobind::dict& mapping);

}  // namespace ondavex::bindings

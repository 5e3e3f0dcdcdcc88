// HDF5 1.10 follows the global-heap references of variable-length data
// without bounds checks (H5HG_read trusts the heap index and copies the
// heap object's size into a buffer sized by the reference), so a damaged
// file makes it read and write outside its buffers. Before variable-length
// strings are read, their references are read raw and checked against the
// heap collections they name; a bad reference is a runtime error.
#pragma once

#include <H5Cpp.h>

namespace ondavex {

void check_vlen_references(const H5::Attribute& attribute);
void check_vlen_references(const H5::DataSet& dataset);

}  // namespace ondavex

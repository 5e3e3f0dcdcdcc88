// HDF5 1.10 decodes the messages of an object header without checking them
// against the header: an attribute whose value claims more bytes than its
// message holds is copied from beyond the buffer, and a chunked layout with
// a zero chunk dimension divides by zero when the dataset is opened. The
// object header of a group or dataset is therefore walked here, from the
// file's bytes, before HDF5 opens the object or reads its attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <H5Cpp.h>

namespace ondavex {

// Opens the file at `path` read-only once the root group's object header,
// found through the superblock, passed the checks: HDF5 loads that header
// while it opens the file, and 1.10 loses memory on some damaged ones. A
// file without a superblock this walk knows is left for HDF5 to judge.
H5::H5File open_checked_file(const std::string& path);

// Checks the object header of the root group before any name in the file is
// looked up: the heap of its link names, and that no link leads to
// another file.
void check_root_group(const H5::H5File& file);

// Checks the object header of the link `name` in `location`; a damaged
// header (or a virtual or external layout) is a runtime error naming the
// object.
void check_object_header(const H5::Group& location, const std::string& name);

// An attribute as its object header stores it: the encoded datatype and
// the value's bytes (`points` elements), both inside the message.
struct stored_attribute {
    std::string name;
    std::vector<unsigned char> type;
    std::vector<unsigned char> value;
    std::uint64_t points = 0;
};

// The attributes of an object header in stored order; `complete` is false
// when some are kept elsewhere (dense storage, shared messages), where
// only HDF5 can list them.
struct attribute_listing {
    std::vector<stored_attribute> attributes;
    bool complete = true;
};

// Objects are opened only once their object headers passed the checks.
H5::Group open_checked_group(const H5::Group& location, const std::string& name);
// The same, also listing the group's attributes from the walk.
H5::Group open_checked_group(const H5::Group& location, const std::string& name, attribute_listing& listing);
H5::DataSet open_checked_dataset(const H5::Group& location, const std::string& name);

}  // namespace ondavex

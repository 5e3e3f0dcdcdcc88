// Values of HDF5 objects written by any tool: header attributes (strings of
// fixed or variable length, standard numbers) and string datasets.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <H5Cpp.h>

namespace ondavex {

// A header attribute's value by its type class: integer, float or string.
using attribute_value = std::variant<std::int64_t, double, std::string>;

// Reads an attribute holding exactly one value (std::invalid_argument
// otherwise): strings as strings, floats as double, anything else as int64
// or, when HDF5 cannot convert it to int64, as uint8.
attribute_value read_attribute_value(const H5::Attribute& attribute, const std::string& name);

// Strings as HDF5 datasets, the encoding both file formats use: written as
// null-padded fixed-length ASCII strings of the longest string's width;
// read back from fixed- or variable-length encodings.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset);
void write_string_dataset(H5::Group& location, const std::string& name, const std::vector<std::string>& strings);

}  // namespace ondavex

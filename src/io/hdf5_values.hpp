// Values out of HDF5 objects written by any tool: header attributes (strings
// of fixed or variable length, standard numbers), and the string datasets
// declared in h5sam.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <H5Cpp.h>

namespace ondavex {

// A header attribute's value by its type class: integer, float or string.
using attribute_value = std::variant<std::int64_t, double, std::string>;

// Reads an attribute holding exactly one value (std::invalid_argument
// otherwise): strings as strings, floats as double, anything else as int64
// or, when HDF5 cannot convert it to int64, as uint8.
attribute_value read_attribute_value(const H5::Attribute& attribute, const std::string& name);

}  // namespace ondavex

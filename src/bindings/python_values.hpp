// Plain values across the Python boundary: text as UTF-8 bytes and ints
// within 64 bits. Failures raised by Python itself (a str that cannot be
// encoded, bytes that are not UTF-8) pass through as Python's own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

namespace ondavex::bindings {

// The UTF-8 bytes of a Python str.
std::string utf8_of(nanobind::handle text);

// A Python str decoded from UTF-8 bytes; invalid bytes raise Python's
// UnicodeDecodeError (as the str properties do).
nanobind::str str_of(const std::string& bytes);

// The value of a Python int, or nothing when it does not fit in 64 bits.
std::optional<std::int64_t> int64_of(nanobind::handle number);

}  // namespace ondavex::bindings

// Error kinds of the native library. The binding layer maps each to a Python
// exception; native code never includes Python headers.
//
//   std::bad_alloc          -> MemoryError
//   std::invalid_argument   -> ValueError   (validation failures)
//   std::length_error       -> ValueError
//   std::out_of_range       -> IndexError
//   std::overflow_error     -> OverflowError
//   ondavex::key_error      -> KeyError
//   ondavex::type_error     -> TypeError
//   anything else           -> RuntimeError
#pragma once

#include <stdexcept>
#include <string>

namespace ondavex {

struct key_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct type_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace ondavex

// Sizes read from files are checked before anything is allocated: a damaged
// or hostile file that declares an absurd size fails with MemoryError
// instead of the process being killed while the buffer is zero-filled.
#pragma once

#include <cstdint>
#include <new>
#include <string>

namespace ondavex {

// A failed allocation that says what could not be allocated (MemoryError).
class allocation_refused : public std::bad_alloc {
public:
    explicit allocation_refused(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Throws allocation_refused when count elements of element_size bytes
// exceed the memory currently available, std::overflow_error when the
// byte count itself overflows. `what` names the object in the message.
void require_allocatable(std::uint64_t count, std::uint64_t element_size, const std::string& what);

}  // namespace ondavex

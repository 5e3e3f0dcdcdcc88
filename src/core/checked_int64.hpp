// Whole numbers computed in double (rounded or truncated by the caller)
// that must become int64: refused rather than converted out of range, which
// is undefined behaviour.
#pragma once

#include <cstdint>
#include <optional>

namespace ondavex {

// `whole` as int64, or nothing when it is NaN or outside the int64 range.
inline std::optional<std::int64_t> int64_of_whole(double whole) {
    // -2^63 is representable, 2^63 is the first value that is not.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

}  // namespace ondavex

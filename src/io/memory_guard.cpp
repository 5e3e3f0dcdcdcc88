/*
 * Refuses a buffer before it is allocated when its byte count overflows 64 bits or exceeds the
 * machine's RAM plus swap. If sysinfo fails, the limit becomes UINT64_MAX, so only overflow is
 * refused.
 */
#include "io/memory_guard.hpp"

#include <stdexcept>

#include <sys/sysinfo.h>

namespace ondavex {

namespace {

std::uint64_t machine_memory_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return UINT64_MAX;
    // A mem_unit of 0 is taken as 1, so the totals are counted in bytes.
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * unit;
}

}  // namespace

void require_allocatable(std::uint64_t count, std::uint64_t element_size, const std::string& what) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, element_size, &bytes))
        throw std::overflow_error(what + ": size overflows");
    if (bytes > machine_memory_bytes())
        throw allocation_refused(what + ": " + std::to_string(bytes) + " bytes exceed the available memory");
}

}  // namespace ondavex

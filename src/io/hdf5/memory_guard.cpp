/*
 * Refuses allocations whose size comes from a file before any memory is taken. require_allocatable
 * multiplies count by element size with an overflow check and lets anything up to 64 MiB through
 * without asking. Larger sizes are compared with the kernel's estimate of available memory.
 */
#include "io/hdf5/memory_guard.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/sysinfo.h>

namespace ondavex {

namespace {

// Memory that can be allocated without pushing other processes out: the
// kernel's MemAvailable estimate, or free RAM and swap when it is unknown.
std::uint64_t available_memory_bytes() {
    // The first line that parses as MemAvailable ends the scan; the value is in KiB, so 2048 kB
    // gives 2097152 bytes.
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, meminfo))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(meminfo);
        if (found) return static_cast<std::uint64_t>(kib) * 1024;
    }
    struct sysinfo info {};
    // When sysinfo also fails the limit is unbounded, so only the overflow check can refuse.
    if (sysinfo(&info) != 0) return UINT64_MAX;
    // A mem_unit of 0 is taken as 1 byte per unit.
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    return (static_cast<std::uint64_t>(info.freeram) + info.bufferram + info.freeswap) * unit;
}

}  // namespace

void require_allocatable(std::uint64_t count, std::uint64_t element_size, const std::string& what) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, element_size, &bytes)) throw std::overflow_error(what + ": size overflows");
    // Sizes up to 64 MiB never query memory, so small allocations cost no read of /proc.
    constexpr std::uint64_t always_allowed = std::uint64_t{64} << 20;
    if (bytes > always_allowed && bytes > available_memory_bytes())
        throw allocation_refused(what + ": " + std::to_string(bytes) + " bytes exceed the available memory");
}

}  // namespace ondavex

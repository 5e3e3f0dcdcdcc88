/*
 * Asks the kernel to back the 2 MiB-aligned interior of blocks of 4 MiB or more with transparent
 * huge pages.
 */
#include "core/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ondavex {

void advise_huge_pages(void* block, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    constexpr std::size_t smallest = std::size_t{4} << 20;
    if (bytes < smallest) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // Rounds the start up and the end down to 2 MiB boundaries: a 5 MiB block at 1 MiB advises 2–6
    // MiB, and the partial pages at each end are left out.
    const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace ondavex

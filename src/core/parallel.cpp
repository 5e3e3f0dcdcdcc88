#include "core/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>

// An extension of LLVM's OpenMP runtime, which the core links (its omp.h is
// not on the compiler's path when building with gcc).
extern "C" void kmp_set_blocktime(int milliseconds);

namespace ondavex {

std::size_t available_threads() {
    const int limit = omp_get_max_threads();
    std::size_t threads = limit > 0 ? static_cast<std::size_t>(limit) : 1;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int cores = CPU_COUNT(&mask);
        if (cores > 0) threads = std::min(threads, static_cast<std::size_t>(cores));
    }
    return std::max<std::size_t>(threads, 1);
}

std::size_t threads_for(std::size_t n, row_cost cost) {
    const double total = static_cast<double>(n) * cost.units;
    // Also catches a NaN or negative estimate.
    if (!(total >= 2.0 * grain_units)) return 1;
    const double grains = std::floor(total / grain_units);
    const std::size_t threads = available_threads();
    if (grains >= static_cast<double>(threads)) return std::min(threads, n);
    return std::min(static_cast<std::size_t>(grains), n);
}

void prepare_team() {
    // Per call, not once: the setting belongs to the calling thread, and a
    // forked child starts the runtime afresh.
    kmp_set_blocktime(0);
}

}  // namespace ondavex

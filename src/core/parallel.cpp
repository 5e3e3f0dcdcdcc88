#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

// An extension of LLVM's OpenMP runtime, which the core links (its omp.h is
// not on the compiler's path when building with gcc).
extern "C" void kmp_set_blocktime(int milliseconds);

namespace ondavex {

namespace {

// Appends the decimal digits of `value` at `at`; returns the new end.
char* append_decimal(char* at, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

// The OpenMP runtime registers every process that uses it in a file
// /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>, removed only at normal exit,
// and its fork handler registers each forked child anew. Workers mostly end
// in _exit (multiprocessing's fork and forkserver workers) or are killed, so
// each left its file behind for good. The file only serves to detect a
// second OpenMP runtime loaded into the same process, so it is removed as
// soon as it is made. Only async-signal-safe calls: it runs in forked
// children.
void forget_runtime_registration() {
    char name[80] = "/__KMP_REGISTERED_LIB_";
    char* end = name + sizeof("/__KMP_REGISTERED_LIB_") - 1;
    end = append_decimal(end, static_cast<unsigned long>(getpid()));
    *end++ = '_';
    end = append_decimal(end, static_cast<unsigned long>(getuid()));
    *end = '\0';
    shm_unlink(name);
}

}  // namespace

void start_parallel_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        omp_get_max_threads();
        forget_runtime_registration();
        // After the runtime's own handler, which registers the child.
        pthread_atfork(nullptr, nullptr, forget_runtime_registration);
    });
}

std::size_t available_threads() {
    start_parallel_runtime();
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
    start_parallel_runtime();
    kmp_set_blocktime(0);
}

}  // namespace ondavex

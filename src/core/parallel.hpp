// The one static row partition used by every parallel loop: with n rows and
// p threads, thread t < n % p takes n / p + 1 rows, the others n / p, in
// contiguous blocks in thread order. Results therefore never depend on the
// number of threads.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <omp.h>

namespace ondavex {

struct row_block {
    std::size_t begin = 0;
    std::size_t end = 0;
};

inline row_block static_block(std::size_t n, std::size_t threads, std::size_t t) {
    const std::size_t q = n / threads, r = n % threads;
    if (t < r) return {t * (q + 1), t * (q + 1) + q + 1};
    const std::size_t begin = r + t * q;
    return {begin, begin + q};
}

// Rows up to this count run on the calling thread.
constexpr std::size_t default_serial_rows = 8;

// Calls body(begin, end) once per thread on that thread's block. Loops of
// at most serial_rows rows run on one thread. An exception thrown by a
// worker is rethrown on the calling thread after the region ends.
template <class Body>
void parallel_rows(std::size_t n, std::size_t serial_rows, Body&& body) {
    if (n == 0) return;
    if (n <= serial_rows) {
        body(std::size_t{0}, n);
        return;
    }
    std::exception_ptr failure;
#pragma omp parallel
    {
        const auto block = static_block(n, static_cast<std::size_t>(omp_get_num_threads()),
                                        static_cast<std::size_t>(omp_get_thread_num()));
        try {
            if (block.begin < block.end) body(block.begin, block.end);
        } catch (...) {
#pragma omp critical(ondavex_parallel_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

template <class Body>
void parallel_rows(std::size_t n, Body&& body) {
    parallel_rows(n, default_serial_rows, std::forward<Body>(body));
}

}  // namespace ondavex

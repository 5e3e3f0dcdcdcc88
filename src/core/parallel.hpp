// Parallel loops over rows. Each thread takes the next block of rows as it
// becomes free, so a worker that starts late (a woken thread on a busy or
// virtual machine may start several ms after the caller) simply takes fewer
// rows, and the call does not wait for it. Rows are computed independently,
// so results never depend on the number of threads nor on who took which
// block. A loop whose threads combine partial results would need a split
// fixed by the thread count instead; no loop here does.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>

#include <omp.h>

namespace ondavex {

// Rows up to this count run on the calling thread.
constexpr std::size_t default_serial_rows = 8;

// Estimated cost of one row, in units of roughly a nanosecond of one core:
// about one unit per sample for a scalar pass, less for vectorised ones.
struct row_cost {
    double units = 0.0;
};

// The cost of a row of `samples` samples at `units` per sample.
inline row_cost per_sample(std::size_t samples, double units) { return {static_cast<double>(samples) * units}; }

// Work a thread must get before another thread is worth waking. On a busy
// machine a woken worker may start several ms late, and the caller waits for
// it: so only loops of about 5 ms or more go parallel.
constexpr double grain_units = 2.5e6;

// Starts the OpenMP runtime, so that its fork handlers are installed before
// ours, and leaves no file of it behind however the process or its forked
// children end. Once per process; the module calls it when loaded and the
// loops before any use.
void start_parallel_runtime();

// The cores this process may run on (its affinity mask and CPU quota),
// capped by the runtime's thread limit, less the cores that other runnable
// tasks hold right now (unless OMP_DYNAMIC=false); at least 1.
std::size_t available_threads();

// Threads for n rows of the given cost: one per grain of work, at most
// available_threads(); 1 means the loop runs on the calling thread.
std::size_t threads_for(std::size_t n, row_cost cost);

// Blocks each thread takes on average: enough that a thread starting late
// leaves little imbalance. A block is never cheaper than min_block_units,
// so that the per-block setup of a kernel (scratch rows) stays negligible.
// Kernels that filter or transform rows side by side in vector lanes (up
// to group_rows of them) leave lanes empty at the end of each block, so
// blocks hold a multiple of group_rows rows unless each thread gets fewer.
constexpr std::size_t blocks_per_thread = 16;
constexpr double min_block_units = 5e4;
constexpr std::size_t group_rows = 16;

// Rows per block for n rows on `threads` threads; a NaN or non-positive
// cost means unknown.
std::size_t rows_per_block(std::size_t n, std::size_t threads, row_cost cost);

// Makes workers sleep as soon as a region ends instead of spinning, so
// that an idle team never takes a core from the caller or other processes.
void prepare_team();

// How many of `threads` the process can run: the runtime aborts when it
// cannot create a thread, so a team larger than any started before is first
// tried with threads of our own. team_started records a team that ran.
std::size_t startable_team(std::size_t threads);
void team_started(std::size_t threads);

namespace detail {

// Calls body(begin, end) on consecutive blocks of block_rows rows, each
// taken by the next free thread; one call with every row when one thread
// runs. An exception thrown by a worker stops the others at their next
// block and is rethrown on the calling thread after the region ends.
template <class Body>
void run_blocks(std::size_t n, std::size_t threads, std::size_t block_rows, Body& body) {
    if (threads > 1) threads = startable_team(threads);
    if (threads <= 1 || block_rows >= n) {
        body(std::size_t{0}, n);
        return;
    }
    prepare_team();
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
#pragma omp parallel num_threads(static_cast<int>(threads))
    {
#pragma omp master
        team_started(static_cast<std::size_t>(omp_get_num_threads()));
        try {
            for (;;) {
                const std::size_t begin = next.fetch_add(block_rows, std::memory_order_relaxed);
                if (begin >= n) break;
                body(begin, begin + std::min(block_rows, n - begin));
            }
        } catch (...) {
            next.store(n, std::memory_order_relaxed);
#pragma omp critical(ondavex_parallel_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// Runs body(begin, end) over n rows on as many threads as their total cost
// pays for.
template <class Body>
void parallel_rows(std::size_t n, row_cost cost, Body&& body) {
    if (n == 0) return;
    const std::size_t threads = threads_for(n, cost);
    detail::run_blocks(n, threads, rows_per_block(n, threads, cost), body);
}

// Loops of at most serial_rows rows run on one thread, larger ones on all
// available threads. For loops whose cost is unknown; prefer a row_cost.
template <class Body>
void parallel_rows(std::size_t n, std::size_t serial_rows, Body&& body) {
    if (n == 0) return;
    const std::size_t threads = n <= serial_rows ? 1 : available_threads();
    detail::run_blocks(n, threads, rows_per_block(n, threads, row_cost{}), body);
}

template <class Body>
void parallel_rows(std::size_t n, Body&& body) {
    parallel_rows(n, default_serial_rows, std::forward<Body>(body));
}

}  // namespace ondavex

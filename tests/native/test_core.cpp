/*
 * Tests the core helpers: checked, zero-filled array2d, array3d and buffer storage, and buffer
 * storage that stays alive while an owner() handle holds it. It also tests the block sizing and
 * thread counting that decide how parallel_rows splits work, exceptions carried out of parallel
 * loops, and two small conversions. The affinity test pins the process to one CPU and restores the
 * saved mask before checking. The late-thread test drives detail::run_blocks with OpenMP thread
 * numbers to show that blocks go to whichever thread is free.
 */
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "check.hpp"
#include "core/arrays.hpp"
#include "core/checked_int64.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"

using namespace native_tests;
using namespace ondavex;

static registrar array2d_overflow("array2d overflow is checked before allocating", [] {
    // 2^32·2^32 and 2^62·4 each equal 2^64, which overflows a 64-bit size_t, and 2^40·2^20·2^10 =
    // 2^70 does for array3d. Each throws before any allocation.
    check_throws<std::overflow_error>([] { array2d<float>(1ull << 32, 1ull << 32); },
                                      "array2d: rows*cols overflows size_t");
    check_throws<std::overflow_error>([] { array2d<float>(1ull << 62, 4); }, "array2d: rows*cols overflows size_t");
    check_throws<std::overflow_error>([] { array3d<float>(1ull << 40, 1ull << 20, 1ull << 10); }, "array3d overflow");
});

static registrar array2d_layout("array2d is zeroed, row-major, keeps empty shapes", [] {
    array2d<std::int8_t> a(3, 4);
    check(a.size() == 12 && a.data()[11] == 0, "zeroed storage");
    a(2, 1) = 7;
    // Row-major order puts (2,1) of a 3×4 array at 2·4 + 1 = 9.
    check(a.data()[9] == 7 && a.row(2)[1] == 7, "row-major indexing");
    array2d<float> e(0, 5);
    check(e.rows == 0 && e.cols == 5 && e.empty(), "empty array keeps its shape");
    array3d<float> c(2, 3, 4);
    c(1, 2, 3) = 1.0f;
    // (1,2,3) in a 2×3×4 array sits at (1·3 + 2)·4 + 3 = 23.
    check(c.data()[(1 * 3 + 2) * 4 + 3] == 1.0f, "array3d indexing");
});

static registrar buffer_views("buffer storage outlives replacement while held", [] {
    buffer<int> b{1, 2, 3};
    // held keeps the original storage alive, so p must still read the old values after the resize
    // and the reassignment.
    auto held = b.owner();
    const int* p = b.data();
    b.resize(1000);  // must not reallocate the held storage
    check(p[0] == 1 && p[2] == 3, "held storage untouched by resize");
    b = buffer<int>{9};
    check(p[1] == 2, "held storage untouched by assignment");
    buffer<int> copy = b;
    copy[0] = 5;
    check(b[0] == 9, "copies are deep");
});

static registrar block_sizes("blocks are small enough to balance, large enough to pay their setup", [] {
    // One thread gives a single block of every row, and zero rows still give a block size of 1,
    // not 0.
    check(rows_per_block(1000, 1, row_cost{1e6}) == 1000 && rows_per_block(0, 4, row_cost{}) == 1, "one thread, one block");
    check(rows_per_block(4096, 2, row_cost{1e6}) == 4096 / (2 * blocks_per_thread), "several blocks per thread");
    check(rows_per_block(10, 4, row_cost{}) == 3 && rows_per_block(40, 2, row_cost{1e6}) == group_rows,
          "few rows: whole lane groups, or one block per thread");
    for (const std::size_t n : {101u, 1001u, 8181u, 100000u})
        for (const double units : {0.0, 10.0, 1e3, 1e6}) {
            const std::size_t rows = rows_per_block(n, 2, row_cost{units});
            check(rows >= 1 && rows <= n, "within the rows");
            check(rows == n || rows % group_rows == 0, "whole lane groups");
            // With a nonzero cost, any block smaller than all rows must carry at least
            // min_block_units of work.
            check(units == 0.0 || rows == n || static_cast<double>(rows) * units >= min_block_units,
                  "cheap rows come in bigger blocks");
        }
});

// The exception comes from the block ending at row 100 and must reach check_throws on the caller
// with its message intact.
static registrar parallel_exceptions("exceptions in parallel loops reach the caller", [] {
    // Thrown by the last block, which any thread of the team may take.
    check_throws<std::invalid_argument>(
        [] { parallel_rows(100, [](std::size_t, std::size_t e) { if (e == 100) throw std::invalid_argument("boom"); }); },
        "boom");
});

static registrar thread_counts("thread counts follow the work and the usable cores", [] {
    const std::size_t cores = available_threads();
    check(cores >= 1, "at least one thread");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check(threads_for(0, row_cost{1e9}) == 1 && threads_for(1000, row_cost{1.0}) == 1, "little work stays serial");
    // A NaN or negative cost estimate falls back to one thread.
    check(threads_for(1000, row_cost{nan}) == 1 && threads_for(1000, row_cost{-1e9}) == 1, "bad estimates stay serial");
    check(threads_for(1 << 20, row_cost{1e6}) == cores, "much work takes every usable core");
    check(threads_for(2, row_cost{1e9}) == std::min<std::size_t>(2, cores), "never more threads than rows");
    check(threads_for(1, per_sample(1000, 2.5 * grain_units)) == 1, "one row is one thread");
    // 10 rows at a quarter grain each make 2.5 grains, which gives two threads when two cores are
    // usable.
    check(threads_for(10, row_cost{0.25 * grain_units}) == std::min<std::size_t>(2, cores), "one thread per grain");

    cpu_set_t saved, one;
    check(sched_getaffinity(0, sizeof saved, &saved) == 0, "affinity mask readable");
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    check(sched_setaffinity(0, sizeof one, &one) == 0, "affinity mask settable");
    const std::size_t pinned = available_threads();
    const std::size_t pinned_big = threads_for(1 << 20, row_cost{1e6});
    // The mask is restored before the check, so a failing check cannot leave the process pinned.
    sched_setaffinity(0, sizeof saved, &saved);
    check(pinned == 1 && pinned_big == 1, "a process pinned to one core uses one thread");
});

static registrar parallel_coverage("every row is visited once, on the caller when the work is small", [] {
    for (const row_cost cost : {row_cost{1.0}, row_cost{1e6}}) {
        std::vector<int> seen(1000, 0);
        std::vector<std::size_t> calls;
        const auto caller = std::this_thread::get_id();
        bool off_caller = false;
        // The critical section guards calls and off_caller, which several threads may touch. seen
        // needs no guard because each row belongs to one block.
        parallel_rows(seen.size(), cost, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++seen[i];
#pragma omp critical(native_test_calls)
            {
                calls.push_back(b);
                off_caller = off_caller || std::this_thread::get_id() != caller;
            }
        });
        check(std::count(seen.begin(), seen.end(), 1) == 1000, "each row once");
        // At a cost of 1.0 per row, the work counts as small. The body must run once, over every
        // row, on the calling thread.
        if (cost.units < 2.0) check(calls.size() == 1 && !off_caller, "small loops run inline");
    }
    // With zero rows the body must never run. If it did, its logic_error would fail this test.
    parallel_rows(0, row_cost{1e9}, [](std::size_t, std::size_t) { throw std::logic_error("no rows, no call"); });
});

static registrar late_threads("a thread that starts late takes fewer blocks; each row is still computed once", [] {
    // The thread that takes the first block is held there until the other
    // threads have done every other block: it stands for a worker woken late.
    constexpr std::size_t n = 997, block = 7;
    std::vector<int> seen(n, 0);
    std::atomic<std::size_t> rows_done{0};
    std::vector<std::size_t> rows_of_thread(4, 0);
    std::size_t holder = 0;
    int team = 1;
    // The thread that takes block 0 records its number and the team size. It then spins until the
    // other threads have done every row outside its own 7-row block.
    auto body = [&](std::size_t b, std::size_t e) {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        if (b == 0) {
            holder = t;
            team = omp_get_num_threads();
            // A team of one thread would wait forever, so the hold is skipped.
            if (team > 1)
                while (rows_done.load() < n - block) std::this_thread::yield();
        }
        for (std::size_t i = b; i < e; ++i) ++seen[i];
        // Each thread adds only to its own slot, indexed by its OpenMP thread number, sized for
        // the 4 threads asked.
        rows_of_thread[t] += e - b;
        rows_done += e - b;
    };
    // 997 rows in blocks of 7 make 142 full blocks and a last block of 3 rows.
    detail::run_blocks(n, 4, block, body);
    check(std::count(seen.begin(), seen.end(), 1) == static_cast<std::ptrdiff_t>(n), "each row once");
    if (team > 1) check(rows_of_thread[holder] == block, "the held thread took one block, the others the rest");
});

static registrar buffer_zeroing("sized buffers and growth are zero-filled", [] {
    // Scratch buffers left uninitialised fill the freed heap with a non-zero pattern. A buffer(n)
    // that skipped zeroing would then likely show it.
    for (int round = 0; round < 3; ++round) {
        auto scratch = buffer<int>::uninitialized(4096);
        for (auto& v : scratch) v = 0x5a5a5a5a;  // leave garbage in the heap
    }
    buffer<int> b(4096);
    bool zero = true;
    for (int v : b) zero = zero && v == 0;
    b.resize(8192);
    for (std::size_t i = 4096; i < b.size(); ++i) zero = zero && b[i] == 0;
    check(zero, "buffer(n) and resize value-initialise");
    array2d<float> a(64, 64);
    bool az = true;
    for (std::size_t i = 0; i < a.size(); ++i) az = az && a.data()[i] == 0.0f;
    check(az, "array2d(rows, cols) is zeroed");
});

static registrar whole_doubles("int64_of_whole refuses NaN and values outside int64", [] {
    // -2^63 is exactly representable and equals INT64_MIN, while 2^63 is one past INT64_MAX and is
    // refused.
    check(ondavex::int64_of_whole(-9223372036854775808.0) == INT64_MIN, "-2^63 fits");
    check(!ondavex::int64_of_whole(9223372036854775808.0), "2^63 does not");
    check(!ondavex::int64_of_whole(std::nan("")), "NaN");
    check(ondavex::int64_of_whole(-3.0) == -3, "small values");
});

static registrar byte_lower_case("lower_bytes folds ASCII letters only", [] {
    check(ondavex::lower_bytes("AbC.H5SAM") == "abc.h5sam", "ASCII");
    // Bytes at or above 0x80 are left exactly as they are, even where they form letters.
    check(ondavex::lower_bytes("\xc3\x89t\xc3\xa9") == "\xc3\x89t\xc3\xa9", "UTF-8 bytes kept");
});

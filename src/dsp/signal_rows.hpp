// A borrowed, read-only (rows, cols) float32 signal matrix in C order: the
// input of every preprocessing kernel. The caller keeps the memory alive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondavex {

struct signal_rows {
    const float* data = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    const float* row(std::uint64_t r) const { return data + r * cols; }
};

// The means that centring subtracts: (sum in index order) * inv_n, except
// that a constant row's mean is its value exactly. The product misses it for
// many lengths (49 * (1/49) < 1), and a centred constant row must be exactly
// zero. `rows` rows at once: their sums run side by side, each in its own
// order, so the additions' latencies overlap.
template <std::size_t rows>
__attribute__((always_inline)) inline void row_means(const float* const* x, std::size_t n, double inv_n,
                                                     double* mean) {
    double sum[rows] = {};
    bool constant[rows];
    for (std::size_t r = 0; r < rows; ++r) constant[r] = n > 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < rows; ++r) {
            sum[r] += static_cast<double>(x[r][i]);
            constant[r] = constant[r] & (x[r][i] == x[r][0]);
        }
    for (std::size_t r = 0; r < rows; ++r) mean[r] = constant[r] ? static_cast<double>(x[r][0]) : sum[r] * inv_n;
}

inline double row_mean(const float* x, std::size_t n, double inv_n) {
    double mean = 0.0;
    row_means<1>(&x, n, inv_n, &mean);
    return mean;
}

// Kernels that need at least one sample per row call this first.
void require_nonempty_rows(const signal_rows& signals);

}  // namespace ondavex

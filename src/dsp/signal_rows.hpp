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

// The mean that centring subtracts: (sum in index order) * inv_n, except
// that a constant row's mean is its value exactly. The product misses it for
// many lengths (49 * (1/49) < 1), and a centred constant row must be exactly
// zero.
inline double row_mean(const float* x, std::size_t n, double inv_n) {
    double sum = 0.0;
    bool constant = n > 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]);
        constant = constant && x[i] == x[0];
    }
    return constant ? static_cast<double>(x[0]) : sum * inv_n;
}

// Kernels that need at least one sample per row call this first.
void require_nonempty_rows(const signal_rows& signals);

}  // namespace ondavex

// The taps of a correlation over a zero-padded row, 32 outputs at a time in
// AVX-512 registers. The shifted copies of the row that the taps read are
// formed in registers from aligned loads, two sources per copy, instead of
// one unaligned load per tap. Each output takes its taps in order from +0,
// so the results are the same bits as the portable loop.
#pragma once

#include <cstddef>

namespace ondavex {

// How each tap adds to an output's sum.
enum class tap_rounding {
    fused,    // acc = fma(weight, x, acc)
    product,  // acc = acc + weight * x, the product rounded first
};

// Doubles past the end of a padded row that correlate_row_avx512 may read
// (they must be zero, or at least finite).
constexpr std::size_t correlate_row_slack = 8;

// dst[i] = sum over m < taps of weights[m] * ext[i + m], for i < n. ext is
// 64-byte aligned and holds at least ((n + 31) / 32) * 32 + taps - 1 +
// correlate_row_slack doubles. Only on CPUs with cpu_has_avx512().
void correlate_row_avx512(const double* ext, std::size_t n, const double* weights, std::size_t taps,
                          tap_rounding rounding, float* dst);

}  // namespace ondavex

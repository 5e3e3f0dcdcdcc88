// Kurtosis of eight rows at a time with the rows in the lanes of AVX-512
// registers. Each lane runs its row's sums in index order, so the results
// are the same bits as the one-row-at-a-time loop.
#pragma once

#include <cstddef>

namespace ondavex {

// Rows begin.. in groups of eight; returns the first row it left for the
// caller (fewer than eight). Only on CPUs with cpu_has_avx512(). `tile` holds 8 * cols floats.
std::size_t kurt_rows_avx512(const float* data, std::size_t cols, std::size_t begin, std::size_t end, double* out,
                             float* tile);

}  // namespace ondavex

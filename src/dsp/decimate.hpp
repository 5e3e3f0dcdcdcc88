// Anti-aliasing decimation: an order-8 Chebyshev type I low-pass (0.05 dB
// ripple, cutoff 0.8/q) as four second-order sections, run forward and
// backward over the signal with odd extension, then every q-th sample.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/arrays.hpp"

namespace ondavex {

// One second-order section: (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2).
struct sos_section {
    double b0, b1, b2, a0, a1, a2;
};

using sos_filter = std::array<sos_section, 4>;

sos_filter cheby1_sos(std::uint64_t q);

// Filters one signal of M = q * (M / q) samples and returns its M / q
// decimated values (before the int8 conversion). q < 2 returns x unchanged.
std::vector<double> decimate(const std::vector<double>& x, std::uint64_t q);

// The int8 value stored for a decimated sample: NaN and anything below
// -128 give -128, anything above 127 gives 127, the rest truncates to zero.
std::int8_t decimated_to_int8(double v);

// Decimates the first out.cols * q samples of every row of `in` into `out`
// (same row count), in parallel over rows. Checks the length first and
// writes nothing when the rows are too short.
void decimate_rows(const array2d<std::int8_t>& in, std::uint64_t q, array2d<std::int8_t>& out);

}  // namespace ondavex

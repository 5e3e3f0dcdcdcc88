// Row-wise smoothing filters: Savitzky-Golay (interior convolution plus
// polynomial fits over the first and last half-windows), running median
// with mirrored ends, and running mean with zero padding.
#pragma once

#include <cstdint>
#include <vector>

#include "core/arrays.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

// Solves g * t = r (g is n x n, row-major, n = r.size()) by Gaussian
// elimination with partial pivoting; std::runtime_error on a zero pivot.
std::vector<double> solve_linear(std::vector<double> g, std::vector<double> r);

// The Savitzky-Golay convolution kernel for the interior (window_length
// values), in application order. Finite at every order below the window
// length.
std::vector<double> savgol_kernel(std::uint64_t window_length, std::uint64_t polyorder);

// Callers check for empty rows first (the message depends on the caller).
array2d<float> savgol(const signal_rows& signals, std::uint64_t window_length, std::uint64_t polyorder);
array2d<float> medfilt(const signal_rows& signals, std::uint64_t kernel_size);
array2d<float> moving_average(const signal_rows& signals, std::uint64_t window);

}  // namespace ondavex

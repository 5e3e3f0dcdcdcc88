// Rational-rate resampling of signals, polyphase: the rows are upsampled by
// `up` (zeros between samples), low-pass filtered by a Kaiser-windowed sinc
// (beta 5, 10 * max(up, down) taps on each side of the centre, cutoff at the
// lower of the two Nyquist rates, gain `up`) and every `down`-th sample is
// kept, aligned so that output sample i sits at input time i * down / up.
// Samples outside the signal count as zeros. Sums run in double precision,
// each output is rounded once to float32.
#pragma once

#include <cstdint>
#include <vector>

#include "core/arrays.hpp"

namespace ondavex {

// The filter: 2 * 10 * max(up, down) + 1 taps, up and down coprime.
std::vector<double> resample_filter(std::uint64_t up, std::uint64_t down);

// Samples per row after resampling n samples: ceil(n * up / down).
std::uint64_t resampled_length(std::uint64_t n, std::uint64_t up, std::uint64_t down);

// Every row of `in` resampled by up / down (reduced by their common divisor
// first); std::invalid_argument unless both are at least 1.
array2d<float> resample_rows(const array2d<std::int8_t>& in, std::uint64_t up, std::uint64_t down);

}  // namespace ondavex

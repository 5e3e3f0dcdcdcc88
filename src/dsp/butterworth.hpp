// Order-3 Butterworth low-pass and band-pass filters, designed by the
// bilinear transform and applied causally (one forward pass, zero initial
// state) to every row as a cascade of second-order sections. Sections keep
// narrow or low bands exact where one high-order transfer function loses
// its poles to rounding.
#pragma once

#include <vector>

#include "core/arrays.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

// One section: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct biquad {
    double b0, b1, b2, a1, a2;
};

// Sections applied in order; the first carries the gain.
using section_cascade = std::vector<biquad>;

// Both refuse non-finite arguments and frequencies too small against fs
// for a stable design (a pole rounded onto the unit circle).
section_cascade butter_lowpass_design(double cutoff, double fs);
section_cascade butter_bandpass_design(double cutoff_low, double cutoff_high, double fs);

array2d<float> butter_lowpass(const signal_rows& signals, double cutoff, double fs);
array2d<float> butter_bandpass(const signal_rows& signals, double cutoff_low, double cutoff_high, double fs);

}  // namespace ondavex

// Order-3 Butterworth low-pass and band-pass filters, designed by the
// bilinear transform into transfer-function form and applied causally
// (one forward pass, zero initial state) to every row.
#pragma once

#include <vector>

#include "core/arrays.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

// Transfer function in descending powers of z, a[0] == 1.
struct transfer_function {
    std::vector<double> b;
    std::vector<double> a;
};

transfer_function butter_lowpass_design(double cutoff, double fs);
transfer_function butter_bandpass_design(double cutoff_low, double cutoff_high, double fs);

array2d<float> butter_lowpass(const signal_rows& signals, double cutoff, double fs);
array2d<float> butter_bandpass(const signal_rows& signals, double cutoff_low, double cutoff_high, double fs);

}  // namespace ondavex

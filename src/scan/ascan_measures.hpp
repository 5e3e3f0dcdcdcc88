// Per-A-scan measures inside one sample window, the values behind the
// C-scan modes beyond the plain reductions: envelope peak and its time,
// extremes, polarity of the strongest echo, first threshold crossing and
// spectral components. Every function reads rows of an int8 signal matrix,
// runs in parallel over rows and returns one value per row.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "core/buffer.hpp"

namespace ondavex {

// A borrowed, read-only (rows, cols) int8 matrix in C order.
struct int8_rows {
    const std::int8_t* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    const std::int8_t* row(std::size_t r) const { return data + r * cols; }
};

// Samples [begin, end) of every row.
struct sample_window {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
};

// Throws unless 0 <= begin < end <= cols; `what` opens the message.
void check_window(const int8_rows& signals, sample_window window, const char* what);

struct envelope_peaks {
    buffer<float> peak;      // largest value of the analytic envelope of the window
    buffer<float> position;  // where, in samples from the window start, refined by a parabola
};

// The envelope is that of the windowed samples alone (as if the window were
// the whole signal), computed in float: a C-scan needs only its peak.
envelope_peaks envelope_peak(const int8_rows& signals, sample_window window);

struct row_extremes {
    buffer<std::int8_t> min;
    buffer<std::int8_t> max;
};

row_extremes extremes(const int8_rows& signals, sample_window window);

// Sign of the sample of largest magnitude (the first one on a tie): +1, -1,
// or 0 when that magnitude is below `level` counts.
buffer<std::int8_t> polarity(const int8_rows& signals, sample_window window, double level);

// Position of the first sample with |x| >= level, in samples from the window
// start, moved back by linear interpolation of |x| between it and the sample
// before; NaN where no sample reaches the level.
buffer<float> first_crossing(const int8_rows& signals, sample_window window, double level);

// X(f) = sum_j x[begin + j] exp(-2 pi i f j) for one frequency f in cycles
// per sample.
buffer<std::complex<float>> spectral_component(const int8_rows& signals, sample_window window, double frequency);

// The mean of |X(k / n)| over the DFT bins first_bin..last_bin of the
// window's n samples.
buffer<float> band_magnitude(const int8_rows& signals, sample_window window, std::size_t first_bin,
                             std::size_t last_bin);

}  // namespace ondavex

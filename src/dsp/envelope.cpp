/*
 * Computes the Hilbert envelope of every row into a float matrix of the same shape, splitting rows
 * across threads and running each range through one FFT build.
 */
#include "dsp/envelope.hpp"

#include <cstddef>

#include "core/parallel.hpp"
#include "dsp/fft_rows.hpp"

namespace ondavex {

array2d<float> envelope(const signal_rows& signals) {
    require_nonempty_rows(signals);
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    if (signals.rows == 0) return out;
    // Picked by row count, so no build is used whose lane group holds more rows than the input
    // has.
    const fft_rows& rows = fft_rows_for_envelope(signals.rows);
    // Two double-precision FFTs per row.
    parallel_rows(signals.rows, per_sample(signals.cols, 6.5), [&](std::size_t begin, std::size_t end) {
        rows.envelope(signals.data, signals.cols, begin, end, out.data());
    });
    return out;
}

}  // namespace ondavex

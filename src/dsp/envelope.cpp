#include "dsp/envelope.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <pocketfft_hdronly.hpp>

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

using pocketfft::detail::cmplx;

ONDAVEX_FMA_KERNEL
void magnitudes(const cmplx<double>* z, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(std::sqrt(std::fma(z[i].r, z[i].r, z[i].i * z[i].i)));
}

// Forward real FFT, one-sided spectrum doubled (DC and, for even lengths,
// Nyquist kept), inverse complex FFT scaled by 1/n, magnitude.
void envelope_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end) {
    const std::size_t n = in.cols, half = n / 2;
    const pocketfft::detail::pocketfft_r<double> forward(n);
    const pocketfft::detail::pocketfft_c<double> backward(n);
    std::vector<double> x(n);
    std::vector<cmplx<double>> z(n);
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t row = begin; row < end; ++row) {
        const float* src = in.row(row);
        for (std::size_t i = 0; i < n; ++i) x[i] = src[i];
        forward.exec(x.data(), 1.0, true);  // half-complex: r0, re1, im1, re2, im2, ...

        z[0] = cmplx<double>(x[0], 0.0);
        for (std::size_t k = 1; k < half; ++k) z[k] = cmplx<double>(2.0 * x[2 * k - 1], 2.0 * x[2 * k]);
        if (half >= 1) {
            if (n % 2 == 0)
                z[half] = cmplx<double>(x[n - 1], 0.0);
            else
                z[half] = cmplx<double>(2.0 * x[2 * half - 1], 2.0 * x[2 * half]);
        }
        for (std::size_t k = half + 1; k < n; ++k) z[k] = cmplx<double>(0.0, 0.0);

        backward.exec(z.data(), scale, false);
        magnitudes(z.data(), out.row(row), n);
    }
}

}  // namespace

array2d<float> envelope(const signal_rows& signals) {
    require_nonempty_rows(signals);
    array2d<float> out(signals.rows, signals.cols);
    parallel_rows(signals.rows,
                  [&](std::size_t begin, std::size_t end) { envelope_block(signals, out, begin, end); });
    return out;
}

}  // namespace ondavex

#include "dsp/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include <pocketfft_hdronly.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

// Rows transformed per pocketfft call: pocketfft runs several rows of a
// call side by side in SIMD lanes (each row's arithmetic is unchanged).
// Long rows go in smaller batches to bound the scratch memory.
constexpr std::size_t max_rows_per_batch = 16;
constexpr std::size_t batch_bytes = std::size_t{1} << 22;

// One-sided spectrum (n/2 + 1 bins at the start of each row) to analytic
// spectrum: DC kept, positive frequencies doubled, Nyquist kept for even n,
// negative frequencies zeroed.
void make_analytic(std::complex<double>* z, std::size_t n) {
    const std::size_t half = n / 2;
    for (std::size_t k = 1; k < half; ++k) z[k] *= 2.0;
    if (half >= 1 && n % 2 == 1) z[half] *= 2.0;
    std::fill(z + half + 1, z + n, std::complex<double>(0.0, 0.0));
}

inline double squared_modulus(const double* p, std::size_t i) {
    const double re = p[2 * i], im = p[2 * i + 1];
    return std::fma(re, re, im * im);
}

// std::sqrt carries an errno branch that keeps the compiler from running
// square roots side by side; where SSE2 is available, two go at once.
ONDAVEX_FMA_KERNEL
void magnitudes(const std::complex<double>* z, float* y, std::size_t n) {
    const double* p = reinterpret_cast<const double*>(z);
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) {
        double root[2];
        _mm_storeu_pd(root, _mm_sqrt_pd(_mm_set_pd(squared_modulus(p, i + 1), squared_modulus(p, i))));
        y[i] = static_cast<float>(root[0]);
        y[i + 1] = static_cast<float>(root[1]);
    }
#endif
    for (; i < n; ++i) y[i] = static_cast<float>(std::sqrt(squared_modulus(p, i)));
}

// Forward real FFT, analytic spectrum, inverse complex FFT scaled by 1/n,
// magnitude.
void envelope_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end) {
    const std::size_t n = in.cols;
    const std::ptrdiff_t real_stride = static_cast<std::ptrdiff_t>(n * sizeof(double));
    const std::ptrdiff_t complex_stride = static_cast<std::ptrdiff_t>(n * sizeof(std::complex<double>));
    const std::ptrdiff_t complex_step = sizeof(std::complex<double>);
    const std::size_t rows_per_batch =
        std::max<std::size_t>(1, std::min(max_rows_per_batch, batch_bytes / (n * sizeof(std::complex<double>))));
    std::vector<double> x(rows_per_batch * n);
    std::vector<std::complex<double>> z(rows_per_batch * n);
    for (std::size_t first = begin; first < end; first += rows_per_batch) {
        const std::size_t count = std::min(rows_per_batch, end - first);
        for (std::size_t r = 0; r < count; ++r) std::copy(in.row(first + r), in.row(first + r) + n, x.data() + r * n);
        pocketfft::r2c<double>({count, n}, {real_stride, sizeof(double)}, {complex_stride, complex_step}, 1, true,
                               x.data(), z.data(), 1.0);
        for (std::size_t r = 0; r < count; ++r) make_analytic(z.data() + r * n, n);
        pocketfft::c2c<double>({count, n}, {complex_stride, complex_step}, {complex_stride, complex_step}, {1}, false,
                               z.data(), z.data(), 1.0 / static_cast<double>(n));
        for (std::size_t r = 0; r < count; ++r) magnitudes(z.data() + r * n, out.row(first + r), n);
    }
}

}  // namespace

array2d<float> envelope(const signal_rows& signals) {
    require_nonempty_rows(signals);
    array2d<float> out(signals.rows, signals.cols);
    // Two double-precision FFTs per row.
    parallel_rows(signals.rows, per_sample(signals.cols, 12.0),
                  [&](std::size_t begin, std::size_t end) { envelope_block(signals, out, begin, end); });
    return out;
}

}  // namespace ondavex

#include "dsp/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <pocketfft_hdronly.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fma.hpp"
#include "core/parallel.hpp"
#include "dsp/pocketfft_lanes.hpp"

namespace ondavex {

namespace {

// Rows go through the transforms in groups of `lanes`, side by side in
// pocketfft's SIMD layout (value m of the group's rows together), as
// pocketfft itself runs several rows of one call; each row's arithmetic is
// its own. The rows are written into that layout and the magnitudes read
// from it, so nothing is copied around the transforms, and both plans are
// made once per call.
using lane_group = pocketfft_lane_group<double>;
constexpr std::size_t lanes = pocketfft_lanes<double>;
using packed_complex = pocketfft::detail::cmplx<lane_group>;

struct envelope_plans {
    pocketfft::detail::pocketfft_r<double> forward;
    pocketfft::detail::pocketfft_c<double> inverse;
};

// Analytic spectrum from the packed half-complex spectrum h (r0, r1, i1,
// r2, i2, ..., r(n/2) last for even n): DC kept, positive frequencies
// doubled, Nyquist kept for even n, negative frequencies zero.
void make_analytic(const double* h, std::size_t n, double* z) {
    const std::size_t half = n / 2;
    auto set = [&](std::size_t k, std::size_t l, double re, double im) {
        z[2 * k * lanes + l] = re;
        z[(2 * k + 1) * lanes + l] = im;
    };
    for (std::size_t l = 0; l < lanes; ++l) set(0, l, h[l], 0.0);
    for (std::size_t k = 1; k < half; ++k)
        for (std::size_t l = 0; l < lanes; ++l)
            set(k, l, 2.0 * h[(2 * k - 1) * lanes + l], 2.0 * h[2 * k * lanes + l]);
    if (half >= 1)
        for (std::size_t l = 0; l < lanes; ++l) {
            if (n % 2 == 0)
                set(half, l, h[(n - 1) * lanes + l], 0.0);
            else
                set(half, l, 2.0 * h[(2 * half - 1) * lanes + l], 2.0 * h[2 * half * lanes + l]);
        }
    for (std::size_t k = half + 1; k < n; ++k)
        for (std::size_t l = 0; l < lanes; ++l) set(k, l, 0.0, 0.0);
}

// std::sqrt carries an errno branch that keeps the compiler from running
// square roots side by side; where SSE2 is available, two go at once.
inline void square_roots(const double* v, double* root) {
    std::size_t l = 0;
#if defined(__SSE2__)
    for (; l + 2 <= lanes; l += 2) _mm_storeu_pd(root + l, _mm_sqrt_pd(_mm_loadu_pd(v + l)));
#endif
    for (; l < lanes; ++l) root[l] = std::sqrt(v[l]);
}

// |z| of the analytic signals into the group's `count` output rows.
ONDAVEX_FMA_KERNEL
void magnitudes(const double* z, std::size_t n, std::size_t count, float* const* y) {
    for (std::size_t i = 0; i < n; ++i) {
        const double* re = z + 2 * i * lanes;
        const double* im = re + lanes;
        double squared[lanes], root[lanes];
        for (std::size_t l = 0; l < lanes; ++l) squared[l] = std::fma(re[l], re[l], im[l] * im[l]);
        square_roots(squared, root);
        for (std::size_t r = 0; r < count; ++r) y[r][i] = static_cast<float>(root[r]);
    }
}

// Forward real FFT, analytic spectrum, inverse complex FFT scaled by 1/n,
// magnitude.
void envelope_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                    const envelope_plans& plans) {
    const std::size_t n = in.cols;
    // Lanes past the last row hold zeros or an earlier group's finite
    // values; lanes are independent, and these are never read.
    std::vector<lane_group> x(n);
    std::vector<packed_complex> z(n);
    double* xs = reinterpret_cast<double*>(x.data());
    double* zs = reinterpret_cast<double*>(z.data());
    const double inverse_factor = 1.0 / static_cast<double>(n);
    for (std::size_t first = begin; first < end; first += lanes) {
        const std::size_t count = std::min(lanes, end - first);
        float* y[lanes];
        for (std::size_t r = 0; r < count; ++r) {
            const float* row = in.row(first + r);
            for (std::size_t i = 0; i < n; ++i) xs[i * lanes + r] = row[i];
            y[r] = out.row(first + r);
        }
        plans.forward.exec(x.data(), 1.0, true);
        make_analytic(xs, n, zs);
        plans.inverse.exec(z.data(), inverse_factor, false);
        magnitudes(zs, n, count, y);
    }
}

}  // namespace

array2d<float> envelope(const signal_rows& signals) {
    require_nonempty_rows(signals);
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    if (signals.rows == 0) return out;
    const envelope_plans plans{pocketfft::detail::pocketfft_r<double>(signals.cols),
                               pocketfft::detail::pocketfft_c<double>(signals.cols)};
    // Two double-precision FFTs per row.
    parallel_rows(signals.rows, per_sample(signals.cols, 6.5),
                  [&](std::size_t begin, std::size_t end) { envelope_block(signals, out, begin, end, plans); });
    return out;
}

}  // namespace ondavex

#include "dsp/butterworth.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double pi_over_6 = 0.5235987755982988;
constexpr double pi_over_2 = 1.5707963267948966;

// Analog order-3 prototype: poles on the left unit half-circle, no zeros.
std::vector<complex> prototype_poles() {
    std::vector<complex> poles;
    for (int k = 0; k < 3; ++k) {
        const double theta = std::fma(2.0 * k + 1.0, pi_over_6, pi_over_2);
        poles.emplace_back(std::cos(theta), std::sin(theta));
    }
    return poles;
}

double modulus(complex z) { return std::sqrt(std::fma(z.real(), z.real(), z.imag() * z.imag())); }

// Coefficients (highest power first) of the monic polynomial with these roots.
std::vector<complex> expand_roots(const std::vector<complex>& roots) {
    std::vector<complex> poly{complex(1.0, 0.0)};
    for (const complex& root : roots) {
        std::vector<complex> next(poly.size() + 1);
        next[0] = poly[0];
        for (std::size_t i = 1; i < poly.size(); ++i) next[i] = poly[i] - root * poly[i - 1];
        next[poly.size()] = -(root * poly.back());
        poly = std::move(next);
    }
    return poly;
}

// Bilinear transform of analog poles scaled by w, digital zeros at -1 (and
// +1 for a band-pass), gain normalised to 1 at z0.
transfer_function digital_design(const std::vector<complex>& analog_poles, bool bandpass, double w, double k2fs,
                                 complex z0) {
    std::vector<complex> poles;
    for (const complex& p : analog_poles) {
        const complex scaled = w * p;
        poles.push_back((k2fs + scaled) / (k2fs - scaled));
    }
    std::vector<complex> zeros;
    if (bandpass) zeros.assign(3, complex(1.0, 0.0));
    zeros.insert(zeros.end(), 3, complex(-1.0, 0.0));

    complex num(1.0, 0.0), den(1.0, 0.0);
    for (const complex& z : zeros) num *= z0 - z;
    for (const complex& p : poles) den *= z0 - p;
    const double gain = modulus(den / num);

    const std::vector<complex> b_poly = expand_roots(zeros);
    const std::vector<complex> a_poly = expand_roots(poles);
    transfer_function tf;
    for (const complex& c : b_poly) tf.b.push_back(gain * c.real());
    for (const complex& c : a_poly) tf.a.push_back(c.real());
    const double a0 = tf.a[0];
    for (double& v : tf.b) v /= a0;
    for (double& v : tf.a) v /= a0;
    return tf;
}

// The filter runs on groups of rows in lockstep, interleaved sample by
// sample in one buffer: one row's recursion is a chain of dependent
// multiply-adds, so rows side by side fill the SIMD lanes. Every row still
// sees exactly its own sequence of operations. (The lane loops must stay
// loops, not be unrolled, for the vectoriser to take them.)
constexpr std::size_t lanes = 8;

// Samples per lane filtered between two copies in and out of the
// interleaved buffer; the filter state carries over from one chunk to the
// next, so long rows need no long scratch buffers.
constexpr std::size_t chunk = 2048;

template <std::size_t N>
__attribute__((always_inline)) inline void filter_group(const float* const* src, float* const* dst,
                                                        double* __restrict buf, std::size_t n,
                                                        const double* coef_b, const double* coef_a) {
    // Local copies: the compiler then knows the buffer does not overwrite them.
    double b[N + 1], a[N + 1];
    for (std::size_t j = 0; j <= N; ++j) {
        b[j] = coef_b[j];
        a[j] = coef_a[j];
    }
    double s[N][lanes] = {};
    for (std::size_t first = 0; first < n; first += chunk) {
        const std::size_t len = std::min(chunk, n - first);
        for (std::size_t t = 0; t < len; ++t)
            for (std::size_t g = 0; g < lanes; ++g) buf[t * lanes + g] = src[g][first + t];
        for (std::size_t t = 0; t < len; ++t) {
            double* x = buf + t * lanes;
            double y[lanes];
#pragma GCC unroll 1
            for (std::size_t g = 0; g < lanes; ++g) y[g] = std::fma(b[0], x[g], s[0][g]);
            for (std::size_t j = 1; j < N; ++j) {
#pragma GCC unroll 1
                for (std::size_t g = 0; g < lanes; ++g)
                    s[j - 1][g] = std::fma(-y[g], a[j], std::fma(x[g], b[j], s[j][g]));
            }
#pragma GCC unroll 1
            for (std::size_t g = 0; g < lanes; ++g) {
                s[N - 1][g] = x[g] * b[N] - y[g] * a[N];
                x[g] = y[g];
            }
        }
        for (std::size_t t = 0; t < len; ++t)
            for (std::size_t g = 0; g < lanes; ++g) dst[g][first + t] = static_cast<float>(buf[t * lanes + g]);
    }
}

ONDAVEX_FMA_KERNEL
void filter_group_order3(const float* const* src, float* const* dst, double* buf, std::size_t n, const double* b,
                         const double* a) {
    filter_group<3>(src, dst, buf, n, b, a);
}

ONDAVEX_FMA_KERNEL
void filter_group_order6(const float* const* src, float* const* dst, double* buf, std::size_t n, const double* b,
                         const double* a) {
    filter_group<6>(src, dst, buf, n, b, a);
}

array2d<float> causal_filter(const signal_rows& signals, const transfer_function& tf) {
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    const std::size_t n = signals.cols;
    const std::size_t order = tf.b.size() - 1;
    const row_cost cost = per_sample(n, 0.75 + 0.25 * static_cast<double>(order));
    parallel_rows(signals.rows, cost, [&](std::size_t begin, std::size_t end) {
        // Lanes beyond the last row filter zeros and write to scratch.
        const std::vector<float> zeros(n);
        std::vector<float> discard(n);
        std::vector<double> buf(std::min(n, chunk) * lanes);
        for (std::size_t first = begin; first < end; first += lanes) {
            const float* src[lanes];
            float* dst[lanes];
            for (std::size_t g = 0; g < lanes; ++g) {
                const bool real_row = first + g < end;
                src[g] = real_row ? signals.row(first + g) : zeros.data();
                dst[g] = real_row ? out.row(first + g) : discard.data();
            }
            if (order == 3)
                filter_group_order3(src, dst, buf.data(), n, tf.b.data(), tf.a.data());
            else
                filter_group_order6(src, dst, buf.data(), n, tf.b.data(), tf.a.data());
        }
    });
    return out;
}

}  // namespace

transfer_function butter_lowpass_design(double cutoff, double fs) {
    if (cutoff <= 0 || cutoff >= fs * 0.5) throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    const double warped = (fs + fs) * std::tan((cutoff * pi) / fs);
    return digital_design(prototype_poles(), false, warped, 2.0 * fs, complex(1.0, 0.0));
}

transfer_function butter_bandpass_design(double cutoff_low, double cutoff_high, double fs) {
    if (!(cutoff_low > 0) || cutoff_low >= cutoff_high || cutoff_high >= fs * 0.5)
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    const double r = 1.0 / fs;
    const double w1 = 2.0 * fs * std::tan((r * pi) * cutoff_low);
    const double w2 = 2.0 * fs * std::tan((cutoff_high * r) * pi);
    const double bw = w2 - w1;
    const double w0_sq = w1 * w2;
    const double bw_sq = bw * bw;

    // Low-pass to band-pass: each prototype pole p gives the two roots of
    // s^2 - bw*p*s + w0^2.
    std::vector<complex> poles;
    for (const complex& p : prototype_poles()) {
        const double j = p.real(), k = p.imag();
        const complex root =
            std::sqrt(complex(bw_sq * (j * j - k * k) - 4.0 * w0_sq, 2.0 * bw_sq * j * k));
        poles.emplace_back((root.real() + bw * j) * 0.5, (root.imag() + bw * k) * 0.5);
        poles.emplace_back((bw * j - root.real()) * 0.5, (bw * k - root.imag()) * 0.5);
    }
    const double phi = std::atan2(std::sqrt(w0_sq), 2.0 * fs);
    return digital_design(poles, true, 1.0, 2.0 * fs, complex(std::cos(2.0 * phi), std::sin(2.0 * phi)));
}

array2d<float> butter_lowpass(const signal_rows& signals, double cutoff, double fs) {
    require_nonempty_rows(signals);
    return causal_filter(signals, butter_lowpass_design(cutoff, fs));
}

array2d<float> butter_bandpass(const signal_rows& signals, double cutoff_low, double cutoff_high, double fs) {
    require_nonempty_rows(signals);
    return causal_filter(signals, butter_bandpass_design(cutoff_low, cutoff_high, fs));
}

}  // namespace ondavex

#include "dsp/butterworth.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double pi_over_6 = 0.5235987755982988;
constexpr double pi_over_2 = 1.5707963267948966;

// Analog order-3 prototype: poles on the left unit half-circle, no zeros.
// Pole 1 is the real one, poles 0 and 2 a conjugate pair.
std::vector<complex> prototype_poles() {
    std::vector<complex> poles;
    for (int k = 0; k < 3; ++k) {
        const double theta = std::fma(2.0 * k + 1.0, pi_over_6, pi_over_2);
        poles.emplace_back(std::cos(theta), std::sin(theta));
    }
    return poles;
}

double modulus(complex z) { return std::sqrt(std::fma(z.real(), z.real(), z.imag() * z.imag())); }

// Bilinear transform with the sample rate as the unit (K = 2): only the
// frequencies' ratios to fs enter, so no fs is too large to double.
complex bilinear(complex analog) { return (2.0 + analog) / (2.0 - analog); }

// A section with the poles p and q (a conjugate pair or two real poles) and
// the given numerator.
biquad pole_pair(complex p, complex q, double b0, double b1, double b2) {
    return {b0, b1, b2, -(p + q).real(), (p * q).real()};
}

// Sections whose poles lie further from the unit circle first (as SciPy
// orders them), the gain in the first; refuses a design that rounding
// left without a stable pole or a gain.
section_cascade finish_design(std::vector<std::pair<biquad, double>> sections, double gain, const char* refusal) {
    bool stable = std::isfinite(gain) && gain > 0.0;
    for (const auto& section : sections) stable &= section.second < 1.0;
    if (!stable) throw std::invalid_argument(refusal);
    std::stable_sort(sections.begin(), sections.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    section_cascade cascade;
    for (const auto& section : sections) cascade.push_back(section.first);
    cascade[0].b0 *= gain;
    cascade[0].b1 *= gain;
    cascade[0].b2 *= gain;
    return cascade;
}

void require_finite(std::initializer_list<double> values, const char* message) {
    for (double v : values)
        if (!std::isfinite(v)) throw std::invalid_argument(message);
}

// The filter runs on groups of rows in lockstep, interleaved sample by
// sample in one buffer: one row's recursion is a chain of dependent
// multiply-adds, so rows side by side fill the SIMD lanes, and the sections
// of one sample overlap. Every row still sees exactly its own sequence of
// operations. (The lane loops must stay loops, not be unrolled, for the
// vectoriser to take them.)
constexpr std::size_t lanes = 8;

// Samples per lane filtered between two copies in and out of the
// interleaved buffer; the filter state carries over from one chunk to the
// next, so long rows need no long scratch buffers.
constexpr std::size_t chunk = 2048;

template <std::size_t S>
__attribute__((always_inline)) inline void filter_group(const float* const* src, float* const* dst,
                                                        double* __restrict buf, std::size_t n,
                                                        const biquad* sections) {
    // Local copies: the compiler then knows the buffer does not overwrite them.
    double b0[S], b1[S], b2[S], a1[S], a2[S];
    for (std::size_t k = 0; k < S; ++k) {
        b0[k] = sections[k].b0;
        b1[k] = sections[k].b1;
        b2[k] = sections[k].b2;
        a1[k] = sections[k].a1;
        a2[k] = sections[k].a2;
    }
    double s0[S][lanes] = {}, s1[S][lanes] = {};
    for (std::size_t first = 0; first < n; first += chunk) {
        const std::size_t len = std::min(chunk, n - first);
        for (std::size_t t = 0; t < len; ++t)
            for (std::size_t g = 0; g < lanes; ++g) buf[t * lanes + g] = src[g][first + t];
        for (std::size_t t = 0; t < len; ++t) {
            double* x = buf + t * lanes;
            for (std::size_t k = 0; k < S; ++k) {
#pragma GCC unroll 1
                for (std::size_t g = 0; g < lanes; ++g) {
                    const double v = x[g];
                    const double y = std::fma(b0[k], v, s0[k][g]);
                    s0[k][g] = std::fma(-y, a1[k], std::fma(v, b1[k], s1[k][g]));
                    s1[k][g] = std::fma(-y, a2[k], v * b2[k]);
                    x[g] = y;
                }
            }
        }
        for (std::size_t t = 0; t < len; ++t)
            for (std::size_t g = 0; g < lanes; ++g) dst[g][first + t] = static_cast<float>(buf[t * lanes + g]);
    }
}

ONDAVEX_FMA_KERNEL
void filter_group_2(const float* const* src, float* const* dst, double* buf, std::size_t n, const biquad* sections) {
    filter_group<2>(src, dst, buf, n, sections);
}

ONDAVEX_FMA_KERNEL
void filter_group_3(const float* const* src, float* const* dst, double* buf, std::size_t n, const biquad* sections) {
    filter_group<3>(src, dst, buf, n, sections);
}

array2d<float> causal_filter(const signal_rows& signals, const section_cascade& sections) {
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    const std::size_t n = signals.cols;
    const row_cost cost = per_sample(n, 0.75 + 0.5 * static_cast<double>(sections.size()));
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
            if (sections.size() == 2)
                filter_group_2(src, dst, buf.data(), n, sections.data());
            else
                filter_group_3(src, dst, buf.data(), n, sections.data());
        }
    });
    return out;
}

}  // namespace

section_cascade butter_lowpass_design(double cutoff, double fs) {
    if (cutoff <= 0 || cutoff >= fs * 0.5) throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    require_finite({cutoff, fs}, "butter_lowpass: cutoff and fs must be finite");
    const double warped = 2.0 * std::tan((cutoff * pi) / fs);
    std::vector<complex> poles;
    for (const complex& p : prototype_poles()) poles.push_back(bilinear(warped * p));
    // Three zeros at -1; unit gain at DC.
    complex den(1.0, 0.0);
    for (const complex& p : poles) den *= 1.0 - p;
    const double gain = modulus(den / 8.0);
    // The conjugate pair with two of the zeros; the real pole, first order, with the third.
    const biquad pair = pole_pair(poles[0], poles[2], 1.0, 2.0, 1.0);
    const biquad single{1.0, 1.0, 0.0, -poles[1].real(), 0.0};
    return finish_design({{pair, std::max(std::abs(poles[0]), std::abs(poles[2]))},
                          {single, std::abs(poles[1].real())}},
                         gain, "butter_lowpass: cutoff too small against fs for a stable filter");
}

section_cascade butter_bandpass_design(double cutoff_low, double cutoff_high, double fs) {
    if (!(cutoff_low > 0) || cutoff_low >= cutoff_high || cutoff_high >= fs * 0.5)
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    require_finite({cutoff_low, cutoff_high, fs}, "butter_bandpass: cutoffs and fs must be finite");
    const double r = 1.0 / fs;
    const double w1 = 2.0 * std::tan((r * pi) * cutoff_low);
    const double w2 = 2.0 * std::tan((cutoff_high * r) * pi);
    const double bw = w2 - w1;
    const double w0_sq = w1 * w2;
    const double bw_sq = bw * bw;

    // Low-pass to band-pass: each prototype pole p gives the two roots of
    // s^2 - bw*p*s + w0^2; the roots of the conjugate prototype poles are
    // conjugate too, and the real prototype pole gives a pair of its own.
    std::vector<complex> poles;
    for (const complex& p : prototype_poles()) {
        const double j = p.real(), k = p.imag();
        const complex root = std::sqrt(complex(bw_sq * (j * j - k * k) - 4.0 * w0_sq, 2.0 * bw_sq * j * k));
        poles.push_back(bilinear(complex((root.real() + bw * j) * 0.5, (root.imag() + bw * k) * 0.5)));
        poles.push_back(bilinear(complex((bw * j - root.real()) * 0.5, (bw * k - root.imag()) * 0.5)));
    }
    // Three zeros at +1 and three at -1; unit gain at the centre frequency.
    const double phi = std::atan2(std::sqrt(w0_sq), 2.0);
    const complex z0(std::cos(2.0 * phi), std::sin(2.0 * phi));
    complex num(1.0, 0.0), den(1.0, 0.0);
    for (int i = 0; i < 3; ++i) num *= (z0 - 1.0) * (z0 + 1.0);
    for (const complex& p : poles) den *= z0 - p;
    const double gain = modulus(den / num);
    std::vector<std::pair<biquad, double>> sections;
    // Each section: a pair of poles, one zero at +1 and one at -1.
    for (const auto& [i, j] : {std::pair{2, 3}, std::pair{0, 4}, std::pair{1, 5}})
        sections.push_back(
            {pole_pair(poles[i], poles[j], 1.0, 0.0, -1.0), std::max(std::abs(poles[i]), std::abs(poles[j]))});
    return finish_design(std::move(sections), gain, "butter_bandpass: band too low against fs for a stable filter");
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

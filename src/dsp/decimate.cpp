#include "dsp/decimate.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numeric>
#include <stdexcept>

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

using complex = std::complex<double>;

constexpr std::size_t sections = std::tuple_size<sos_filter>::value;
// Odd extension at each end, as long as the filter's transient.
constexpr std::size_t edge = 3 * (2 * sections + 1);

// Rows filtered side by side, interleaved sample by sample: one row's
// recursion is a chain of dependent multiply-adds, so rows side by side fill
// the SIMD lanes. Each row still sees exactly its own sequence of
// operations. (The lane loop must stay a loop, not be unrolled, for the
// vectoriser to take it.)
constexpr std::size_t lanes = 8;

// Initial state per section (scipy's sosfilt_zi), scaled for a unit step.
using sos_state = std::array<std::array<double, 2>, sections>;

sos_state steady_state(const sos_filter& sos) {
    sos_state zi{};
    double c = 1.0;
    for (std::size_t s = 0; s < sections; ++s) {
        const double l = 1.0 / sos[s].a0;
        const double b0 = l * sos[s].b0, b1 = l * sos[s].b1, b2 = l * sos[s].b2;
        const double a1 = l * sos[s].a1, a2 = l * sos[s].a2;
        const double d = std::fma(-a2, b0, b2);
        const double h = 1.0 / (a2 + (1.0 + a1));
        const double zi0 = h * (b1 - a1 * b0 + d);
        const double zi1 = d - a2 * zi0;
        zi[s] = {c * zi0, c * zi1};
        c = c * h * (b0 + b1 + b2);
    }
    return zi;
}

// Runs the section cascade over `len` interleaved samples of every lane in
// place, forward (step +1) or backward (step -1), one section at a time.
__attribute__((always_inline)) inline void sos_pass(double* buf, std::size_t len, bool backward,
                                                    const sos_filter& sos, const sos_state& zi) {
    // Every section's state starts scaled by the cascade's first input.
    const double* x0 = buf + (backward ? len - 1 : 0) * lanes;
    double start[lanes];
    for (std::size_t g = 0; g < lanes; ++g) start[g] = x0[g];
    for (std::size_t s = 0; s < sections; ++s) {
        const double v = 1.0 / sos[s].a0;
        const double b0 = v * sos[s].b0, b1 = v * sos[s].b1, b2 = v * sos[s].b2;
        const double a1 = v * sos[s].a1, a2 = v * sos[s].a2;
        double s0[lanes], s1[lanes];
        for (std::size_t g = 0; g < lanes; ++g) {
            s0[g] = zi[s][0] * start[g];
            s1[g] = zi[s][1] * start[g];
        }
        for (std::size_t i = 0; i < len; ++i) {
            double* p = buf + (backward ? len - 1 - i : i) * lanes;
#pragma GCC unroll 1
            for (std::size_t g = 0; g < lanes; ++g) {
                const double x = p[g];
                const double y = std::fma(x, b0, s0[g]);
                s0[g] = std::fma(-y, a1, std::fma(x, b1, s1[g]));
                s1[g] = std::fma(-y, a2, x * b2);
                p[g] = y;
            }
        }
    }
}

void require_long_enough(std::size_t m) {
    if (edge >= m) throw std::invalid_argument("decimate: input too short");
}

// Fills the lanes of buf with the odd extensions of the m-sample signals.
template <class T>
__attribute__((always_inline)) inline void extend_group(const T* const* src, std::size_t m, double* buf) {
    for (std::size_t i = 0; i < edge; ++i)
        for (std::size_t g = 0; g < lanes; ++g)
            buf[i * lanes + g] = 2.0 * static_cast<double>(src[g][0]) - static_cast<double>(src[g][edge - i]);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t g = 0; g < lanes; ++g) buf[(edge + i) * lanes + g] = static_cast<double>(src[g][i]);
    for (std::size_t i = 0; i < edge; ++i)
        for (std::size_t g = 0; g < lanes; ++g)
            buf[(edge + m + i) * lanes + g] =
                2.0 * static_cast<double>(src[g][m - 1]) - static_cast<double>(src[g][m - 2 - i]);
}

__attribute__((always_inline)) inline std::int8_t saturate_to_int8(double v) {
    if (!(v >= -128.0)) return -128;
    if (v > 127.0) return 127;
    return static_cast<std::int8_t>(static_cast<int>(v));
}

ONDAVEX_FMA_KERNEL
void filtfilt_group(const double* const* src, std::size_t m, double* buf, const sos_filter& sos,
                    const sos_state& zi) {
    extend_group(src, m, buf);
    sos_pass(buf, m + 2 * edge, false, sos, zi);
    sos_pass(buf, m + 2 * edge, true, sos, zi);
}

ONDAVEX_FMA_KERNEL
void decimate_group(const std::int8_t* const* src, std::int8_t* const* dst, std::size_t m, std::size_t q,
                    double* buf, const sos_filter& sos, const sos_state& zi) {
    extend_group(src, m, buf);
    sos_pass(buf, m + 2 * edge, false, sos, zi);
    sos_pass(buf, m + 2 * edge, true, sos, zi);
    for (std::size_t k = 0; k < m / q; ++k)
        for (std::size_t g = 0; g < lanes; ++g) dst[g][k] = saturate_to_int8(buf[(edge + k * q) * lanes + g]);
}

}  // namespace

sos_filter cheby1_sos(std::uint64_t q) {
    const double wn = 0.8 / static_cast<double>(q);
    if (!(q > 0) || wn >= 1.0) throw std::invalid_argument("cheby1_sos: invalid order or wn");
    const double warped = 4.0 * std::tan(wn * 1.5707963267948966);

    // Analog poles for 0.05 dB ripple (-sinh(mu), cosh(mu) as constants).
    constexpr double neg_sinh_mu = -0.3738646853549862;
    constexpr double cosh_mu = 1.0676023618162256;
    constexpr double pi_over_16 = 0.19634954084936207;
    std::array<complex, 8> poles;
    for (std::size_t k = 0; k < 8; ++k) {
        const double theta = pi_over_16 * static_cast<double>(2 * k + 1);
        const double c = k == 0 ? 0.9807852804032304 : std::cos(theta);
        const double s = k == 0 ? 0.19509032201612825 : std::sin(theta);
        const complex analog = warped * complex(neg_sinh_mu * s, cosh_mu * c);
        poles[k] = (4.0 + analog) / (4.0 - analog);
    }

    complex num(1.0, 0.0), den(1.0, 0.0);
    for (const complex& z : poles) num *= 1.0 - z;
    for (std::size_t k = 0; k < 8; ++k) den *= complex(2.0, 0.0);
    const complex ratio = num / den;
    const double gain = std::sqrt(std::fma(ratio.real(), ratio.real(), ratio.imag() * ratio.imag())) *
                        0.9942600739529567;

    // Pair poles by ascending |imaginary part|: conjugates end up together.
    std::array<std::size_t, 8> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        return std::fabs(poles[i].imag()) < std::fabs(poles[j].imag());
    });
    sos_filter sos;
    for (std::size_t s = 0; s < sections; ++s) {
        const complex& p = poles[order[2 * s]];
        const complex& r = poles[order[2 * s + 1]];
        const double g = s == 0 ? gain : 1.0;
        sos[s] = {g * 1.0, g * 2.0, g * 1.0, 1.0, -(p + r).real(), (p * r).real()};
    }
    return sos;
}

std::int8_t decimated_to_int8(double v) { return saturate_to_int8(v); }

std::vector<double> decimate(const std::vector<double>& x, std::uint64_t q) {
    if (q < 2) return x;
    const std::size_t m = x.size();
    require_long_enough(m);
    const sos_filter sos = cheby1_sos(q);
    const sos_state zi = steady_state(sos);
    // One signal in lane 0; the other lanes filter zeros.
    const std::vector<double> zeros(m);
    const double* src[lanes];
    for (std::size_t g = 0; g < lanes; ++g) src[g] = g == 0 ? x.data() : zeros.data();
    std::vector<double> buf((m + 2 * edge) * lanes);
    filtfilt_group(src, m, buf.data(), sos, zi);
    std::vector<double> out(m / q);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = buf[(edge + k * q) * lanes];
    return out;
}

void decimate_rows(const array2d<std::int8_t>& in, std::uint64_t q, array2d<std::int8_t>& out) {
    const std::size_t outlen = out.cols;
    if (q < 2) {
        for (std::size_t r = 0; r < in.rows; ++r) std::copy(in.row(r), in.row(r) + outlen, out.row(r));
        return;
    }
    const std::size_t m = outlen * q;
    if (in.rows == 0) return;
    require_long_enough(m);
    const sos_filter sos = cheby1_sos(q);
    const sos_state zi = steady_state(sos);
    parallel_rows(in.rows, per_sample(m, 4.0), [&](std::size_t begin, std::size_t end) {
        // Lanes beyond the last row filter zeros and write to scratch.
        const std::vector<std::int8_t> zeros(m);
        std::vector<std::int8_t> discard(outlen);
        std::vector<double> buf((m + 2 * edge) * lanes);
        for (std::size_t first = begin; first < end; first += lanes) {
            const std::int8_t* src[lanes];
            std::int8_t* dst[lanes];
            for (std::size_t g = 0; g < lanes; ++g) {
                const bool real_row = first + g < end;
                src[g] = real_row ? in.row(first + g) : zeros.data();
                dst[g] = real_row ? out.row(first + g) : discard.data();
            }
            decimate_group(src, dst, m, q, buf.data(), sos, zi);
        }
    });
}

}  // namespace ondavex

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "core/arrays.hpp"
#include "dsp/butterworth.hpp"
#include "dsp/decimate.hpp"
#include "dsp/smoothing.hpp"

using namespace native_tests;
using namespace ondavex;

// Gain of a section cascade at z = e^{i w}.
static double cascade_gain(const section_cascade& sections, double w) {
    // The gain is the product over sections of (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2),
    // with a0 taken as 1. The angle w is in radians per sample, so 2π times a frequency given in
    // units of fs = 1.
    const std::complex<double> z1 = std::polar(1.0, -w);  // z^-1
    std::complex<double> h(1.0, 0.0);
    for (const biquad& s : sections)
        h *= (s.b0 + z1 * (s.b1 + z1 * s.b2)) / (1.0 + z1 * (s.a1 + z1 * s.a2));
    return std::abs(h);
}

static registrar butter_sections("Butterworth sections: unit gain, -3 dB edges, stable poles, refusals", [] {
    const double pi = 3.141592653589793;
    // Low and narrow bands too, where one transfer function of order 6 fails.
    for (const auto& [low, high] : std::vector<std::pair<double, double>>{{0.1, 0.2}, {1e-4, 2e-4}, {1e-3, 0.45}}) {
        const section_cascade bp = butter_bandpass_design(low, high, 1.0);
        check(bp.size() == 3, "three band-pass sections");
        // The centre is the geometric mean of the two pre-warped edges, tan(π f), mapped back to
        // an angle. At that angle a bilinear-transformed Butterworth band-pass has unit gain.
        const double centre = 2.0 * std::atan(std::sqrt(std::tan(pi * low) * std::tan(pi * high)));
        check(std::fabs(cascade_gain(bp, centre) - 1.0) < 1e-9, "unit gain at the centre frequency");
        // A magnitude of sqrt(0.5) is -3 dB.
        check(std::fabs(cascade_gain(bp, 2.0 * pi * low) - std::sqrt(0.5)) < 1e-6, "-3 dB at the lower edge");
        // The two tests a2 < 1 and |a1| < 1 + a2 also force a2 > -1. Together they are the
        // stability triangle for a second-order denominator.
        for (const biquad& s : bp) check(s.a2 < 1.0 && std::fabs(s.a1) < 1.0 + s.a2, "poles inside the unit circle");
    }
    const section_cascade lp = butter_lowpass_design(1e-5, 1.0);
    check(lp.size() == 2 && std::fabs(cascade_gain(lp, 0.0) - 1.0) < 1e-6, "low-pass: unit gain at DC");
    check(std::fabs(cascade_gain(lp, 2.0 * pi * 1e-5) - std::sqrt(0.5)) < 1e-6, "low-pass: -3 dB at the cutoff");
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    check_throws<std::invalid_argument>([&] { butter_lowpass_design(100.0, inf); },
                                        "butter_lowpass: cutoff and fs must be finite");
    check_throws<std::invalid_argument>([&] { butter_bandpass_design(100.0, nan, 1000.0); },
                                        "butter_bandpass: cutoffs and fs must be finite");
    // fs is finite here, but a cutoff of 100 against fs = 1e308 is too small a ratio to give a
    // stable design.
    check_throws<std::invalid_argument>([] { butter_lowpass_design(100.0, 1e308); },
                                        "butter_lowpass: cutoff too small against fs for a stable filter");
    check_throws<std::invalid_argument>([] { butter_bandpass_design(1e-300, 2e-300, 1.0); },
                                        "butter_bandpass: band too low against fs for a stable filter");
});

static registrar int8_conversion("decimated values saturate and truncate toward zero", [] {
    // Values are truncated toward zero, so 127.9 gives 127 and -3.7 gives -3. Values outside
    // [-128, 127] saturate, NaN gives -128, and -0.9 gives 0.
    check(decimated_to_int8(127.9) == 127 && decimated_to_int8(-3.7) == -3, "truncation");
    check(decimated_to_int8(128.5) == 127 && decimated_to_int8(-128.5) == -128, "saturation");
    check(decimated_to_int8(std::numeric_limits<double>::quiet_NaN()) == -128, "NaN");
    check(decimated_to_int8(-0.9) == 0 && decimated_to_int8(-128.0) == -128, "edges");
});

static registrar cheby1_design("cheby1_sos: unit-a0 sections, DC gain 10^(-0.05/20), guard", [] {
    const sos_filter sos = cheby1_sos(4);
    double gain = 1.0;
    for (const sos_section& s : sos) {
        check(s.a0 == 1.0, "a0 is 1");
        // At z = 1 each section's gain is the sum of its numerator coefficients over the sum of
        // its denominator coefficients. The DC gain is the product of these.
        gain *= (s.b0 + s.b1 + s.b2) / (s.a0 + s.a1 + s.a2);
    }
    check(std::fabs(gain - 0.9942600739529567) < 1e-9, "DC gain");
    // Section 1 starts with b0 = 1 and b1 = 2, so its numerator is not scaled.
    check(sos[1].b0 == 1.0 && sos[1].b1 == 2.0, "only section 0 carries the gain");
    check_throws<std::invalid_argument>([] { cheby1_sos(0); }, "cheby1_sos: invalid order or wn");
});

static registrar decimate_kernel("decimate: identity for q < 2, length check, constant signals", [] {
    const std::vector<double> x{1.0, -2.0, 3.0};
    check(decimate(x, 1) == x, "q = 1 returns the input");
    check_throws<std::invalid_argument>([] { decimate(std::vector<double>(27, 1.0), 2); }, "decimate: input too short");
    // A constant signal passes with the filter's DC gain (squared: forward and backward).
    const std::vector<double> y = decimate(std::vector<double>(100, 50.0), 4);
    // 100 samples decimated by 4 leave 25.
    check(y.size() == 25, "M / q samples");
    // The expected level is 50 * 0.99426^2, about 49.43.
    for (double v : y) check(std::fabs(v - 50.0 * 0.9942600739529567 * 0.9942600739529567) < 1e-9, "DC level");
});

static registrar decimate_rows_checks("decimate_rows: too short only matters with signals", [] {
    array2d<std::int8_t> none(0, 20), none_out(0, 10);
    // There are no rows, so 20 columns pass even though 27 already counts as too short.
    decimate_rows(none, 2, none_out);
    array2d<std::int8_t> in(2, 27), out(2, 13);
    in(0, 0) = 5;
    check_throws<std::invalid_argument>([&] { decimate_rows(in, 2, out); }, "decimate: input too short");
    // The length is refused before any row is written, so out keeps its zeros.
    check(out(0, 0) == 0, "nothing written");
});

static registrar solver("solve_linear pivots and rejects singular systems", [] {
    // Needs a row swap: the first pivot is 0.
    const std::vector<double> t = solve_linear({0.0, 1.0, 2.0, 1.0}, {3.0, 4.0});
    check(t.size() == 2 && std::fabs(t[0] - 0.5) < 1e-15 && std::fabs(t[1] - 3.0) < 1e-15, "solution");
    // The second row is twice the first, so no pivot survives. A 1 × 1 zero matrix is singular as
    // well.
    check_throws<std::runtime_error>([] { solve_linear({1.0, 2.0, 2.0, 4.0}, {1.0, 2.0}); },
                                     "solve_linear: singular system");
    check_throws<std::runtime_error>([] { solve_linear({0.0}, {1.0}); }, "solve_linear: singular system");
});

static registrar savgol_weights("savgol_kernel sums to one and is symmetric about the window's midpoint", [] {
    // Both an odd and an even window length are tested.
    for (std::uint64_t w : {7, 8}) {
        const std::vector<double> k = savgol_kernel(w, 3);
        double sum = 0.0;
        for (double v : k) sum += v;
        check(std::fabs(sum - 1.0) < 1e-12, "unit DC gain");
        for (std::size_t i = 0; i < k.size(); ++i) check(std::fabs(k[i] - k[k.size() - 1 - i]) < 1e-12, "symmetry");
    }
});

static registrar savgol_high_orders("savgol_kernel stays finite and exact on polynomials at high orders", [] {
    // The centred normal equations overflow at (301, 200) and lose every
    // digit from about order 16; the kernel must still reproduce x^k.
    for (const auto& [w, p] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{301, 200}, {101, 90}, {25, 20}}) {
        const std::vector<double> k = savgol_kernel(w, p);
        // c is the centre index from integer division, for example 150 for w = 301. For odd w the
        // points (i - c) / c then span [-1, 1].
        const double c = static_cast<double>(w / 2);
        for (std::uint64_t degree : {std::uint64_t{0}, std::uint64_t{1}, p}) {
            // Applied at the centre of the window, to x_i = ((i - c) / c)^degree.
            double y = 0.0;
            // Kernel entry m is applied to sample w - 1 - m, so the kernel is used in reverse, as
            // a convolution.
            for (std::uint64_t m = 0; m < w; ++m) y += k[m] * std::pow((static_cast<double>(w - 1 - m) - c) / c, degree);
            // At the centre x is 0. So degree 0 must give 1, and every higher degree up to p must
            // give 0.
            const double expected = degree == 0 ? 1.0 : 0.0;
            check(std::isfinite(y) && std::fabs(y - expected) < 1e-9, "polynomial of degree " + std::to_string(degree));
        }
    }
});

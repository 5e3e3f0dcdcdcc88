#include "scan/ascan_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fma.hpp"
#include "core/parallel.hpp"
#include "core/x86_intrinsics.hpp"
#include "dsp/fft_rows.hpp"

namespace ondavex {

namespace {

// Sample magnitude without overflow: -128 gives 128.
inline int magnitude(std::int8_t x) { return x < 0 ? -static_cast<int>(x) : static_cast<int>(x); }

// Signed bytes as unsigned ones in the same order, so that the unsigned
// byte minimum and maximum, which every x86-64 has, order them.
inline std::uint8_t ordered_u8(std::int8_t x) { return static_cast<std::uint8_t>(x) ^ 0x80u; }

// Smallest and largest of x[0 .. n): one vectorised pass.
inline void row_extremes_of(const std::int8_t* x, std::size_t n, std::int8_t& min, std::int8_t& max) {
    std::uint8_t lo = 0xff, hi = 0;
    for (std::size_t j = 0; j < n; ++j) {
        lo = std::min(lo, ordered_u8(x[j]));
        hi = std::max(hi, ordered_u8(x[j]));
    }
    min = static_cast<std::int8_t>(lo ^ 0x80u);
    max = static_cast<std::int8_t>(hi ^ 0x80u);
}

// The searches below run over a row that the pass before has just brought
// into the cache, sixteen samples per step, and stop at the first hit.

// First place of `value` in x[0 .. n), or n.
inline std::size_t find_value(const std::int8_t* x, std::size_t n, std::int8_t value) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
    for (; j + 16 <= n; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
        if (hits != 0) return j + static_cast<std::size_t>(__builtin_ctz(hits));
    }
#endif
    for (; j < n; ++j)
        if (x[j] == value) return j;
    return n;
}

// First place of |x| >= level in x[0 .. n), or n; level in 1 .. 128.
inline std::size_t find_magnitude(const std::int8_t* x, std::size_t n, int level) {
    std::size_t j = 0;
#if defined(__SSE2__)
    // |x| >= level: x > level - 1 or x < 1 - level, both in int8 range.
    const __m128i above = _mm_set1_epi8(static_cast<char>(level - 1));
    const __m128i below = _mm_set1_epi8(static_cast<char>(1 - level));
    for (; j + 16 <= n; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
        const __m128i loud = _mm_or_si128(_mm_cmpgt_epi8(v, above), _mm_cmplt_epi8(v, below));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(loud));
        if (hits != 0) return j + static_cast<std::size_t>(__builtin_ctz(hits));
    }
#endif
    for (; j < n; ++j)
        if (magnitude(x[j]) >= level) return j;
    return n;
}

// Parabola through (p-1, a), (p, b), (p+1, c) with b the largest: offset of
// its vertex from p, in (-0.5, 0.5).
inline double vertex_offset(double a, double b, double c) {
    const double curvature = a - 2.0 * b + c;
    if (!(curvature < 0.0)) return 0.0;
    return 0.5 * (a - c) / curvature;
}

// Cosine and sine of 2 pi f j for j < n, in double and then rounded.
void phasor_table(double frequency, std::size_t n, std::vector<float>& re, std::vector<float>& im) {
    re.resize(n);
    im.resize(n);
    constexpr double two_pi = 6.283185307179586;
    for (std::size_t j = 0; j < n; ++j) {
        // The phase reduced to one turn first keeps long windows accurate.
        const double turns = frequency * static_cast<double>(j);
        const double phase = two_pi * (turns - std::floor(turns));
        re[j] = static_cast<float>(std::cos(phase));
        im[j] = static_cast<float>(-std::sin(phase));
    }
}

// sum x[j] * (re[j] + i im[j]) in sixteen interleaved partial sums, which
// the compiler keeps in vector registers; with fused multiply-adds where
// the CPU has them.
ONDAVEX_FMA_KERNEL
std::complex<float> correlate(const float* x, const float* re, const float* im, std::size_t n) {
    constexpr std::size_t lanes = 16;
    float sr[lanes] = {}, si[lanes] = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t l = 0; l < lanes; ++l) {
            sr[l] = std::fma(x[j + l], re[j + l], sr[l]);
            si[l] = std::fma(x[j + l], im[j + l], si[l]);
        }
    float total_re = 0.0f, total_im = 0.0f;
    for (; j < n; ++j) {
        total_re = std::fma(x[j], re[j], total_re);
        total_im = std::fma(x[j], im[j], total_im);
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        total_re += sr[l];
        total_im += si[l];
    }
    return {total_re, total_im};
}

inline void widen(const std::int8_t* x, std::size_t n, float* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(x[j]);
}

}  // namespace

void check_window(const int8_rows& signals, sample_window window, const char* what) {
    if (window.begin >= window.end || window.end > signals.cols)
        throw std::invalid_argument(std::string(what) + ": window [" + std::to_string(window.begin) + ":" +
                                    std::to_string(window.end) + "] is empty or outside signals of length " +
                                    std::to_string(signals.cols));
}

envelope_peaks envelope_peak(const int8_rows& signals, sample_window window) {
    check_window(signals, window, "envelope_peak");
    const std::size_t rows = signals.rows, n = window.size();
    envelope_peaks out{buffer<float>::uninitialized(rows), buffer<float>::uninitialized(rows)};
    if (rows == 0) return out;
    std::vector<std::uint32_t> at(rows);
    std::vector<float> around(3 * rows);
    envelope_peak_job job;
    job.signals = signals.data + window.begin;
    job.stride = signals.cols;
    job.n = n;
    job.at = at.data();
    job.around = around.data();
    const fft_rows& transforms = fft_rows_for_cpu();
    // Two float transforms of a row side by side with as many others as a
    // vector holds: about 4 ns a sample on one core, as measured.
    parallel_rows(rows, per_sample(n, 4.0), [&](std::size_t begin, std::size_t end) {
        transforms.envelope_peaks(job, begin, end);
        for (std::size_t r = begin; r < end; ++r) {
            const float* y = &around[3 * r];
            const std::size_t p = at[r];
            double offset = 0.0;
            if (p > 0 && p + 1 < n) offset = vertex_offset(y[0], y[1], y[2]);
            out.peak[r] = y[1];
            out.position[r] = static_cast<float>(static_cast<double>(p) + offset);
        }
    });
    return out;
}

row_extremes extremes(const int8_rows& signals, sample_window window) {
    check_window(signals, window, "extremes");
    row_extremes out{buffer<std::int8_t>::uninitialized(signals.rows),
                     buffer<std::int8_t>::uninitialized(signals.rows)};
    parallel_rows(signals.rows, per_sample(window.size(), 0.2), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            row_extremes_of(signals.row(r) + window.begin, window.size(), out.min[r], out.max[r]);
    });
    return out;
}

buffer<std::int8_t> polarity(const int8_rows& signals, sample_window window, double level) {
    check_window(signals, window, "polarity");
    auto out = buffer<std::int8_t>::uninitialized(signals.rows);
    parallel_rows(signals.rows, per_sample(window.size(), 0.2), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int8_t* x = signals.row(r) + window.begin;
            std::int8_t min, max;
            row_extremes_of(x, window.size(), min, max);
            // The strongest sample is the maximum or the minimum, whichever
            // is larger in magnitude, or comes first when they tie.
            const int high = max, low = -static_cast<int>(min);
            const bool positive =
                high > low || (high == low && find_value(x, window.size(), max) < find_value(x, window.size(), min));
            const int largest = std::max(high, low);
            const bool weak = static_cast<double>(largest) < level || largest == 0;
            out[r] = weak ? 0 : (positive ? 1 : -1);
        }
    });
    return out;
}

buffer<float> first_crossing(const int8_rows& signals, sample_window window, double level) {
    check_window(signals, window, "first_crossing");
    const std::size_t n = window.size();
    auto out = buffer<float>::uninitialized(signals.rows);
    // |x| >= level for a whole number |x| <= 128 is |x| >= ceil(level).
    const bool never = !(level <= 128.0);
    const int whole = never ? 129 : level <= 0.0 ? 0 : static_cast<int>(std::ceil(level));
    parallel_rows(signals.rows, per_sample(n, 0.1), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int8_t* x = signals.row(r) + window.begin;
            const std::size_t j = never ? n : whole == 0 ? 0 : find_magnitude(x, n, whole);
            float position = std::numeric_limits<float>::quiet_NaN();
            if (j < n) {
                double at = static_cast<double>(j);
                // Back to where |x| met the level on the line from the sample before.
                if (j > 0) {
                    const double m = magnitude(x[j]), before = magnitude(x[j - 1]);
                    at -= (m - level) / (m - before);
                }
                position = static_cast<float>(at);
            }
            out[r] = position;
        }
    });
    return out;
}

buffer<std::complex<float>> spectral_component(const int8_rows& signals, sample_window window, double frequency) {
    check_window(signals, window, "spectral_component");
    const std::size_t n = window.size();
    std::vector<float> re, im;
    phasor_table(frequency, n, re, im);
    auto out = buffer<std::complex<float>>::uninitialized(signals.rows);
    parallel_rows(signals.rows, per_sample(n, 0.6), [&](std::size_t begin, std::size_t end) {
        std::vector<float> x(n);
        for (std::size_t r = begin; r < end; ++r) {
            widen(signals.row(r) + window.begin, n, x.data());
            out[r] = correlate(x.data(), re.data(), im.data(), n);
        }
    });
    return out;
}

buffer<float> band_magnitude(const int8_rows& signals, sample_window window, std::size_t first_bin,
                             std::size_t last_bin) {
    check_window(signals, window, "band_magnitude");
    const std::size_t n = window.size(), nfreq = n / 2 + 1;
    if (first_bin > last_bin || last_bin >= nfreq)
        throw std::invalid_argument("band_magnitude: bins [" + std::to_string(first_bin) + ", " +
                                    std::to_string(last_bin) + "] outside the " + std::to_string(nfreq) +
                                    " bins of a window of " + std::to_string(n) + " samples");
    auto out = buffer<float>::uninitialized(signals.rows);
    if (signals.rows == 0) return out;
    band_job job;
    job.signals = signals.data + window.begin;
    job.stride = signals.cols;
    job.n = n;
    job.first_bin = first_bin;
    job.last_bin = last_bin;
    job.out = out.data();
    const fft_rows& transforms = fft_rows_for_cpu();
    // One float transform: about 2 ns a sample.
    parallel_rows(signals.rows, per_sample(n, 2.0),
                  [&](std::size_t begin, std::size_t end) { transforms.band_magnitudes(job, begin, end); });
    return out;
}

}  // namespace ondavex

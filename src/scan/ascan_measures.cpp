#include "scan/ascan_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "dsp/fft_rows.hpp"

namespace ondavex {

namespace {

// Sample magnitude without overflow: -128 gives 128.
inline int magnitude(std::int8_t x) { return x < 0 ? -static_cast<int>(x) : static_cast<int>(x); }

// The same in 8 bits, in a form the compiler vectorises: (x ^ s) - s with s
// the sign mask.
inline std::uint8_t magnitude_u8(std::int8_t x) {
    const std::uint8_t sign = static_cast<std::uint8_t>(x >> 7);
    return static_cast<std::uint8_t>((static_cast<std::uint8_t>(x) ^ sign) - sign);
}

// Signed bytes as unsigned ones in the same order, so that the unsigned
// byte minimum and maximum, which every x86-64 has, order them.
inline std::uint8_t ordered_u8(std::int8_t x) { return static_cast<std::uint8_t>(x) ^ 0x80u; }

// Samples per block of the one pass over a row: four 16-byte vectors, so
// that a block's extremes take a few vector instructions and the places of
// the extremes are looked for in one block only.
constexpr std::size_t block_samples = 64;

// What one pass over a row finds.
struct row_summary {
    std::int8_t min = 0;
    std::int8_t max = 0;
    std::size_t min_block = 0;  // the first block that holds the minimum
    std::size_t max_block = 0;  // and the maximum
    std::size_t crossing = 0;   // first place of |x| >= threshold; n if none
};

// Extremes of x[0 .. count) in ordered bytes, and whether any |x| reaches
// `threshold` (looked at only if Crossing).
template <bool Crossing>
inline void block_extremes(const std::int8_t* x, std::size_t count, std::uint8_t threshold, std::uint8_t& lo,
                           std::uint8_t& hi, bool& crosses) {
    std::uint8_t l = 0xff, h = 0, top = 0;
    for (std::size_t j = 0; j < count; ++j) {
        l = std::min(l, ordered_u8(x[j]));
        h = std::max(h, ordered_u8(x[j]));
        if (Crossing) top = std::max(top, magnitude_u8(x[j]));
    }
    lo = l;
    hi = h;
    crosses = Crossing && top >= threshold;
}

// Minimum, maximum, the blocks where they first appear and (if Crossing) the
// first place of |x| >= threshold of x[0 .. n), in one pass: blocks are
// reduced with vectors, and only the block where the level is first reached
// is looked into sample by sample.
template <bool Crossing>
row_summary summarise(const std::int8_t* x, std::size_t n, std::uint8_t threshold) {
    std::uint8_t lo = 0xff, hi = 0;
    std::size_t lo_block = 0, hi_block = 0, crossing = n;
    bool searching = Crossing;
    for (std::size_t b = 0; b < n; b += block_samples) {
        const std::size_t count = std::min(block_samples, n - b);
        std::uint8_t block_lo, block_hi;
        bool crosses;
        if (count == block_samples)
            block_extremes<Crossing>(x + b, block_samples, threshold, block_lo, block_hi, crosses);
        else
            block_extremes<Crossing>(x + b, count, threshold, block_lo, block_hi, crosses);
        if (block_lo < lo) {
            lo = block_lo;
            lo_block = b;
        }
        if (block_hi > hi) {
            hi = block_hi;
            hi_block = b;
        }
        if (searching && crosses) {
            crossing = b;
            while (magnitude_u8(x[crossing]) < threshold) ++crossing;
            searching = false;
        }
    }
    row_summary s;
    s.min = static_cast<std::int8_t>(lo ^ 0x80u);
    s.max = static_cast<std::int8_t>(hi ^ 0x80u);
    s.min_block = lo_block;
    s.max_block = hi_block;
    s.crossing = crossing;
    return s;
}

// The first place, from `from` on, of a value known to be there.
inline std::size_t first_place(const std::int8_t* x, std::size_t from, std::int8_t value) {
    while (x[from] != value) ++from;
    return from;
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

// sum x[j] * (re[j] + i im[j]) in eight interleaved partial sums, which the
// compiler keeps in vector registers.
inline std::complex<float> correlate(const float* x, const float* re, const float* im, std::size_t n) {
    constexpr std::size_t lanes = 8;
    float sr[lanes] = {}, si[lanes] = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t l = 0; l < lanes; ++l) {
            sr[l] += x[j + l] * re[j + l];
            si[l] += x[j + l] * im[j + l];
        }
    float total_re = 0.0f, total_im = 0.0f;
    for (; j < n; ++j) {
        total_re += x[j] * re[j];
        total_im += x[j] * im[j];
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
    // vector holds.
    parallel_rows(rows, per_sample(n, 1.5), [&](std::size_t begin, std::size_t end) {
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
        for (std::size_t r = begin; r < end; ++r) {
            const row_summary s = summarise<false>(signals.row(r) + window.begin, window.size(), 0);
            out.min[r] = s.min;
            out.max[r] = s.max;
        }
    });
    return out;
}

buffer<std::int8_t> polarity(const int8_rows& signals, sample_window window, double level) {
    check_window(signals, window, "polarity");
    auto out = buffer<std::int8_t>::uninitialized(signals.rows);
    parallel_rows(signals.rows, per_sample(window.size(), 0.2), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int8_t* x = signals.row(r) + window.begin;
            const row_summary s = summarise<false>(x, window.size(), 0);
            // The strongest sample is the maximum or the minimum, whichever
            // is larger in magnitude, or comes first when they tie.
            const int high = s.max, low = -static_cast<int>(s.min);
            const bool positive = high > low || (high == low && first_place(x, s.max_block, s.max) <
                                                                     first_place(x, s.min_block, s.min));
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
    const std::uint8_t threshold = never ? 0 : static_cast<std::uint8_t>(std::max(0.0, std::ceil(level)));
    parallel_rows(signals.rows, per_sample(n, 0.2), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int8_t* x = signals.row(r) + window.begin;
            const std::size_t j = never ? n : summarise<true>(x, n, threshold).crossing;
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
    band_job job;
    job.signals = signals.data + window.begin;
    job.stride = signals.cols;
    job.n = n;
    job.first_bin = first_bin;
    job.last_bin = last_bin;
    auto out = buffer<float>::uninitialized(signals.rows);
    job.out = out.data();
    const fft_rows& transforms = fft_rows_for_cpu();
    parallel_rows(signals.rows, per_sample(n, 1.0),
                  [&](std::size_t begin, std::size_t end) { transforms.band_magnitudes(job, begin, end); });
    return out;
}

}  // namespace ondavex

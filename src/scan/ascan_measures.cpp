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

// Rows per envelope call: enough to fill every lane group of the transform
// and to spread the plan's cost, few enough that a thread's two float
// blocks stay near its cache.
constexpr std::size_t envelope_chunk_rows = 64;
constexpr std::size_t band_chunk_rows = 64;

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
    envelope_peaks out{buffer<float>::uninitialized(signals.rows), buffer<float>::uninitialized(signals.rows)};
    const std::size_t n = window.size();
    const fft_rows& transforms = fft_rows_for_envelope(signals.rows);
    parallel_rows(signals.rows, per_sample(n, 7.0), [&](std::size_t begin, std::size_t end) {
        std::vector<float> in(envelope_chunk_rows * n), env(envelope_chunk_rows * n);
        for (std::size_t first = begin; first < end; first += envelope_chunk_rows) {
            const std::size_t count = std::min(envelope_chunk_rows, end - first);
            for (std::size_t r = 0; r < count; ++r) widen(signals.row(first + r) + window.begin, n, &in[r * n]);
            transforms.envelope(in.data(), n, 0, count, env.data());
            for (std::size_t r = 0; r < count; ++r) {
                const float* y = &env[r * n];
                const std::size_t p = static_cast<std::size_t>(std::max_element(y, y + n) - y);
                double offset = 0.0;
                if (p > 0 && p + 1 < n) offset = vertex_offset(y[p - 1], y[p], y[p + 1]);
                out.peak[first + r] = y[p];
                out.position[first + r] = static_cast<float>(static_cast<double>(p) + offset);
            }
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
            const std::int8_t* x = signals.row(r) + window.begin;
            std::uint8_t lo = 0xff, hi = 0;
            for (std::size_t j = 0; j < window.size(); ++j) {
                lo = std::min(lo, ordered_u8(x[j]));
                hi = std::max(hi, ordered_u8(x[j]));
            }
            out.min[r] = static_cast<std::int8_t>(lo ^ 0x80u);
            out.max[r] = static_cast<std::int8_t>(hi ^ 0x80u);
        }
    });
    return out;
}

buffer<std::int8_t> polarity(const int8_rows& signals, sample_window window, double level) {
    check_window(signals, window, "polarity");
    auto out = buffer<std::int8_t>::uninitialized(signals.rows);
    parallel_rows(signals.rows, per_sample(window.size(), 0.3), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int8_t* x = signals.row(r) + window.begin;
            // The largest magnitude in one vectorised pass, then its first place.
            std::uint8_t top = 0;
            for (std::size_t j = 0; j < window.size(); ++j) top = std::max(top, magnitude_u8(x[j]));
            const int largest = top;
            std::size_t strongest = 0;
            while (magnitude(x[strongest]) != largest) ++strongest;
            const bool weak = static_cast<double>(largest) < level || largest == 0;
            out[r] = weak ? 0 : (x[strongest] > 0 ? 1 : -1);
        }
    });
    return out;
}

buffer<float> first_crossing(const int8_rows& signals, sample_window window, double level) {
    check_window(signals, window, "first_crossing");
    auto out = buffer<float>::uninitialized(signals.rows);
    parallel_rows(signals.rows, per_sample(window.size(), 0.3), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int8_t* x = signals.row(r) + window.begin;
            float position = std::numeric_limits<float>::quiet_NaN();
            for (std::size_t j = 0; j < window.size(); ++j) {
                const double m = magnitude(x[j]);
                if (m < level) continue;
                double at = static_cast<double>(j);
                if (j > 0) {
                    const double before = magnitude(x[j - 1]);
                    at -= (m - level) / (m - before);
                }
                position = static_cast<float>(at);
                break;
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
    // One unwindowed segment per row through the batched segment transform.
    framing f;
    f.signals = signals.rows;
    f.length = signals.cols;
    f.n = n;
    f.step = n;
    f.nfreq = nfreq;
    f.nframes = 1;
    const std::vector<float> flat(n, 1.0f);
    const fft_rows& transforms = fft_rows_for_cpu();
    auto out = buffer<float>::uninitialized(signals.rows);
    const double inv_bins = 1.0 / static_cast<double>(last_bin - first_bin + 1);
    parallel_rows(signals.rows, per_sample(n, 2.0), [&](std::size_t begin, std::size_t end) {
        std::vector<std::complex<float>> spectra(band_chunk_rows * nfreq);
        for (std::size_t first = begin; first < end; first += band_chunk_rows) {
            const std::size_t count = std::min(band_chunk_rows, end - first);
            segment_job job{signals.row(first) + window.begin, f, flat.data(), segment_output::stft, 1.0f};
            job.zxx = spectra.data();
            job.batch_signals = band_chunk_rows;
            transforms.segments(job, 0, count);
            for (std::size_t r = 0; r < count; ++r) {
                double sum = 0.0;
                for (std::size_t k = first_bin; k <= last_bin; ++k) sum += std::abs(spectra[r * nfreq + k]);
                out[first + r] = static_cast<float>(sum * inv_bins);
            }
        }
    });
    return out;
}

}  // namespace ondavex

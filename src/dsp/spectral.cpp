#include "dsp/spectral.hpp"

#include <pocketfft_hdronly.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fma.hpp"
#include "core/parallel.hpp"
#include "dsp/pocketfft_lanes.hpp"

namespace ondavex {

namespace {

using cfloat = std::complex<float>;

// Signals per FFT batch: bounds each thread's segment and spectrum buffers.
constexpr std::size_t max_batch = 256;
// A batch's segments and spectra are kept within about this many bytes, so
// that windowing, transform and scaling of a batch run in cache.
constexpr std::size_t batch_bytes = std::size_t{1} << 18;

constexpr double two_pi = 6.283185307179586;

// Segment geometry of one call: frame j covers samples [j*step, j*step + n).
struct framing {
    std::size_t signals = 0;  // S
    std::size_t length = 0;   // L
    std::size_t n = 0;        // samples per segment
    std::size_t step = 0;
    std::size_t nfreq = 0;    // F = n/2 + 1
    std::size_t nframes = 0;  // T
    double dt = 0.0;          // sample spacing, s
};

framing check_framing(const char* name, const array2d<std::int8_t>& signals, double samplerate,
                      std::uint64_t nperseg, std::uint64_t noverlap) {
    const std::string prefix = std::string(name) + ": ";
    if (noverlap >= nperseg) throw std::invalid_argument(prefix + "invalid nperseg/noverlap");
    if (nperseg > signals.cols)
        throw std::invalid_argument(prefix + "nperseg cannot be greater than the length of the signals.");
    // A one-sample Hann window is the single value 0: every window sum would
    // be zero and every result NaN.
    if (nperseg < 2) throw std::invalid_argument(prefix + "nperseg must be at least 2.");
    // The axes and the density divide by the sampling rate.
    if (!(samplerate > 0.0) || !std::isfinite(samplerate))
        throw std::invalid_argument(prefix + "samplerate must be positive and finite.");

    framing f;
    f.signals = static_cast<std::size_t>(signals.rows);
    f.length = static_cast<std::size_t>(signals.cols);
    f.n = static_cast<std::size_t>(nperseg);
    f.step = static_cast<std::size_t>(nperseg - noverlap);
    f.nfreq = f.n / 2 + 1;
    f.nframes = (f.length - f.n) / f.step + 1;
    f.dt = 1e-6 / samplerate;
    return f;
}

// Periodic Hann window, computed in double and rounded once.
std::vector<float> hann_window(std::size_t n) {
    std::vector<float> w(n, 0.0f);
    const double angle = two_pi / static_cast<double>(n);
    for (std::size_t i = 1; i < n; ++i)
        w[i] = static_cast<float>(0.5 * (1.0 - std::cos(angle * static_cast<double>(i))));
    return w;
}

buffer<float> frequency_axis(const framing& f) {
    buffer<float> freqs(f.nfreq);
    const double df = 1.0 / (static_cast<double>(f.n) * f.dt);
    for (std::size_t k = 0; k < f.nfreq; ++k) freqs[k] = static_cast<float>(static_cast<double>(k) * df);
    return freqs;
}

// Frame centres; odd segment lengths centre on a half sample.
buffer<float> time_axis(const framing& f) {
    buffer<float> time(f.nframes);
    const double half = static_cast<double>(f.n) / 2.0;
    for (std::size_t j = 0; j < f.nframes; ++j)
        time[j] = static_cast<float>((static_cast<double>(j * f.step) + half) * f.dt);
    return time;
}

// Bins [1, end) of a one-sided spectrum carry the power of the negative
// frequencies too; the Nyquist bin of an even length has no mirror.
std::size_t doubled_end(const framing& f) { return f.n % 2 == 0 ? f.nfreq - 1 : f.nfreq; }

float window_sum(const std::vector<float>& w) {
    float sum = 0.0f;
    for (float v : w) sum += v;
    return sum;
}

// 1 / (sum(w^2) * fs), the scaling of a power spectral density.
double density_factor(const std::vector<float>& w, double samplerate) {
    float power = 0.0f;
    for (float v : w) power = std::fma(v, v, power);
    const double fs = samplerate * 1e6;
    return 1.0 / (static_cast<double>(power) * fs);
}

// A batch's segments in pocketfft's SIMD layout, transformed in place:
// groups of `lanes` consecutive segments (segment q = signal * T + frame),
// value m of the group's segments side by side. Before the transform value
// m is sample m; after it, the packed half-complex spectrum r0, r1, i1, r2,
// i2, ..., with r(n/2) last for even n. Windowing writes and scaling reads
// this layout directly, so nothing is copied in or out around the FFT.
using lane_group = pocketfft_lane_group<float>;
constexpr std::size_t lanes = pocketfft_lanes<float>;

struct packed_batch {
    float* data = nullptr;
    std::size_t n = 0;  // samples per segment

    // Value m of segment q sits at segment(q)[m * lanes].
    float* segment(std::size_t q) const { return data + (q / lanes * n) * lanes + q % lanes; }
};

// Bin k of a packed spectrum; DC and (even n) Nyquist have no imaginary part.
inline void packed_bin(const float* s, std::size_t k, std::size_t n, float& re, float& im) {
    re = k == 0 ? s[0] : s[(2 * k - 1) * lanes];
    im = k >= 1 && 2 * k < n ? s[2 * k * lanes] : 0.0f;
}

// Segments of the `count` signals starting at x, windowed: value k of
// segment (i, j) is x[i][j*step + k] * w[k].
void segment_signals(const std::int8_t* x, const framing& f, const float* w, std::size_t count,
                     const packed_batch& batch) {
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < f.nframes; ++j) {
            const std::int8_t* frame = x + i * f.length + j * f.step;
            float* o = batch.segment(i * f.nframes + j);
            for (std::size_t k = 0; k < f.n; ++k) o[k * lanes] = static_cast<float>(frame[k]) * w[k];
        }
}

// The forward real FFT (factor 1) of every group of a batch, in place.
void transform_batch(const pocketfft::detail::pocketfft_r<float>& plan, std::size_t groups, const packed_batch& batch) {
    lane_group* data = reinterpret_cast<lane_group*>(batch.data);
    for (std::size_t g = 0; g < groups; ++g) plan.exec(data + g * batch.n, 1.0f, true);
}

// zxx[i][k][j] = spec(i, j)[k] * c.
void scale_stft(const packed_batch& batch, const framing& f, float c, std::size_t count, cfloat* zxx) {
    const std::size_t T = f.nframes, F = f.nfreq;
    for (std::size_t i = 0; i < count; ++i) {
        cfloat* z = zxx + i * F * T;
        for (std::size_t j = 0; j < T; ++j) {
            const float* s = batch.segment(i * T + j);
            for (std::size_t k = 0; k < F; ++k) {
                float re, im;
                packed_bin(s, k, f.n, re, im);
                z[k * T + j] = cfloat(re * c, im * c);
            }
        }
    }
}

// sxx[i][k][j] = g(k) * |spec(i, j)[k]|^2 * density.
ONDAVEX_FMA_KERNEL
void scale_spectrogram(const packed_batch& batch, const framing& f, float density, std::size_t count, float* sxx) {
    const std::size_t T = f.nframes, F = f.nfreq, doubled = doubled_end(f);
    for (std::size_t i = 0; i < count; ++i) {
        float* out = sxx + i * F * T;
        for (std::size_t j = 0; j < T; ++j) {
            const float* s = batch.segment(i * T + j);
            for (std::size_t k = 0; k < F; ++k) {
                float re, im;
                packed_bin(s, k, f.n, re, im);
                const float p = std::fma(re, re, im * im) * density;
                out[k * T + j] = (k >= 1 && k < doubled) ? p + p : p;
            }
        }
    }
}

// psd[i][k] = g(k) * e * sum_j |spec(i, j)[k]|^2, accumulated frame by frame
// in acc (F floats, allocated by the caller).
ONDAVEX_FMA_KERNEL
void scale_welch(const packed_batch& batch, const framing& f, float e, std::size_t count, float* acc, float* psd) {
    const std::size_t T = f.nframes, F = f.nfreq, doubled = doubled_end(f);
    for (std::size_t i = 0; i < count; ++i) {
        std::fill(acc, acc + F, 0.0f);
        for (std::size_t j = 0; j < T; ++j) {
            const float* s = batch.segment(i * T + j);
            for (std::size_t k = 0; k < F; ++k) {
                float re, im;
                packed_bin(s, k, f.n, re, im);
                acc[k] = std::fma(im, im, std::fma(re, re, acc[k]));
            }
        }
        float* out = psd + i * F;
        for (std::size_t k = 0; k < F; ++k) {
            const float v = e * acc[k];
            out[k] = (k >= 1 && k < doubled) ? v + v : v;
        }
    }
}

// Runs the windowed-segment FFT over all signals. Each thread takes its
// contiguous block of signals and walks it in batches small enough to stay
// in cache (at most 256 signals), with its own batch buffer, one plan for
// the call; scale(batch, s0, count) turns the transformed batch into the
// results of signals s0 .. s0 + count.
// Every segment is transformed on its own, so the results do not depend on
// how signals are grouped into batches, lane groups or threads.
template <class Scale>
void for_each_batch(const array2d<std::int8_t>& signals, const framing& f, const std::vector<float>& w,
                    Scale&& scale) {
    // Sizes of the largest batch buffer, checked before any work.
    const std::size_t signal_bytes = array3d<float>::checked_size(1, f.nframes, f.n) * sizeof(float);
    const std::size_t batch_signals = std::clamp<std::size_t>(batch_bytes / signal_bytes, 1, max_batch);
    const std::size_t widest = std::min(batch_signals, f.signals);
    const std::size_t widest_groups = array3d<float>::checked_size(widest, f.nframes, 1) / lanes + 1;
    array3d<float>::checked_size(widest_groups, lanes, f.n);
    if (f.signals == 0) return;
    const pocketfft::detail::pocketfft_r<float> plan(f.n);

    // Windowing, FFT and scaling: a couple of units per segment sample.
    parallel_rows(f.signals, per_sample(f.nframes * f.n, 2.0), [&](std::size_t first, std::size_t last) {
        std::vector<lane_group> buffer;
        for (std::size_t s0 = first; s0 < last; s0 += batch_signals) {
            const std::size_t batch = std::min(batch_signals, last - s0);
            const std::size_t groups = (batch * f.nframes + lanes - 1) / lanes;
            // Lanes past the last segment hold zeros or an earlier batch's
            // finite values; lanes are independent, and these are never read.
            buffer.resize(groups * f.n);
            const packed_batch packed{reinterpret_cast<float*>(buffer.data()), f.n};
            segment_signals(signals.row(s0), f, w.data(), batch, packed);
            transform_batch(plan, groups, packed);
            scale(packed, s0, batch);
        }
    });
}

}  // namespace

stft_result stft(const array2d<std::int8_t>& signals, double samplerate, double tzero_ns, std::uint64_t nperseg,
                 std::uint64_t noverlap) {
    const framing f = check_framing("stft", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    stft_result r{frequency_axis(f), time_axis(f), array3d<cfloat>::uninitialized(f.signals, f.nfreq, f.nframes)};
    const float start = static_cast<float>(tzero_ns * 1e-9);
    for (float& t : r.time) t += start;

    const float c = 1.0f / window_sum(w);
    cfloat* zxx = r.zxx.data();
    for_each_batch(signals, f, w, [&](const packed_batch& batch, std::size_t s0, std::size_t count) {
        scale_stft(batch, f, c, count, zxx + s0 * f.nfreq * f.nframes);
    });
    return r;
}

psd_result welch_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                     std::uint64_t noverlap) {
    const framing f = check_framing("welch_psd", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    psd_result r{frequency_axis(f), array2d<float>::uninitialized(f.signals, f.nfreq)};

    const float e = static_cast<float>(density_factor(w, samplerate)) / static_cast<float>(f.nframes);
    float* psd = r.psd.data();
    for_each_batch(signals, f, w, [&](const packed_batch& batch, std::size_t s0, std::size_t count) {
        std::vector<float> acc(f.nfreq);
        scale_welch(batch, f, e, count, acc.data(), psd + s0 * f.nfreq);
    });
    return r;
}

spectrogram_result spectrogram_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                                   std::uint64_t noverlap) {
    const framing f = check_framing("spectrogram_psd", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    spectrogram_result r{frequency_axis(f), time_axis(f), array3d<float>::uninitialized(f.signals, f.nfreq, f.nframes)};

    const float density = static_cast<float>(density_factor(w, samplerate));
    float* sxx = r.sxx.data();
    for_each_batch(signals, f, w, [&](const packed_batch& batch, std::size_t s0, std::size_t count) {
        scale_spectrogram(batch, f, density, count, sxx + s0 * f.nfreq * f.nframes);
    });
    return r;
}

}  // namespace ondavex

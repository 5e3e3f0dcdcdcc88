#include "dsp/spectral.hpp"

#include <pocketfft_hdronly.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

using cfloat = std::complex<float>;

// Signals per FFT batch: bounds each thread's segment and spectrum buffers.
constexpr std::size_t max_batch = 256;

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

// seg[i][j][k] = x[i][j*step + k] * w[k] for the `count` signals of a batch.
void segment_signals(const std::int8_t* x, const framing& f, const float* w, std::size_t count, float* seg) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::int8_t* row = x + i * f.length;
        float* out = seg + i * f.nframes * f.n;
        for (std::size_t j = 0; j < f.nframes; ++j) {
            const std::int8_t* frame = row + j * f.step;
            float* o = out + j * f.n;
            for (std::size_t k = 0; k < f.n; ++k) o[k] = static_cast<float>(frame[k]) * w[k];
        }
    }
}

// zxx[i][k][j] = spec[i][j][k] * c.
void scale_stft(const cfloat* spec, const framing& f, float c, std::size_t count, cfloat* zxx) {
    const std::size_t T = f.nframes, F = f.nfreq;
    for (std::size_t i = 0; i < count; ++i) {
        const cfloat* s = spec + i * T * F;
        cfloat* z = zxx + i * F * T;
        for (std::size_t j = 0; j < T; ++j)
            for (std::size_t k = 0; k < F; ++k) {
                const cfloat v = s[j * F + k];
                z[k * T + j] = cfloat(v.real() * c, v.imag() * c);
            }
    }
}

// sxx[i][k][j] = g(k) * |spec[i][j][k]|^2 * density.
ONDAVEX_FMA_KERNEL
void scale_spectrogram(const cfloat* spec, const framing& f, float density, std::size_t count, float* sxx) {
    const std::size_t T = f.nframes, F = f.nfreq, doubled = doubled_end(f);
    for (std::size_t i = 0; i < count; ++i) {
        const cfloat* s = spec + i * T * F;
        float* out = sxx + i * F * T;
        for (std::size_t j = 0; j < T; ++j)
            for (std::size_t k = 0; k < F; ++k) {
                const float re = s[j * F + k].real(), im = s[j * F + k].imag();
                const float p = std::fma(re, re, im * im) * density;
                out[k * T + j] = (k >= 1 && k < doubled) ? p + p : p;
            }
    }
}

// psd[i][k] = g(k) * e * sum_j |spec[i][j][k]|^2, accumulated frame by frame
// in acc (F floats, allocated by the caller).
ONDAVEX_FMA_KERNEL
void scale_welch(const cfloat* spec, const framing& f, float e, std::size_t count, float* acc, float* psd) {
    const std::size_t T = f.nframes, F = f.nfreq, doubled = doubled_end(f);
    for (std::size_t i = 0; i < count; ++i) {
        std::fill(acc, acc + F, 0.0f);
        const cfloat* s = spec + i * T * F;
        for (std::size_t j = 0; j < T; ++j) {
            const cfloat* frame = s + j * F;
            for (std::size_t k = 0; k < F; ++k) {
                const float re = frame[k].real(), im = frame[k].imag();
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
// contiguous block of signals and walks it in batches of at most 256, with
// its own segment and spectrum buffers and one real-to-complex FFT per
// batch; scale(spec, s0, count) turns the batch spectrum (count, T, F) into
// the results of signals s0 .. s0 + count.
// Every segment is transformed on its own, so the results do not depend on
// how signals are grouped into batches or threads.
template <class Scale>
void for_each_batch(const array2d<std::int8_t>& signals, const framing& f, const std::vector<float>& w,
                    Scale&& scale) {
    // Sizes of the largest batch buffers, checked before any work.
    const std::size_t widest = std::min(max_batch, f.signals);
    array3d<float>::checked_size(widest, f.nframes, f.n);
    array3d<cfloat>::checked_size(widest, f.nframes, f.nfreq);

    // Windowing, FFT and scaling: a couple of units per segment sample.
    parallel_rows(f.signals, per_sample(f.nframes * f.n, 2.0), [&](std::size_t first, std::size_t last) {
        std::vector<float> seg;
        std::vector<cfloat> spec;
        for (std::size_t s0 = first; s0 < last; s0 += max_batch) {
            const std::size_t batch = std::min(max_batch, last - s0);
            const std::size_t segments = batch * f.nframes;
            seg.resize(segments * f.n);
            spec.resize(segments * f.nfreq);
            segment_signals(signals.row(s0), f, w.data(), batch, seg.data());
            pocketfft::r2c<float>({segments, f.n},
                                  {static_cast<std::ptrdiff_t>(f.n * sizeof(float)), sizeof(float)},
                                  {static_cast<std::ptrdiff_t>(f.nfreq * sizeof(cfloat)), sizeof(cfloat)}, 1,
                                  pocketfft::FORWARD, seg.data(), spec.data(), 1.0f, 1);
            scale(spec.data(), s0, batch);
        }
    });
}

}  // namespace

stft_result stft(const array2d<std::int8_t>& signals, double samplerate, double tzero_ns, std::uint64_t nperseg,
                 std::uint64_t noverlap) {
    const framing f = check_framing("stft", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    stft_result r{frequency_axis(f), time_axis(f), array3d<cfloat>(f.signals, f.nfreq, f.nframes)};
    const float start = static_cast<float>(tzero_ns * 1e-9);
    for (float& t : r.time) t += start;

    const float c = 1.0f / window_sum(w);
    cfloat* zxx = r.zxx.data();
    for_each_batch(signals, f, w, [&](const cfloat* spec, std::size_t s0, std::size_t count) {
        scale_stft(spec, f, c, count, zxx + s0 * f.nfreq * f.nframes);
    });
    return r;
}

psd_result welch_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                     std::uint64_t noverlap) {
    const framing f = check_framing("welch_psd", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    psd_result r{frequency_axis(f), array2d<float>(f.signals, f.nfreq)};

    const float e = static_cast<float>(density_factor(w, samplerate)) / static_cast<float>(f.nframes);
    float* psd = r.psd.data();
    for_each_batch(signals, f, w, [&](const cfloat* spec, std::size_t s0, std::size_t count) {
        std::vector<float> acc(f.nfreq);
        scale_welch(spec, f, e, count, acc.data(), psd + s0 * f.nfreq);
    });
    return r;
}

spectrogram_result spectrogram_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                                   std::uint64_t noverlap) {
    const framing f = check_framing("spectrogram_psd", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    spectrogram_result r{frequency_axis(f), time_axis(f), array3d<float>(f.signals, f.nfreq, f.nframes)};

    const float density = static_cast<float>(density_factor(w, samplerate));
    float* sxx = r.sxx.data();
    for_each_batch(signals, f, w, [&](const cfloat* spec, std::size_t s0, std::size_t count) {
        scale_spectrogram(spec, f, density, count, sxx + s0 * f.nfreq * f.nframes);
    });
    return r;
}

}  // namespace ondavex

#include "dsp/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "dsp/fft_rows.hpp"

namespace ondavex {

namespace {

// Signals per FFT batch: bounds each thread's segment and spectrum buffers.
constexpr std::size_t max_batch = 256;
// A batch's segments and spectra are kept within about this many bytes, so
// that windowing, transform and scaling of a batch run in cache.
constexpr std::size_t batch_bytes = std::size_t{1} << 18;

constexpr double two_pi = 6.283185307179586;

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

// Runs the windowed-segment FFT over all signals. Each thread takes its
// contiguous block of signals and walks it in batches small enough to stay
// in cache (at most 256 signals).
void run_segments(segment_job& job, const array2d<std::int8_t>& signals) {
    const framing& f = job.f;
    const fft_rows& rows = fft_rows_for_cpu();
    // Sizes of the largest batch buffer, checked before any work.
    const std::size_t signal_bytes = array3d<float>::checked_size(1, f.nframes, f.n) * sizeof(float);
    job.batch_signals = std::clamp<std::size_t>(batch_bytes / signal_bytes, 1, max_batch);
    const std::size_t widest = std::min(job.batch_signals, f.signals);
    const std::size_t widest_groups = array3d<float>::checked_size(widest, f.nframes, 1) / rows.float_lanes + 1;
    array3d<float>::checked_size(widest_groups, rows.float_lanes, f.n);
    if (f.signals == 0) return;
    job.signals = signals.data();
    // Windowing, FFT and scaling: a couple of units per segment sample.
    parallel_rows(f.signals, per_sample(f.nframes * f.n, 2.0),
                  [&](std::size_t first, std::size_t last) { rows.segments(job, first, last); });
}

}  // namespace

stft_result stft(const array2d<std::int8_t>& signals, double samplerate, double tzero_ns, std::uint64_t nperseg,
                 std::uint64_t noverlap) {
    const framing f = check_framing("stft", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    stft_result r{frequency_axis(f), time_axis(f), array3d<std::complex<float>>::uninitialized(f.signals, f.nfreq, f.nframes)};
    const float start = static_cast<float>(tzero_ns * 1e-9);
    for (float& t : r.time) t += start;

    segment_job job{nullptr, f, w.data(), segment_output::stft, 1.0f / window_sum(w)};
    job.zxx = r.zxx.data();
    run_segments(job, signals);
    return r;
}

psd_result welch_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                     std::uint64_t noverlap) {
    const framing f = check_framing("welch_psd", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    psd_result r{frequency_axis(f), array2d<float>::uninitialized(f.signals, f.nfreq)};

    const float e = static_cast<float>(density_factor(w, samplerate)) / static_cast<float>(f.nframes);
    segment_job job{nullptr, f, w.data(), segment_output::welch, e};
    job.power = r.psd.data();
    run_segments(job, signals);
    return r;
}

spectrogram_result spectrogram_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                                   std::uint64_t noverlap) {
    const framing f = check_framing("spectrogram_psd", signals, samplerate, nperseg, noverlap);
    const std::vector<float> w = hann_window(f.n);
    spectrogram_result r{frequency_axis(f), time_axis(f), array3d<float>::uninitialized(f.signals, f.nfreq, f.nframes)};

    const float density = static_cast<float>(density_factor(w, samplerate));
    segment_job job{nullptr, f, w.data(), segment_output::spectrogram, density};
    job.power = r.sxx.data();
    run_segments(job, signals);
    return r;
}

}  // namespace ondavex

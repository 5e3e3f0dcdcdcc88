/*
 * Checks that welch_psd, spectrogram_psd and stft give bit-identical rows whatever batch a signal
 * lands in, that empty inputs keep their frequency and time axes, and that argument errors come
 * with the expected messages. Inputs are reproducible int8 noise from a fixed mt19937 seed, and
 * results are compared as raw bytes, so any numeric drift between batched and single-signal paths
 * fails.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

#include "check.hpp"
#include "core/arrays.hpp"
#include "dsp/spectral.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

array2d<std::int8_t> random_signals(std::uint64_t rows, std::uint64_t cols, unsigned seed) {
    array2d<std::int8_t> x(rows, cols);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-128, 127);
    for (std::size_t i = 0; i < x.size(); ++i) x.data()[i] = static_cast<std::int8_t>(dist(gen));
    return x;
}

array2d<std::int8_t> single_row(const array2d<std::int8_t>& x, std::uint64_t r) {
    array2d<std::int8_t> one(1, x.cols);
    // Copying cols bytes is exactly one row because the elements are int8.
    std::memcpy(one.data(), x.row(r), x.cols);
    return one;
}

template <class T>
bool same_bytes(const T* a, const T* b, std::size_t n) {
    // The comparison is bitwise over n elements, so any rounding difference between two paths
    // counts as a mismatch.
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

}  // namespace

static registrar spectral_batches("spectral results do not depend on the batch a signal falls in", [] {
    // 600 signals: batches of 256, 256 and 88; compare with one-signal calls.
    const auto x = random_signals(600, 100, 3);
    const auto psd = welch_psd(x, 50.0, 33, 10);
    const auto sxx = spectrogram_psd(x, 50.0, 33, 10);
    const auto zxx = stft(x, 50.0, 120.0, 33, 10);
    // nperseg 33 gives 33 / 2 + 1 = 17 one-sided bins, and a step of 33 − 10 = 23 over 100 samples
    // gives (100 − 33) / 23 + 1 = 3 frames.
    const std::size_t F = 17, T = 3;
    check(psd.psd.rows == 600 && psd.psd.cols == F, "psd shape");
    check(sxx.sxx.d0 == 600 && sxx.sxx.d1 == F && sxx.sxx.d2 == T, "spectrogram shape");
    // The sampled rows lie on both sides of each batch boundary and at the last row.
    for (std::uint64_t r : {0u, 255u, 256u, 511u, 512u, 599u}) {
        const auto one = single_row(x, r);
        check(same_bytes(welch_psd(one, 50.0, 33, 10).psd.data(), psd.psd.row(r), F), "psd row");
        check(same_bytes(spectrogram_psd(one, 50.0, 33, 10).sxx.data(), &sxx.sxx(r, 0, 0), F * T),
              "spectrogram row");
        check(same_bytes(stft(one, 50.0, 120.0, 33, 10).zxx.data(), &zxx.zxx(r, 0, 0), F * T), "stft row");
    }
});

static registrar spectral_axes("spectral axes and empty scans", [] {
    const array2d<std::int8_t> none(0, 8);
    const auto r = spectrogram_psd(none, 1.0, 4, 2);  // fs 1 MHz: dt 1 us
    check(r.sxx.d0 == 0 && r.sxx.d1 == 3 && r.sxx.d2 == 3 && r.sxx.empty(), "empty spectrogram keeps its shape");
    // Four-sample segments at 1 MHz give 4 / 2 + 1 = 3 bins spaced 250 kHz apart.
    check(r.freqs.size() == 3 && r.freqs[1] == 250000.0f && r.freqs[2] == 500000.0f, "frequency axis");
    // A step of 2 over 8 samples gives 3 frames, centred at samples 2, 4 and 6, which is 2 to 6
    // µs.
    check(r.time.size() == 3 && r.time[0] == 2e-6f && r.time[2] == 6e-6f, "frame centres");
    // One frame of 5 samples fits in 8, centred at 2.5 samples; the third argument of 1000 appears
    // as a 1 µs shift.
    const auto s = stft(none, 1.0, 1000.0, 5, 0);  // odd length: half-sample centre, shifted by 1 us
    check(s.time.size() == 1 && s.time[0] == 2.5e-6f + 1e-6f, "stft time shift");
    check(welch_psd(none, 1.0, 8, 0).psd.rows == 0, "empty psd");
});

static registrar spectral_errors("spectral argument checks, in order", [] {
    const auto x = random_signals(2, 10, 1);
    check_throws<std::invalid_argument>([&] { welch_psd(x, 1.0, 0, 0); }, "welch_psd: invalid nperseg/noverlap");
    // noverlap equal to nperseg is reported before nperseg exceeding the 10-sample signals.
    check_throws<std::invalid_argument>([&] { stft(x, 1.0, 0.0, 20, 20); }, "stft: invalid nperseg/noverlap");
    check_throws<std::invalid_argument>([&] { spectrogram_psd(x, 1.0, 11, 2); },
                                        "spectrogram_psd: nperseg cannot be greater than the length of the signals.");
    // nperseg 1 passes the earlier checks and fails only the minimum of 2.
    check_throws<std::invalid_argument>([&] { welch_psd(x, 1.0, 1, 0); }, "welch_psd: nperseg must be at least 2.");
    // Valid segment settings reach the sample-rate check, which rejects zero.
    check_throws<std::invalid_argument>([&] { stft(x, 0.0, 0.0, 4, 2); },
                                        "stft: samplerate must be positive and finite.");
});

// Time-frequency views of int8 signal matrices: one-sided short-time Fourier
// transform, Welch power spectral density and power spectrogram. All three
// share one front end: periodic Hann-windowed segments, cut in batches of at
// most 256 signals, one real-to-complex FFT per batch, float32 arithmetic.
// The function names open the error messages.
#pragma once

#include <complex>
#include <cstdint>

#include "core/arrays.hpp"
#include "core/buffer.hpp"

namespace ondavex {

struct stft_result {
    buffer<float> freqs;                    // Hz, (F,)
    buffer<float> time;                     // s, (T,), shifted by the start time
    array3d<std::complex<float>> zxx;       // (signals, F, T)
};

struct psd_result {
    buffer<float> freqs;  // Hz, (F,)
    array2d<float> psd;   // (signals, F)
};

struct spectrogram_result {
    buffer<float> freqs;  // Hz, (F,)
    buffer<float> time;   // s, (T,), frame centres
    array3d<float> sxx;   // (signals, F, T)
};

// samplerate in MHz, tzero_ns in ns. Every row of `signals` is one A-scan.
stft_result stft(const array2d<std::int8_t>& signals, double samplerate, double tzero_ns,
                 std::uint64_t nperseg, std::uint64_t noverlap);
psd_result welch_psd(const array2d<std::int8_t>& signals, double samplerate, std::uint64_t nperseg,
                     std::uint64_t noverlap);
spectrogram_result spectrogram_psd(const array2d<std::int8_t>& signals, double samplerate,
                                   std::uint64_t nperseg, std::uint64_t noverlap);

}  // namespace ondavex
